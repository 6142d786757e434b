// SPDX-License-Identifier: GPL-2.0-or-later
// The metadata scan of a btrfs subvolume: the records a per-file walk of a
// tree would make (lstat, open, FIEMAP, close per entry), read in bulk from
// the subvolume's own tree instead, inode ranges split over threads. Needs
// CAP_SYS_ADMIN for the tree search.
#pragma once

#include "kernel/btrfs-items.h"
#include "sources/btrfs-shared-extents.h"
#include "kernel/mount-table.h"
#include "record/record.h"
#include "sources/metadata-records.h"

#include <functional>
#include <string>
#include <vector>

namespace btrfs_scan {

using metadata_records::Deliver;
using metadata_records::Outcome;

struct Options {
    unsigned threads = 0; // 0: what suits the machine
    // Commit the file system before reading its trees, so that entries and
    // data written before the scan are in them as a per-file walk would see
    // them; off only to show what a live file system's trees lack.
    bool commit_first = true;
    std::string mountinfo = mount_table::kOwnMountinfo;
    // The mount table a caller has read already, used instead of reading
    // `mountinfo` again; null: read it.
    const mount_table::Table* mounts = nullptr;
};

// Delivers, in the walk's order (preorder, each directory's entries in
// readdir order), the records Clusters::collect_fragments makes for `root`:
// the same names, runs in device blocks, severity, size and kind. Entries the
// tree does not answer for (the placeholders of nested subvolumes, mount
// points below the root, entries not in the tree) go through the engine's
// per-file reader, exactly as the walk would treat them. `*message` says
// why when the outcome is not `done`; records are only delivered once the
// whole tree has been read, so a failed scan has delivered none.
Outcome scan(const std::string& root, const Options& options,
             const Deliver& deliver, std::string* message);

// The same, collected in walk order.
Outcome scan(const std::string& root, const Options& options,
             std::vector<record::Record>* records, std::string* message);

// The runs the kernel's FIEMAP reports for a file with these extent items,
// converted as the engine converts FIEMAP replies: device blocks of
// `block_size`, rounded out, joined where they touch, pieces of the extents
// `shared` names shared. For a file of `end_of_file` bytes a hole at its end
// is marked as the per-file reader marks it and blocks from there on are
// past_eof runs; UINT64_MAX knows no end. btrfs reports a compressed piece
// at the start of its on-disk extent with the length it has in the file, and
// inline data at 0, one sector long.
std::vector<record::Run> fiemap_runs(const std::vector<btrfs_items::FileExtent>& extents, uint64_t block_size,
                                     uint64_t end_of_file = UINT64_MAX,
                                     const btrfs_shared::SharedExtents* shared = nullptr);

} // namespace btrfs_scan
