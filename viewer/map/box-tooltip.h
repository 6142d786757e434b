// SPDX-License-Identifier: GPL-2.0-or-later
// What a map box's tooltip says of the files with data in the box: the most
// fragmented few by name with their fragments, how many more there are, and
// whether any of them is fragmented.
#pragma once

#include "view/clusters.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Files named before "and N more".
constexpr size_t kBoxFilesNamed = 5;

// Lines for the records `indices` of `files`; empty when there are none.
// Indices past the end of `files` (a list outliving a scan) are left out.
std::string box_files_text(const std::vector<Clusters::f_info>& files, const std::vector<uint32_t>& indices,
                           size_t named = kBoxFilesNamed);
// The same of the engine's records, held while they are read.
std::string box_files_text(const Clusters::FilesLock& files, const std::vector<uint32_t>& indices,
                           size_t named = kBoxFilesNamed);
