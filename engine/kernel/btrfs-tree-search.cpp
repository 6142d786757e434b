// SPDX-License-Identifier: GPL-2.0-or-later
#include "kernel/btrfs-tree-search.h"

#include "kernel/btrfs-file-extents.h"

#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace btrfs_search {

namespace {

using btrfs_items::Key;

constexpr uint64_t kFirstInode = BTRFS_FIRST_FREE_OBJECTID;
// Objectids above this are the tree's own bookkeeping (orphans, free space).
constexpr uint64_t kLastInode = BTRFS_LAST_FREE_OBJECTID;

// Whether any item of objectid `from` .. kLastInode exists.
int any_item_from(int fd, btrfs_file::SearchBuffer& words, uint64_t from)
{
    std::string error;
    const int n = btrfs_file::search_once(fd, words, 0, {from, 0, 0}, {kLastInode, 255, UINT64_MAX}, 1, &error);
    return n < 0 ? n : (n > 0 ? 1 : 0);
}

} // namespace

SearchBuffer::SearchBuffer(size_t bytes)
    : words((sizeof(btrfs_ioctl_search_args_v2) + bytes + 7) / 8)
{
}

int search_range(int fd, uint64_t tree_id, Key first, Key last, SearchBuffer& buffer,
                 btrfs_items::Slice* slice, std::string* error)
{
    const size_t capacity = btrfs_file::reply_capacity(buffer.words);
    Key from = first;
    for (;;) {
        const int n = btrfs_file::search_once(fd, buffer.words, tree_id, from, last, UINT32_MAX, error);
        if (n <= 0)
            return n;
        if (!btrfs_items::decode_reply(btrfs_file::reply_of(buffer.words), capacity, uint32_t(n), slice, error))
            return -EBADMSG;
        from = slice->last;
        if (!(from < last) || !btrfs_items::next_key(&from))
            return 0;
    }
}

int64_t highest_inode(int fd, SearchBuffer& buffer)
{
    // Inode numbers are handed out upwards: a binary search over "is there
    // any item at or above" finds the top in about 64 small searches.
    uint64_t low = kFirstInode, high = kLastInode; // answer in [low - 1, high]
    int rc = any_item_from(fd, buffer.words, low);
    if (rc <= 0)
        return rc;
    while (low < high) {
        uint64_t mid = low + (high - low + 1) / 2;
        rc = any_item_from(fd, buffer.words, mid);
        if (rc < 0)
            return rc;
        if (rc > 0)
            low = mid;
        else
            high = mid - 1;
    }
    return int64_t(low);
}

} // namespace btrfs_search
