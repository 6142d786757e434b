// SPDX-License-Identifier: GPL-2.0-or-later
// What the metadata scans (btrfs tree search, ext4 image) share: how they
// end, how they hand out records, and how a record is made from runs the
// same way the per-file reader makes it from FIEMAP replies.
#pragma once

#include "kernel/extent-reader.h"
#include "record/record.h"
#include "scan/scan-jobs.h"

#include <linux/fiemap.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace metadata_records {

enum class Outcome {
    done,           // every record delivered
    not_applicable, // this reader cannot or may not read the tree: use the per-file walk
    failed,         // the metadata could not be read or was malformed
    ended,          // the consumer ended it: the records so far were delivered
};

// Takes one record; false ends the scan (a stop, or a consumer that failed).
using Deliver = std::function<bool(record::Record&&)>;

// The runs the per-file reader makes of a file of `size` bytes whose data
// FIEMAP would report as `extents` (bytes and FIEMAP_EXTENT_* flags, in file
// order): device blocks of `block_size`, kinds from the flags, joined where
// they touch, the hole kind where the data skips part of the file or ends
// before the file does, placed blocks from byte `end_of_file` on past_eof
// runs (UINT64_MAX: none, as for a directory). `on_disk` as the per-file
// reader takes it.
std::vector<record::Run> runs_as_reported(const std::vector<struct fiemap_extent>& extents, uint64_t block_size,
                                          uint64_t size, uint64_t end_of_file,
                                          const extents::OnDiskExtents* on_disk = nullptr);

// A complete record, its fragmented flag set as the walk sets it.
record::Record make_record(std::string name, std::vector<record::Run> runs, double severity,
                             bool is_dir, uint64_t size);

// What the walk puts before a directory's entry names: its path and one
// slash, a trailing slash of the path not doubled.
std::string entry_prefix(const std::string& dir);

// The per-file walk of one subtree, for entries a metadata scan does not
// answer for: the scan's own pipeline, when `path` lies in the scan's
// territory (same device, same mount), nothing otherwise. False when
// `deliver` ended the scan.
bool per_file_walk(const std::string& path, const scan::Territory& territory, const Deliver& deliver);

} // namespace metadata_records
