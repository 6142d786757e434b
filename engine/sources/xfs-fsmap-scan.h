// SPDX-License-Identifier: GPL-2.0-or-later
// The metadata scan of an XFS file system with the reverse-mapping tree
// (mkfs.xfs -m rmapbt=1): every file's extents from one FS_IOC_GETFSMAP
// pass over the device (owners are inodes), kinds and sizes from bulkstat,
// names and order from a walk that reads directories only. Needs
// CAP_SYS_ADMIN for both ioctls.
#pragma once

#include "kernel/mount-table.h"
#include "record/record.h"
#include "sources/metadata-records.h"

#include <linux/fsmap.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace xfs_fsmap_scan {

using metadata_records::Deliver;
using metadata_records::Outcome;

struct Options {
    unsigned threads = 0; // 0: what suits the machine; the work is split by allocation group
    // Commit the file system first, so delayed allocations have their
    // places in the reverse mapping as the per-file walk would see them.
    bool commit_first = true;
    std::string mountinfo = mount_table::kOwnMountinfo;
    // Called on a reading thread before each of its reads of allocation
    // group `group` (its inodes, its mappings): lets a test hold the
    // reading back.
    std::function<void(uint32_t group)> before_group;
};

// Delivers, in the walk's order, the records Clusters::collect_fragments
// makes for `root`, on the calling thread as the walk makes them, while
// other threads still read the maps. Entries the maps do not answer for
// (created after them, or mounted over) go through the engine's per-file
// reader. A refused call or a malformed reply in the root's group delivers
// nothing; in a later group it ends the scan `failed` after the records
// before it.
Outcome scan(const std::string& root, const Options& options,
             const Deliver& deliver, std::string* message);

// One piece of a file's data fork, in bytes.
struct DataMapping {
    uint64_t ino;
    uint64_t offset;   // in the file
    uint64_t physical; // on the data device
    uint64_t length;
    uint32_t flags = 0; // FIEMAP_EXTENT_UNWRITTEN, FIEMAP_EXTENT_SHARED as FIEMAP reports them
};

// Adds the data-fork mappings of inodes among `count` GETFSMAP records to
// `out`: special owners, attribute forks and extent-map blocks are left
// out; unwritten ones say so. False with `*error` set for a record of no or
// impossible length.
bool take_data_mappings(const struct fsmap* records, uint32_t count, std::vector<DataMapping>* out,
                        std::string* error);

// Marks shared every mapping whose blocks another mapping holds as well
// (reflinks), as the reference counts FIEMAP consults would.
void mark_shared(std::vector<DataMapping>& mappings);

// The runs FIEMAP reports for one file of `size` bytes from its mappings
// (sorted by offset), in blocks of `block_size`, joined where they touch,
// holes before runs and at the end marked; blocks from byte `end_of_file`
// on are past_eof runs (UINT64_MAX: none).
std::vector<record::Run> runs_of(const DataMapping* first, const DataMapping* last, uint64_t block_size,
                                 uint64_t size, uint64_t end_of_file);

} // namespace xfs_fsmap_scan
