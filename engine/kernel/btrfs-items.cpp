// SPDX-License-Identifier: GPL-2.0-or-later
#include "kernel/btrfs-items.h"

#include <endian.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/stat.h>

#include <cstddef>
#include <cstring>
#include <tuple>

namespace btrfs_items {

namespace {

// The on-disk items are read field by field (little endian) at the offsets
// of the kernel's own packed structures, from bytes checked to be there.
// Inline data follows the file extent item's fields up to disk_bytenr.
constexpr size_t kFileExtentHeaderBytes = offsetof(btrfs_file_extent_item, disk_bytenr);
// decode_file_extent refuses higher values, so an accepted extent has compression 0 to 3.
constexpr uint8_t kLastCompression = 3; // zstd

// Returns false every time, so a check can set its message and leave in one statement.
bool fail(std::string* error, const std::string& what)
{
    *error = what;
    return false;
}

std::string describe(const Key& key)
{
    return "item (" + std::to_string(key.objectid) + " " + std::to_string(key.type) + " " +
           std::to_string(key.offset) + ")";
}

// `name` was built with an explicit length, so a NUL inside it is still there to be found instead
// of cutting the name short.
bool valid_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The slice's record of `ino`: the last one, or a new one after it.
Inode& inode_of(Slice* slice, uint64_t ino)
{
    // Looking at the last record is enough because decode_reply admits keys in ascending order
    // only, which keeps an inode's items together. The returned reference holds until the next
    // inode is added, as that may move the vector.
    if (slice->inodes.empty() || slice->inodes.back().ino != ino) {
        slice->inodes.emplace_back();
        slice->inodes.back().ino = ino;
    }
    return slice->inodes.back();
}

// Sorts one item into the slice by its key type. Messages set here leave out the key; decode_reply
// puts it in front.
bool add_item(const Key& key, uint64_t leaf_generation, const unsigned char* data, size_t size, Slice* slice,
              std::string* error)
{
    switch (key.type) {
    case BTRFS_INODE_ITEM_KEY:
        // Decoded in place, so the inode's record exists even when its item is refused. The other
        // two kinds are decoded into a local first and added only once accepted.
        return decode_inode_item(data, size, &inode_of(slice, key.objectid), error);
    case BTRFS_DIR_INDEX_KEY: {
        DirEntry entry;
        if (!decode_dir_index(data, size, key.offset, &entry, error))
            return false;
        inode_of(slice, key.objectid).entries.push_back(std::move(entry));
        return true;
    }
    case BTRFS_EXTENT_DATA_KEY: {
        FileExtent extent;
        if (!decode_file_extent(data, size, key.offset, &extent, error))
            return false;
        extent.leaf_generation = leaf_generation;
        // A piece at 0 of 8192 bytes refuses a next one at 4096 but allows one at 8192 or, leaving
        // a gap, later. The sum below cannot wrap, since decode_file_extent has bounded it.
        std::vector<FileExtent>& extents = inode_of(slice, key.objectid).extents;
        // Pieces of a file do not overlap: the tree orders them by offset.
        if (!extents.empty() &&
            extents.back().file_offset + extents.back().num_bytes > extent.file_offset)
            return fail(error, "overlaps the extent before it");
        extents.push_back(extent);
        return true;
    }
    default:
        // Other types are accepted unread, and decode_reply still moves `last` past them.
        return true;
    }
}

} // namespace

// Copied with memcpy because fields of packed items may lie at unaligned addresses.
uint64_t read64(const unsigned char* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return le64toh(v);
}

uint32_t read32(const unsigned char* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return le32toh(v);
}

uint16_t read16(const unsigned char* p)
{
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return le16toh(v);
}

// A strict order: equal keys are not less than each other, which is how decode_reply catches a
// repeated key.
bool operator<(const Key& a, const Key& b)
{
    return std::tie(a.objectid, a.type, a.offset) < std::tie(b.objectid, b.type, b.offset);
}

// Counts the key up like one number with offset as its lowest part: (257, 108, UINT64_MAX) becomes
// (257, 109, 0), and (257, 255, UINT64_MAX) becomes (258, 0, 0). On false, type and offset have
// already been reset to 0, so the key no longer marks a position.
bool next_key(Key* key)
{
    if (key->offset != UINT64_MAX) {
        ++key->offset;
        return true;
    }
    key->offset = 0;
    if (key->type < 255) {
        ++key->type;
        return true;
    }
    key->type = 0;
    if (key->objectid == UINT64_MAX)
        return false;
    ++key->objectid;
    return true;
}

bool decode_inode_item(const unsigned char* data, size_t size, Inode* inode, std::string* error)
{
    if (size < sizeof(struct btrfs_inode_item))
        return fail(error, "inode item of " + std::to_string(size) + " bytes");
    // Ascending keys alone do not rule this out: two inode items of one objectid may differ in
    // their key offset.
    if (inode->has_item)
        return fail(error, "second inode item");
    inode->has_item = true;
    inode->transid = read64(data + offsetof(btrfs_inode_item, transid));
    inode->size = read64(data + offsetof(btrfs_inode_item, size));
    inode->mode = read32(data + offsetof(btrfs_inode_item, mode));
    // File sizes are signed 64-bit elsewhere, so an accepted size converts to int64_t unchanged.
    if (inode->size > uint64_t(INT64_MAX))
        return fail(error, "inode size beyond what a file can hold");
    return true;
}

bool decode_dir_index(const unsigned char* data, size_t size, uint64_t index, DirEntry* entry,
                      std::string* error)
{
    if (size < sizeof(struct btrfs_dir_item))
        return fail(error, "directory entry of " + std::to_string(size) + " bytes");
    // Both lengths are 16 bits and are summed as size_t, so the sum cannot wrap. Its equality with
    // `size` also proves that the name's bytes lie inside the item, which the assign below relies
    // on.
    const uint16_t data_len = read16(data + offsetof(btrfs_dir_item, data_len));
    const uint16_t name_len = read16(data + offsetof(btrfs_dir_item, name_len));
    // A DIR_INDEX item holds exactly one entry.
    if (sizeof(struct btrfs_dir_item) + size_t(name_len) + data_len != size)
        return fail(error, "directory entry lengths do not fill its item");
    // The key type of the location decides how its objectid reads: an inode of this tree, or the
    // id of another subvolume.
    const uint32_t location_type = data[offsetof(btrfs_dir_item, location) + offsetof(btrfs_disk_key, type)];
    if (location_type != BTRFS_INODE_ITEM_KEY && location_type != BTRFS_ROOT_ITEM_KEY)
        return fail(error, "directory entry points at key type " + std::to_string(location_type));
    entry->index = index;
    entry->child = read64(data + offsetof(btrfs_dir_item, location) + offsetof(btrfs_disk_key, objectid));
    entry->subvolume = location_type == BTRFS_ROOT_ITEM_KEY;
    entry->name.assign(reinterpret_cast<const char*>(data + sizeof(struct btrfs_dir_item)), name_len);
    if (!valid_name(entry->name))
        return fail(error, "directory entry name is not one path component");
    return true;
}

// Fills `*extent` as it goes, so after false its fields are partly set and not to be used.
// leaf_generation is left alone, as the item's bytes do not carry it.
bool decode_file_extent(const unsigned char* data, size_t size, uint64_t file_offset,
                        FileExtent* extent, std::string* error)
{
    if (size < kFileExtentHeaderBytes)
        return fail(error, "file extent item of " + std::to_string(size) + " bytes");
    const uint8_t kind = data[offsetof(btrfs_file_extent_item, type)];
    extent->file_offset = file_offset;
    extent->generation = read64(data + offsetof(btrfs_file_extent_item, generation));
    extent->compression = data[offsetof(btrfs_file_extent_item, compression)];
    // Has to come before the cast to ExtentKind, so that the enum holds only its named values.
    if (kind > BTRFS_FILE_EXTENT_PREALLOC)
        return fail(error, "file extent of unknown type " + std::to_string(kind));
    if (extent->compression > kLastCompression || data[offsetof(btrfs_file_extent_item, encryption)] != 0 ||
        read16(data + offsetof(btrfs_file_extent_item, other_encoding)) != 0)
        return fail(error, "file extent with an unknown encoding");
    extent->kind = ExtentKind(kind);
    if (extent->is_inline()) {
        // The data has no length field for its stored form; that is whatever the item has left
        // after the header. With a 21-byte header, an item of 121 bytes stores 100, and ram_bytes
        // must then be 100 too unless the data is compressed.
        extent->num_bytes = read64(data + offsetof(btrfs_file_extent_item, ram_bytes));
        extent->disk_bytenr = 0;
        extent->disk_num_bytes = size - kFileExtentHeaderBytes;
        extent->extent_offset = 0;
        // Uncompressed inline data is stored as it is.
        if (extent->compression == 0 && extent->num_bytes != extent->disk_num_bytes)
            return fail(error, "inline extent size differs from its item");
    } else {
        if (size != sizeof(struct btrfs_file_extent_item))
            return fail(error, "file extent item of " + std::to_string(size) + " bytes");
        extent->disk_bytenr = read64(data + offsetof(btrfs_file_extent_item, disk_bytenr));
        extent->disk_num_bytes = read64(data + offsetof(btrfs_file_extent_item, disk_num_bytes));
        extent->extent_offset = read64(data + offsetof(btrfs_file_extent_item, offset));
        extent->num_bytes = read64(data + offsetof(btrfs_file_extent_item, num_bytes));
        // A hole has disk_bytenr 0 and skips both range checks. The limits are subtracted, not
        // added, so that huge values cannot wrap past them. For an uncompressed extent of 65536
        // bytes, a piece starting at 61440 may cover 4096 at most; a compressed one counts in
        // decoded bytes, which disk_num_bytes does not bound.
        if (extent->disk_bytenr != 0 &&
            (extent->disk_num_bytes == 0 || extent->disk_bytenr > UINT64_MAX - extent->disk_num_bytes))
            return fail(error, "on-disk extent out of the address space");
        // An uncompressed piece reads straight from its place in the extent.
        if (extent->disk_bytenr != 0 && extent->compression == 0 &&
            (extent->extent_offset > extent->disk_num_bytes ||
             extent->num_bytes > extent->disk_num_bytes - extent->extent_offset))
            return fail(error, "file extent reaches past its on-disk extent");
    }
    // Guarantees that file_offset + num_bytes does not wrap, for every kind of extent.
    if (extent->num_bytes == 0 || extent->num_bytes > UINT64_MAX - file_offset)
        return fail(error, "file extent of no or impossible length");
    return true;
}

// Each round uses up at least a header, so `size` bounds the loop however large `count` is. A
// count of 0 succeeds with `*used` 0; on failure `*used` is not written.
bool each_reply_item(const unsigned char* reply, size_t size, uint32_t count, const ReplyItem& take, size_t* used,
                     std::string* error)
{
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        // The search header is in the host's order: the kernel fills it in.
        struct btrfs_ioctl_search_header header;
        // `at` never exceeds `size`, so the subtraction cannot wrap, here or in the length check
        // below.
        if (size - at < sizeof header)
            return fail(error, "search reply ends inside an item header");
        std::memcpy(&header, reply + at, sizeof header);
        at += sizeof header;
        const Key key{header.objectid, header.type, header.offset};
        if (header.len > size - at)
            return fail(error, describe(key) + " reaches past the search reply");
        if (!take(key, header.transid, reply + at, header.len, error))
            return false;
        at += header.len;
    }
    *used = at;
    return true;
}

// Keeps its position in the slice, so a range may take several replies: the first item of one is
// checked against the last item of the reply before.
bool decode_reply(const unsigned char* buffer, size_t size, uint32_t nr_items, Slice* slice,
                  std::string* error)
{
    size_t used = 0;
    return each_reply_item(
        buffer, size, nr_items,
        [slice](const Key& key, uint64_t leaf_generation, const unsigned char* item, size_t len, std::string* why) {
            // The search header has 32 bits for the type, but a tree key has only one byte.
            if (key.type > 255 || key.objectid < slice->min_objectid || key.objectid > slice->max_objectid)
                return fail(why, describe(key) + " lies outside the range searched");
            // Without `any_item`, the initial `last` of (0, 0, 0) would count as a key already
            // seen.
            if (slice->any_item && !(slice->last < key))
                return fail(why, describe(key) + " does not follow the item before it");
            std::string item_error;
            if (!add_item(key, leaf_generation, item, len, slice, &item_error))
                return fail(why, describe(key) + ": " + item_error);
            // Moved on only after the item was accepted. search_range starts its next call right
            // after this key, so it must cover skipped items as well.
            slice->last = key;
            slice->any_item = true;
            return true;
        },
        &used, error);
}

} // namespace btrfs_items
