// SPDX-License-Identifier: GPL-2.0-or-later
#include "kernel/btrfs-tree-search.h"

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

btrfs_ioctl_search_args_v2* args_of(std::vector<uint64_t>& words)
{
    return reinterpret_cast<btrfs_ioctl_search_args_v2*>(words.data());
}

// The reply as bytes: kernel headers have declared `buf` both as __u64[]
// and as __u8[], and the items in it are packed whatever the element type.
const unsigned char* reply_bytes(const btrfs_ioctl_search_args_v2* args)
{
    return reinterpret_cast<const unsigned char*>(args->buf);
}

void set_range(btrfs_ioctl_search_key* sk, uint64_t tree_id, const Key& first, const Key& last)
{
    std::memset(sk, 0, sizeof *sk);
    sk->tree_id = tree_id;
    sk->min_objectid = first.objectid;
    sk->min_type = first.type;
    sk->min_offset = first.offset;
    sk->max_objectid = last.objectid;
    sk->max_type = last.type;
    sk->max_offset = last.offset;
    sk->max_transid = UINT64_MAX;
    sk->nr_items = UINT32_MAX;
}

// Whether any item of objectid `from` .. kLastInode exists.
int any_item_from(int fd, std::vector<uint64_t>& words, uint64_t from)
{
    btrfs_ioctl_search_args_v2* args = args_of(words);
    set_range(&args->key, 0, {from, 0, 0}, {kLastInode, 255, UINT64_MAX});
    args->key.nr_items = 1;
    args->buf_size = words.size() * sizeof(uint64_t) - sizeof *args;
    if (ioctl(fd, BTRFS_IOC_TREE_SEARCH_V2, args) != 0)
        return -errno;
    return args->key.nr_items > 0 ? 1 : 0;
}

} // namespace

SearchBuffer::SearchBuffer(size_t bytes)
    : words((sizeof(btrfs_ioctl_search_args_v2) + bytes + 7) / 8)
{
}

int search_range(int fd, uint64_t tree_id, Key first, Key last, SearchBuffer& buffer,
                 btrfs_items::Slice* slice, std::string* error)
{
    btrfs_ioctl_search_args_v2* args = args_of(buffer.words);
    const size_t capacity = buffer.words.size() * sizeof(uint64_t) - sizeof *args;
    Key from = first;
    for (;;) {
        set_range(&args->key, tree_id, from, last);
        args->buf_size = capacity;
        if (ioctl(fd, BTRFS_IOC_TREE_SEARCH_V2, args) != 0) {
            int err = errno;
            *error = std::string("tree search: ") + strerror(err);
            return -err;
        }
        const uint32_t n = args->key.nr_items;
        if (n == 0)
            return 0;
        if (!btrfs_items::decode_reply(reply_bytes(args), capacity, n, slice, error))
            return -EBADMSG;
        from = slice->last;
        if (!(from < last) || !btrfs_items::next_key(&from))
            return 0;
    }
}

int read_file_extents(int fd, std::vector<btrfs_items::FileExtent>* extents, std::string* error)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        int err = errno;
        *error = std::string("status: ") + strerror(err);
        return -err;
    }
    SearchBuffer buffer(size_t(64) << 10);
    btrfs_items::Slice slice;
    slice.min_objectid = slice.max_objectid = st.st_ino;
    int rc = search_range(fd, 0, {st.st_ino, BTRFS_EXTENT_DATA_KEY, 0},
                          {st.st_ino, BTRFS_EXTENT_DATA_KEY, UINT64_MAX}, buffer, &slice, error);
    extents->clear();
    if (!slice.inodes.empty())
        extents->swap(slice.inodes.front().extents);
    return rc;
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
