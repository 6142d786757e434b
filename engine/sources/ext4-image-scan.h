// SPDX-License-Identifier: GPL-2.0-or-later
// The metadata scan of an ext2/3/4 file system read straight from its image
// file or block device through libext2fs: inode tables, extent trees and
// directory blocks, no system call per entry. Reading a device behind the
// kernel's back is only safe when the kernel does not write to it, so the
// scan refuses a file system that is mounted read-write (through any loop
// device of the same image as well).
#pragma once

#include "kernel/mount-table.h"
#include "record/record.h"
#include "sources/metadata-records.h"

#include <cstdint>
#include <functional>
#include <string>

namespace ext4_image_scan {

using metadata_records::Deliver;
using metadata_records::Outcome;

struct Options {
    std::string inside = "/"; // directory of the file system to start at
    // Path the records are named under, as a walk of the mounted file
    // system at `inside` would name them; empty: the source itself.
    std::string name_root;
    std::string mountinfo = mount_table::kOwnMountinfo;
    std::string block_class = "/sys/block"; // where loop devices are listed
    unsigned threads = 0; // threads reading inode tables; 0: the default
    // Called on a reading thread before it reads block group `group`'s
    // inode table: lets a test hold the reading back.
    std::function<void(uint32_t group)> before_group;
};

// Delivers, in the order of a walk of the mounted file system (preorder,
// each directory's entries in the order the kernel's readdir gives them),
// the records Clusters::collect_fragments makes for it: names, runs,
// severity, size and kind. The records are handed over as the walk makes
// them, on the calling thread, while other threads still read the inode
// tables. Directories are read as the walk reaches them: a malformed one,
// or an inode table that cannot be read, ends the scan `failed` after the
// records before it, and `*message` names it; `not_applicable` delivers
// nothing.
Outcome scan(const std::string& source, const Options& options,
             const Deliver& deliver, std::string* message);

// Why `source` may not be read behind the kernel's back, or empty: the
// block device, the image file, or any loop device over the same backing
// file is mounted read-write according to `table`.
std::string unsafe_reason(const std::string& source, const mount_table::Table& table,
                          const std::string& block_class);

} // namespace ext4_image_scan
