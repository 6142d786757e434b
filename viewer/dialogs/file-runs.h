// SPDX-License-Identifier: GPL-2.0-or-later
// A file's runs as the details view lists them: logical offset, device block
// and length in blocks, and what kind of data each is; the same runs the
// scan records, placed on the device, compressed data by its on-disk length.
#pragma once

#include "view/clusters.h"

#include <cstdint>
#include <string>
#include <vector>

// Flag of a run whose kind nobody asked the file system for; beyond every
// FIEMAP_EXTENT_* bit.
constexpr uint32_t kRunKindNotRead = uint32_t(1) << 31;

struct FileRun {
    uint64_t logical;  // first block of the run within the file
    uint64_t physical; // first device block
    uint64_t length;   // blocks
    uint32_t flags;    // Clusters::run_kind bits of the run
};

// The runs of the file or directory at `path`, read anew by the engine as a
// scan reads them, in units of `*block_size` bytes. False, with errno set,
// when it cannot be opened or does not answer; nothing but regular files and
// directories is asked.
bool read_file_runs(const std::string& path, std::vector<FileRun>& runs, uint64_t* block_size);

// The scan's own record of the runs, for a file that cannot be read again:
// logical offsets follow from the lengths, the kind is unknown.
std::vector<FileRun> runs_of_record(const Clusters::f_info& record);

// "data", "unwritten", "inline, shared", ...: the kinds a run's flags name.
std::string run_kind_text(uint32_t flags);
