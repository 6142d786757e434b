// SPDX-License-Identifier: GPL-2.0-or-later
// The walk's second producer: the same records read from the file system's
// own metadata where its kind and this process's rights allow it.
#pragma once

#include "kernel/mount-table.h"
#include "scan/scan.h"

#include <string>

namespace scan {

// Reads `root` through the metadata reader for its file system, handing
// records to `consumer` as the walk would. Left to choose, only a root at
// the top of a file system or btrfs subvolume is read this way. False, with
// `summary->why_not_metadata` set and nothing delivered, when no reader
// could be used; true when one ran, `summary` then saying how it ended.
// Each record is placed by `placement`, its runs in `unit` bytes, before
// the consumer takes it.
bool walk_metadata(const std::string& root, Consumer& consumer, Progress& progress, const Options& options,
                   const placement::FileSystem& placement, uint64_t unit, Summary* summary);

// The device and the path inside its file system of `root` on a read-only
// mounted ext2/3/4, from the mount table `table`; false when `root` is not
// on one, with the reason in `why_not`.
bool read_only_ext4_source(const std::string& root, const mount_table::Table& table, std::string* device,
                           std::string* inside, std::string* why_not);

} // namespace scan
