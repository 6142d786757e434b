// SPDX-License-Identifier: GPL-2.0-or-later
// The map's colours and box geometry, shared by the map and its legend so
// that the legend shows exactly what the map paints.
#pragma once

namespace mapcolor {

// Each colour is a regular RGB triple followed by the dimmed one that the
// highlight modes use for everything that is not highlighted.
constexpr double kBack[6] = {0.25, 0.25, 0.25, 0.775, 0.775, 0.775};
constexpr double kFree[6] = {1, 1, 1, 1, 1, 1};
constexpr double kFrag[6] = {0.8, 0, 0, 0.94, 0.7, 0.7};
constexpr double kNFrag[6] = {0, 0, 0.8, 0.7, 0.7, 0.94};
constexpr double kFreeSelected[6] = {1, 1, 0, 1, 1, 0.7};
// Beneath the files, where the file system keeps a map of its own space:
// its metadata, and space in use that no scanned file accounts for.
constexpr double kMetadata[6] = {0.55, 0.25, 0.65, 0.865, 0.775, 0.895};
constexpr double kUnlisted[6] = {0.6, 0.45, 0.2, 0.88, 0.835, 0.76};
// The outline of the keyboard cursor's box.
constexpr double kCursor[3] = {0.1, 0.8, 0.1}; // unlike every box colour

constexpr int kPitch = 7; // box plus the one-pixel gap
constexpr int kBoxSize = 6;

} // namespace mapcolor
