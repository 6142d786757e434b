// SPDX-License-Identifier: GPL-2.0-or-later
// Which data extents of one btrfs subvolume FIEMAP calls shared, told from
// the trees instead of asked file by file: an extent is shared when its
// extent item holds more than one back reference (reflinks, or a leaf a
// snapshot copied), or when the leaf that points to it is still shared with
// a snapshot, which only a leaf written no later than the subvolume's last
// snapshot can be. Needs CAP_SYS_ADMIN, as the tree search does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace btrfs_shared {

// One data extent a file of the subvolume points to.
struct Reference {
    uint64_t disk_bytenr;
    // Of the leaf holding the file extent item that points to it: a leaf
    // written after the last snapshot, and every node above it, is the
    // subvolume's alone.
    uint64_t generation;
};

// What a subvolume's data extents are shared with.
class SharedExtents {
public:
    // Reads the back references of every extent in `references` (any
    // order, repeats allowed) from the extent tree, and the last snapshot
    // of the subvolume `fd` lies in; extents that may be shared only
    // through a snapshot's leaves are looked up by their owners, on up to
    // `threads` threads. False with `*error` set when a tree cannot be read.
    bool read(int fd, const std::vector<Reference>& references, unsigned threads, std::string* error);

    // Whether FIEMAP marks a piece pointing to `disk_bytenr` shared.
    bool is_shared(uint64_t disk_bytenr) const;

private:
    std::vector<uint64_t> extents_;  // ascending
    std::vector<uint32_t> refs_;     // back references of each, as the extent tree holds them
    std::vector<char> shared_;       // the answer for each
};

// The back references an EXTENT_ITEM holds inline: its data references
// (by root and inode, or by the leaf that holds them), owner references
// left out. -1 when the item does not hold together.
int inline_data_references(const unsigned char* item, size_t size);

} // namespace btrfs_shared
