// SPDX-License-Identifier: GPL-2.0-or-later
// What the metadata scans (btrfs tree search, ext4 image) share: how they
// end, how they hand out records, and how a record is made from runs the
// same way the per-file reader makes it from FIEMAP replies.
#pragma once

#include "record/record.h"
#include "scan-jobs.h"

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

// Adds a run, joined to the one before where they touch on the device.
void append_run(std::vector<record::Run>& runs, record::Run run);

// The run of `length` bytes at byte `physical`, in blocks of `block_size`,
// rounded as the per-file reader rounds a FIEMAP extent.
record::Run run_of(uint64_t physical, uint64_t length, uint64_t block_size);

// Severity of these runs in the disk model the per-file reader rates with.
double severity_of(const std::vector<record::Run>& runs, uint64_t block_size);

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
