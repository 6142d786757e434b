// SPDX-License-Identifier: GPL-2.0-or-later
// Decoding of btrfs tree search replies: the items of a subvolume's tree
// that say what each inode is, which entries a directory holds and where a
// file's data lies. The reply comes through the kernel but describes an
// on-disk structure, so it is read as untrusted input: every header, size,
// offset and length is checked before use, and anything that does not fit
// ends the decoding with a message instead of being guessed at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace btrfs_items {

// A tree key; keys sort by objectid, then type, then offset.
struct Key {
    uint64_t objectid = 0;
    uint32_t type = 0;
    uint64_t offset = 0;
};

bool operator<(const Key& a, const Key& b);

enum class ExtentKind : uint8_t { inline_data = 0, regular = 1, prealloc = 2 };

// What one EXTENT_DATA item says of a piece of a file. The disk fields name
// the on-disk extent the piece reads from, in btrfs's logical address space;
// several pieces (reflinks, snapshots, partial overwrites) may share one.
struct FileExtent {
    uint64_t file_offset = 0;    // where the piece starts in the file
    uint64_t num_bytes = 0;      // bytes of the file it covers (inline: decoded size)
    uint64_t disk_bytenr = 0;    // start of the on-disk extent; 0 for a hole
    uint64_t disk_num_bytes = 0; // bytes the on-disk extent takes (inline: bytes in the item)
    uint64_t extent_offset = 0;  // where the piece starts in the extent's decoded data
    uint64_t generation = 0;     // transaction that wrote the item
    uint64_t leaf_generation = 0; // transaction that last wrote the leaf holding it (tree search only)
    uint8_t compression = 0;     // 0 none, 1 zlib, 2 lzo, 3 zstd
    ExtentKind kind = ExtentKind::regular;

    bool is_inline() const { return kind == ExtentKind::inline_data; }
    bool is_hole() const { return !is_inline() && disk_bytenr == 0; }
};

// One DIR_INDEX item: an entry of a directory, at its readdir position.
struct DirEntry {
    uint64_t index = 0;      // position in readdir order
    uint64_t child = 0;      // inode, or subvolume id when `subvolume`
    bool subvolume = false;  // the entry is the root of another subvolume
    std::string name;        // one path component: no '/', no NUL, not . or ..
};

// What the items of one inode say.
struct Inode {
    uint64_t ino = 0;
    bool has_item = false; // an INODE_ITEM was seen
    uint32_t mode = 0;
    uint64_t size = 0;
    uint64_t transid = 0;  // transaction that last changed the inode item
    std::vector<DirEntry> entries;    // ascending index
    std::vector<FileExtent> extents;  // ascending file offset
};

// The decoded items of one key range, inodes ascending, and where the next
// search of the range has to start.
struct Slice {
    uint64_t min_objectid = 0;
    uint64_t max_objectid = 0;
    std::vector<Inode> inodes;
    Key last;              // key of the last item decoded
    bool any_item = false; // `last` is valid
};

// One item of a search reply: its key, the generation of the leaf that
// holds it, and its `size` bytes, which lie inside the reply.
using ReplyItem = std::function<bool(const Key& key, uint64_t leaf_generation, const unsigned char* item,
                                     size_t size, std::string* error)>;
// Hands the `count` items in the first `size` bytes of search reply `reply`
// to `take` in order and sets `*used` to the bytes they fill. False with
// `*error` set where a header or an item does not fit in the reply, or
// where `take` refuses one.
bool each_reply_item(const unsigned char* reply, size_t size, uint32_t count, const ReplyItem& take, size_t* used,
                     std::string* error);

// Decodes one reply of BTRFS_IOC_TREE_SEARCH_V2: `nr_items` items in the
// first `size` bytes of `buffer`, each a search header and its item. Items
// must lie in the slice's objectid range and follow the keys already
// decoded. INODE_ITEM, DIR_INDEX and EXTENT_DATA items are added to `slice`;
// other items are skipped after their header is checked. False with
// `*error` set when the reply is malformed; `slice` then holds what was
// decoded before the fault.
bool decode_reply(const unsigned char* buffer, size_t size, uint32_t nr_items, Slice* slice,
                  std::string* error);

// The single items, for callers that search one inode. Each checks the item
// size against what it reads; false with `*error` set otherwise.
bool decode_inode_item(const unsigned char* data, size_t size, Inode* inode, std::string* error);
bool decode_dir_index(const unsigned char* data, size_t size, uint64_t index, DirEntry* entry,
                      std::string* error);
bool decode_file_extent(const unsigned char* data, size_t size, uint64_t file_offset,
                        FileExtent* extent, std::string* error);

// Little-endian fields of an on-disk item.
uint64_t read64(const unsigned char* p);
uint32_t read32(const unsigned char* p);
uint16_t read16(const unsigned char* p);

// The key right after `key`, false when there is none.
bool next_key(Key* key);

} // namespace btrfs_items
