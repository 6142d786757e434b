// SPDX-License-Identifier: GPL-2.0-or-later
#include "kernel/btrfs-tree-search.h"

#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace btrfs_search {

namespace {

using btrfs_items::Key;

constexpr uint64_t kFirstInode = BTRFS_FIRST_FREE_OBJECTID;
// Objectids above this are the tree's own bookkeeping (orphans, free space).
constexpr uint64_t kLastInode = BTRFS_LAST_FREE_OBJECTID;

// The kernel touches every page of the reply space on each search, so a
// search of known items asks for little more than they need: a small
// file's items are one or two.
constexpr size_t kItemReplyBytes = size_t(16) << 10;

bool fail(std::string* error, const std::string& what)
{
    *error = "tree search reply: " + what;
    return false;
}

// One call for at most `max_items` items of tree `tree_id` with keys from
// `from` to `last`: the number of items in the reply; -errno of the ioctl
// with `*error` set.
int search_once(int fd, SearchBuffer& buffer, uint64_t tree_id, const Key& from, const Key& last,
                uint32_t max_items, std::string* error)
{
    btrfs_ioctl_search_args_v2* args = buffer.args();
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
    args->buf_size = buffer.reply_capacity();
    if (ioctl(fd, BTRFS_IOC_TREE_SEARCH_V2, args) != 0) {
        const int err = errno;
        *error = std::string("tree search: ") + strerror(err);
        return -err;
    }
    return int(std::min<uint32_t>(args->key.nr_items, INT32_MAX));
}

bool decode_leaf_reply(const unsigned char* reply, size_t size, uint32_t count, const LeafVisitor& visit,
                       Key* next, bool* more, size_t* used, std::string* error)
{
    bool first = true;
    return btrfs_items::each_reply_item(
        reply, size, count,
        [&](const Key& key, uint64_t leaf_generation, const unsigned char* item, size_t len, std::string* why) {
            if (!first && (!*more || key < *next))
                return fail(why, "items out of key order");
            first = false;
            if (!visit(key, leaf_generation, item, len, why))
                return false;
            *next = key;
            *more = btrfs_items::next_key(next);
            return true;
        },
        used, error);
}

LeafVisitor ignoring_generations(const KeyedVisitor& visit)
{
    return [&visit](const Key& key, uint64_t, const unsigned char* item, size_t size, std::string* error) {
        return visit(key, item, size, error);
    };
}

// Whether any item of objectid `from` .. kLastInode exists.
int any_item_from(int fd, SearchBuffer& buffer, uint64_t from)
{
    std::string error;
    const int n = search_once(fd, buffer, 0, {from, 0, 0}, {kLastInode, 255, UINT64_MAX}, 1, &error);
    return n < 0 ? n : (n > 0 ? 1 : 0);
}

// What a reply's decoder tells the search loop.
enum class Step { again, done, malformed };
// Decodes one reply of `count` items and moves `*from` on to where the next
// call starts.
using ReplyDecoder = std::function<Step(const unsigned char* reply, size_t capacity, uint32_t count, Key* from)>;

// Searches tree `tree_id` from `first` to `last`, call after call, until
// the decoder says it is done. 0 on success, -errno of the ioctl, or
// -EBADMSG for a reply the decoder found malformed.
int each_search_reply(int fd, SearchBuffer& buffer, uint64_t tree_id, Key first, const Key& last,
                      const ReplyDecoder& decode, std::string* error)
{
    const size_t capacity = buffer.reply_capacity();
    Key from = first;
    for (;;) {
        const int count = search_once(fd, buffer, tree_id, from, last, UINT32_MAX, error);
        if (count <= 0)
            return count;
        const Step step = decode(buffer.reply(), capacity, uint32_t(count), &from);
        if (step != Step::again)
            return step == Step::done ? 0 : -EBADMSG;
    }
}

} // namespace

SearchBuffer::SearchBuffer(size_t reply_bytes)
{
    reserve_reply(reply_bytes);
}

void SearchBuffer::reserve_reply(size_t bytes)
{
    const size_t words = (sizeof(btrfs_ioctl_search_args_v2) + bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t);
    if (words_.size() < words)
        words_.resize(words);
}

