// SPDX-License-Identifier: GPL-2.0-or-later
// BTRFS_IOC_TREE_SEARCH_V2 (needs CAP_SYS_ADMIN), call after call: the items
// of one tree between two keys, one reply at a time, decoded and checked
// before any caller sees them. Every btrfs reader searches through here.
// Nothing here prints; failures come back as -errno with a message.
#pragma once

#include "kernel/btrfs-items.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct btrfs_ioctl_search_args_v2;

namespace btrfs_search {

// The search call's argument and reply space, kept by the caller across
// calls of one thread. Searches that know how large their items are grow
// it as they need; a whole-range search uses what it was given.
class SearchBuffer {
public:
    explicit SearchBuffer(size_t reply_bytes = 0);
    // Room for at least `bytes` of reply.
    void reserve_reply(size_t bytes);
    size_t reply_capacity() const;
    const unsigned char* reply() const;
    btrfs_ioctl_search_args_v2* args();

private:
    std::vector<uint64_t> words_; // 8-byte aligned, as the ioctl's argument is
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

// Calls `visit(offset, item, size)` for each item of tree `tree_id` (0: the
// subvolume `fd` lies in) with key objectid `objectid` and type `type`, in key
// order; no item may be larger than `largest_item` bytes. 0 on success;
// -errno of the ioctl, -EBADMSG for a malformed reply or an item `visit`
// refused, with `*error` saying what went wrong.
using ItemVisitor = std::function<bool(uint64_t offset, const unsigned char* item, size_t size, std::string* error)>;
int search_items(int fd, SearchBuffer& buffer, uint64_t tree_id, uint64_t objectid, uint8_t type,
                 size_t largest_item, const ItemVisitor& visit, std::string* error);

// Calls `visit(key, item, size)` for each item of tree `tree_id` with a key
// from `first` to `last`, in key order, whatever its objectid and type; as
// search_items otherwise.
using KeyedVisitor =
    std::function<bool(const btrfs_items::Key& key, const unsigned char* item, size_t size, std::string* error)>;
int search_keys(int fd, SearchBuffer& buffer, uint64_t tree_id, btrfs_items::Key first, btrfs_items::Key last,
                size_t largest_item, const KeyedVisitor& visit, std::string* error);

// As search_keys, each item handed over with the generation of the leaf
// that holds it (what tells a leaf shared with a snapshot from its own).
using LeafVisitor = std::function<bool(const btrfs_items::Key& key, uint64_t leaf_generation,
                                       const unsigned char* item, size_t size, std::string* error)>;
int search_leaf_items(int fd, SearchBuffer& buffer, uint64_t tree_id, btrfs_items::Key first,
                      btrfs_items::Key last, size_t largest_item, const LeafVisitor& visit, std::string* error);

// Decodes the items of one search reply: `count` headers and items in the
// first `size` bytes of `reply`, each handed to `visit`. Sets `*next` to the
// key after the last item (false in `*more` when there is none) and `*used`
// to the bytes decoded. False with `*error` set when the reply is malformed.
bool decode_reply(const unsigned char* reply, size_t size, uint32_t count, const KeyedVisitor& visit,
                  btrfs_items::Key* next, bool* more, size_t* used, std::string* error);

} // namespace btrfs_search
