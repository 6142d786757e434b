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
#include <utility>
#include <vector>

namespace btrfs_shared {

// One data extent a file of the subvolume points to.
struct Reference {
    uint64_t disk_bytenr;
    // Of the leaf holding the file extent item that points to it: a leaf
    // written after the last snapshot, and every node above it, is the
    // subvolume's alone.
    uint64_t generation;
    uint64_t inode, file_offset; // the item's key
};

// What a subvolume's data extents are shared with.
class SharedExtents {
public:
    // Reads the back references of every extent in `references` (any
    // order, repeats allowed) from the extent tree, and the last snapshot
    // of the subvolume `fd` lies in. Extents that may be shared only
    // through a snapshot's leaves are looked up in the trees of the
    // subvolumes related to it by snapshots: a leaf both hold is one whose
    // items appear in both with the generation of a leaf from before they
    // parted. Where those relations cannot be told, the kernel is asked for
    // each extent's owners, on up to `threads` threads. False with `*error`
    // set when a tree cannot be read.
    bool read(int fd, const std::vector<Reference>& references, unsigned threads, std::string* error);

    // Whether FIEMAP marks a piece pointing to `disk_bytenr` shared.
    bool is_shared(uint64_t disk_bytenr) const;

private:
    // A piece that may be shared only through its leaf.
    struct Candidate {
        uint64_t inode, file_offset, leaf_generation;
        size_t extent; // index into extents_
        bool done = false;
    };
    bool mark_held_elsewhere(int fd, std::vector<Candidate> candidates,
                             std::vector<std::pair<uint64_t, uint64_t>> related, std::string* error);
    void ask_owners(int fd, const std::vector<Candidate>& candidates, uint64_t own_root, unsigned threads);

    std::vector<uint64_t> extents_;  // ascending
    std::vector<uint32_t> refs_;     // back references of each, as the extent tree holds them
    std::vector<char> shared_;       // the answer for each
};

// The back references an EXTENT_ITEM holds inline: its data references
// (by root and inode, or by the leaf that holds them), owner references
// left out. -1 when the item does not hold together.
int inline_data_references(const unsigned char* item, size_t size);

} // namespace btrfs_shared
