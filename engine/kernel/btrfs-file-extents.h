// SPDX-License-Identifier: GPL-2.0-or-later
// The EXTENT_DATA items of one open btrfs file, read from its subvolume's
// tree through BTRFS_IOC_TREE_SEARCH_V2 (CAP_SYS_ADMIN): where FIEMAP gives a
// compressed extent's decoded length, these give what it takes on disk.
// The items are decoded as the metadata scan decodes them (btrfs-items);
// what is its own here is the search, with reply space the caller keeps.
#pragma once

#include "kernel/btrfs-items.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace btrfs_file {

// Reply space of the search, kept by the caller across files.
using SearchBuffer = std::vector<uint64_t>;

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

// One BTRFS_IOC_TREE_SEARCH_V2 call for at most `max_items` items of tree
// `tree_id` with keys from `from` to `last`, into `buffer` (which must hold
// the call's arguments): the number of items in the reply, which starts at
// reply_of(buffer) and holds up to reply_capacity(buffer) bytes; -errno of
// the ioctl with `*error` set.
int search_once(int fd, SearchBuffer& buffer, uint64_t tree_id, const btrfs_items::Key& from,
                const btrfs_items::Key& last, uint32_t max_items, std::string* error);
const unsigned char* reply_of(const SearchBuffer& buffer);
size_t reply_capacity(const SearchBuffer& buffer);

// The file's items in file order. 0 on success; otherwise -errno of the
// ioctl (-EPERM without the right), or -EBADMSG for a reply that does not
// hold together, with `*error` saying what went wrong.
int read_file_extents(int fd, SearchBuffer& buffer, std::vector<btrfs_items::FileExtent>* extents,
                      std::string* error);

// Decodes the items of one search reply: `count` headers and items in the
// first `size` bytes of `reply`, each handed to `visit`. Sets `*next` to the
// key after the last item (false in `*more` when there is none) and `*used`
// to the bytes decoded. False with `*error` set when the reply is malformed.
bool decode_reply(const unsigned char* reply, size_t size, uint32_t count, const KeyedVisitor& visit,
                  btrfs_items::Key* next, bool* more, size_t* used, std::string* error);

} // namespace btrfs_file
