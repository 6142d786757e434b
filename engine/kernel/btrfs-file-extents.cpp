// SPDX-License-Identifier: GPL-2.0-or-later
#include "kernel/btrfs-file-extents.h"

#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace btrfs_file {

namespace {

// struct btrfs_file_extent_item up to its inline data.
constexpr size_t kInlineHeaderBytes = 21;

// The kernel touches every page of the reply space on each search, so a
// file's search asks for little more than its items need: small files
// have one or two.
constexpr size_t kFileReplyBytes = size_t(16) << 10;

bool fail(std::string* error, const std::string& what)
{
    *error = "tree search reply: " + what;
    return false;
}

} // namespace

namespace {

bool decode_leaf_reply(const unsigned char* reply, size_t size, uint32_t count, const LeafVisitor& visit,
                       btrfs_items::Key* next, bool* more, size_t* used, std::string* error)
{
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        struct btrfs_ioctl_search_header header;
        if (size - at < sizeof header)
            return fail(error, "item header past the reply");
        std::memcpy(&header, reply + at, sizeof header);
        at += sizeof header;
        if (header.len > size - at)
            return fail(error, "item of " + std::to_string(header.len) + " bytes past the reply");
        const btrfs_items::Key key{header.objectid, header.type, header.offset};
        if (i > 0 && (!*more || key < *next))
            return fail(error, "items out of key order");
        if (!visit(key, header.transid, reply + at, header.len, error))
            return false;
        at += header.len;
        *next = key;
        *more = btrfs_items::next_key(next);
    }
    *used = at;
    return true;
}

LeafVisitor ignoring_generations(const KeyedVisitor& visit)
{
    return [&visit](const btrfs_items::Key& key, uint64_t, const unsigned char* item, size_t size, std::string* error) {
        return visit(key, item, size, error);
    };
}

} // namespace

bool decode_reply(const unsigned char* reply, size_t size, uint32_t count, const KeyedVisitor& visit,
                  btrfs_items::Key* next, bool* more, size_t* used, std::string* error)
{
    return decode_leaf_reply(reply, size, count, ignoring_generations(visit), next, more, used, error);
}

size_t reply_capacity(const SearchBuffer& buffer)
{
    const size_t bytes = buffer.size() * sizeof(uint64_t);
    return bytes > sizeof(btrfs_ioctl_search_args_v2) ? bytes - sizeof(btrfs_ioctl_search_args_v2) : 0;
}

const unsigned char* reply_of(const SearchBuffer& buffer)
{
    // Kernel headers have declared `buf` both as __u64[] and as __u8[]; the
    // items in it are packed bytes whatever the element type.
    return reinterpret_cast<const unsigned char*>(
        reinterpret_cast<const btrfs_ioctl_search_args_v2*>(buffer.data())->buf);
}

int search_once(int fd, SearchBuffer& buffer, uint64_t tree_id, const btrfs_items::Key& from,
                const btrfs_items::Key& last, uint32_t max_items, std::string* error)
{
    auto* args = reinterpret_cast<btrfs_ioctl_search_args_v2*>(buffer.data());
    std::memset(&args->key, 0, sizeof args->key);
    args->key.tree_id = tree_id;
    args->key.min_objectid = from.objectid;
    args->key.min_type = from.type;
    args->key.min_offset = from.offset;
    args->key.max_objectid = last.objectid;
    args->key.max_type = last.type;
    args->key.max_offset = last.offset;
    args->key.max_transid = UINT64_MAX;
    args->key.nr_items = max_items;
    args->buf_size = reply_capacity(buffer);
    if (ioctl(fd, BTRFS_IOC_TREE_SEARCH_V2, args) != 0) {
        const int err = errno;
        *error = std::string("tree search: ") + strerror(err);
        return -err;
    }
    return int(std::min<uint32_t>(args->key.nr_items, INT32_MAX));
}

int search_keys(int fd, SearchBuffer& buffer, uint64_t tree_id, btrfs_items::Key first, btrfs_items::Key last,
                size_t largest_item, const KeyedVisitor& visit, std::string* error)
{
    return search_leaf_items(fd, buffer, tree_id, first, last, largest_item, ignoring_generations(visit), error);
}

int search_leaf_items(int fd, SearchBuffer& buffer, uint64_t tree_id, btrfs_items::Key first,
                      btrfs_items::Key last, size_t largest_item, const LeafVisitor& visit, std::string* error)
{
    // A reply that left room for the largest item unused holds every item of
    // the range: asking again would only cost a search that finds nothing.
    const size_t room = sizeof(struct btrfs_ioctl_search_header) + largest_item;
    const size_t words = (sizeof(btrfs_ioctl_search_args_v2) + std::max(kFileReplyBytes, 2 * room)) / sizeof(uint64_t);
    if (buffer.size() < words)
        buffer.resize(words);
    const size_t capacity = reply_capacity(buffer);
    btrfs_items::Key from = first;
    for (;;) {
        const int count = search_once(fd, buffer, tree_id, from, last, UINT32_MAX, error);
        if (count <= 0)
            return count;
        btrfs_items::Key next = from;
        bool more = false;
        size_t used = 0;
        if (!decode_leaf_reply(reply_of(buffer), capacity, uint32_t(count), visit, &next, &more, &used, error))
            return -EBADMSG;
        // All there, past the range, or a reply that does not move on and
        // would be asked for forever.
        if (!more || !(from < next) || last < next || capacity - used >= room)
            return 0;
        from = next;
    }
}

int search_items(int fd, SearchBuffer& buffer, uint64_t tree_id, uint64_t objectid, uint8_t type,
                 size_t largest_item, const ItemVisitor& visit, std::string* error)
{
    // The kernel compares whole keys, so a range of one objectid and type
    // holds nothing else; the check keeps a stray item out all the same.
    return search_keys(fd, buffer, tree_id, {objectid, type, 0}, {objectid, type, UINT64_MAX}, largest_item,
                       [&visit, objectid, type](const btrfs_items::Key& key, const unsigned char* item, size_t size, std::string* why) {
                           return key.objectid != objectid || key.type != type || visit(key.offset, item, size, why);
                       },
                       error);
}

int read_file_extents(int fd, SearchBuffer& buffer, std::vector<btrfs_items::FileExtent>* extents,
                      std::string* error)
{
    struct stat status;
    if (fstat(fd, &status) != 0) {
        int err = errno;
        *error = std::string("status: ") + strerror(err);
        return -err;
    }
    extents->clear();
    // An inline extent holds at most a sector, the file's status block size.
    const size_t largest = kInlineHeaderBytes + size_t(std::max<blksize_t>(status.st_blksize, 4096));
    return search_items(fd, buffer, 0, status.st_ino, BTRFS_EXTENT_DATA_KEY, largest,
                        [extents](uint64_t offset, const unsigned char* item, size_t size, std::string* error) {
                            btrfs_items::FileExtent extent;
                            if (!btrfs_items::decode_file_extent(item, size, offset, &extent, error))
                                return false;
                            extents->push_back(extent);
                            return true;
                        },
                        error);
}

} // namespace btrfs_file
