// SPDX-License-Identifier: GPL-2.0-or-later
// The viewer's own memory of earlier scans: for each of the last few roots
// scanned to their end, the figures of its latest scan, kept in a small key
// file under the user's state directory, so that the summary of the next
// scan of that root can say what changed since.
#pragma once

#include "scan/scan-summary.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

struct ScanRecord {
    int64_t time = 0; // seconds since the epoch
    uint64_t entries = 0;
    uint64_t files = 0;
    uint64_t fragmented_files = 0;
    uint64_t fragmented_bytes = 0;
    uint64_t file_bytes = 0;
    uint64_t runs = 0;

    static ScanRecord of(const ScanSummary& summary, int64_t time);
};

namespace scan_history {

// Roots remembered; the one scanned longest ago is dropped first.
constexpr size_t kMostRoots = 20;

// The file under `state_dir` (normally g_get_user_state_dir()).
std::string file_in(const std::string& state_dir);

// The figures last kept for `root`; none for a root not kept, or when the
// file is missing, damaged or not the viewer's.
std::optional<ScanRecord> previous(const std::string& state_dir, const std::string& root);

// Keeps `record` as the latest of `root`, replacing the whole file in one
// step (a damaged one too). False, with one line on standard error, on
// failure.
bool remember(const std::string& state_dir, const std::string& root, const ScanRecord& record);

// What the summary dialog says of the change from `before` to `now`.
std::string change_text(const ScanRecord& before, const ScanRecord& now);

} // namespace scan_history
