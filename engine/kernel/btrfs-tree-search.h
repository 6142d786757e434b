// SPDX-License-Identifier: GPL-2.0-or-later
// Reading a btrfs subvolume's tree through BTRFS_IOC_TREE_SEARCH_V2 (needs
// CAP_SYS_ADMIN): whole inode ranges for the metadata scan, through the
// one search call of btrfs-file-extents.
#pragma once

#include "kernel/btrfs-items.h"

#include <cstdint>
#include <string>
#include <vector>

namespace btrfs_search {

// Reply buffer of one search call; reused across calls of one thread.
struct SearchBuffer {
    static constexpr size_t kDefaultBytes = size_t(256) << 10;
    explicit SearchBuffer(size_t bytes = kDefaultBytes);
    std::vector<uint64_t> words; // 8-byte aligned, as the ioctl's argument is
};

// Adds every item with a key in [first, last] of tree `tree_id` (0: the
// subvolume `fd` lies in) to `slice`, whose objectid range must cover the
// keys. 0 on success; otherwise -errno of the ioctl, or -EBADMSG for a
// malformed reply, with `*error` saying what went wrong.
int search_range(int fd, uint64_t tree_id, btrfs_items::Key first, btrfs_items::Key last,
                 SearchBuffer& buffer, btrfs_items::Slice* slice, std::string* error);

// The highest inode number with any item in the subvolume `fd` lies in, or
// 0 when none is found; -errno on failure.
int64_t highest_inode(int fd, SearchBuffer& buffer);

} // namespace btrfs_search