size_t SearchBuffer::reply_capacity() const
{
    return words_.size() * sizeof(uint64_t) - sizeof(btrfs_ioctl_search_args_v2);
}

const unsigned char* SearchBuffer::reply() const
{
    // Kernel headers have declared `buf` both as __u64[] and as __u8[]; the
    // items in it are packed bytes whatever the element type.
    return reinterpret_cast<const unsigned char*>(
        reinterpret_cast<const btrfs_ioctl_search_args_v2*>(words_.data())->buf);
}

btrfs_ioctl_search_args_v2* SearchBuffer::args()
{
    return reinterpret_cast<btrfs_ioctl_search_args_v2*>(words_.data());
}

bool decode_reply(const unsigned char* reply, size_t size, uint32_t count, const KeyedVisitor& visit, Key* next,
                  bool* more, size_t* used, std::string* error)
{
    return decode_leaf_reply(reply, size, count, ignoring_generations(visit), next, more, used, error);
}

int search_range(int fd, uint64_t tree_id, Key first, Key last, SearchBuffer& buffer, btrfs_items::Slice* slice,
                 std::string* error)
{
    return each_search_reply(
        fd, buffer, tree_id, first, last,
        [&](const unsigned char* reply, size_t capacity, uint32_t count, Key* from) {
            if (!btrfs_items::decode_reply(reply, capacity, count, slice, error))
                return Step::malformed;
            *from = slice->last;
            return *from < last && btrfs_items::next_key(from) ? Step::again : Step::done;
        },
        error);
}

int64_t highest_inode(int fd, SearchBuffer& buffer)
{
    // Inode numbers are handed out upwards: a binary search over "is there
    // any item at or above" finds the top in about 64 small searches.
    uint64_t low = kFirstInode, high = kLastInode; // answer in [low - 1, high]
    int rc = any_item_from(fd, buffer, low);
    if (rc <= 0)
        return rc;
    while (low < high) {
        uint64_t mid = low + (high - low + 1) / 2;
        rc = any_item_from(fd, buffer, mid);
        if (rc < 0)
            return rc;
        if (rc > 0)
            low = mid;
        else
            high = mid - 1;
    }
    return int64_t(low);
}

int search_keys(int fd, SearchBuffer& buffer, uint64_t tree_id, Key first, Key last, size_t largest_item,
                const KeyedVisitor& visit, std::string* error)
{
    return search_leaf_items(fd, buffer, tree_id, first, last, largest_item, ignoring_generations(visit), error);
}

int search_leaf_items(int fd, SearchBuffer& buffer, uint64_t tree_id, Key first, Key last, size_t largest_item,
                      const LeafVisitor& visit, std::string* error)
{
    // A reply that left room for the largest item unused holds every item of
    // the range: asking again would only cost a search that finds nothing.
    const size_t room = sizeof(struct btrfs_ioctl_search_header) + largest_item;
    buffer.reserve_reply(std::max(kItemReplyBytes, 2 * room));
    return each_search_reply(
        fd, buffer, tree_id, first, last,
        [&](const unsigned char* reply, size_t capacity, uint32_t count, Key* from) {
            Key next = *from;
            bool more = false;
            size_t used = 0;
            if (!decode_leaf_reply(reply, capacity, count, visit, &next, &more, &used, error))
                return Step::malformed;
            // All there, past the range, or a reply that does not move on and
            // would be asked for forever.
            if (!more || !(*from < next) || last < next || capacity - used >= room)
                return Step::done;
            *from = next;
            return Step::again;
        },
        error);
}

int search_items(int fd, SearchBuffer& buffer, uint64_t tree_id, uint64_t objectid, uint8_t type,
                 size_t largest_item, const ItemVisitor& visit, std::string* error)
{
    // The kernel compares whole keys, so a range of one objectid and type
    // holds nothing else; the check keeps a stray item out all the same.
    return search_keys(fd, buffer, tree_id, {objectid, type, 0}, {objectid, type, UINT64_MAX}, largest_item,
                       [&visit, objectid, type](const Key& key, const unsigned char* item, size_t size, std::string* why) {
                           return key.objectid != objectid || key.type != type || visit(key.offset, item, size, why);
                       },
                       error);
}

} // namespace btrfs_search
