// SPDX-License-Identifier: GPL-2.0-or-later
#include "kernel/btrfs-items.h"

#include <endian.h>
#include <sys/stat.h>

#include <cstring>
#include <tuple>

namespace btrfs_items {

namespace {

// Key types and item layouts of the on-disk format (little endian).
constexpr uint32_t kInodeItemKey = 1;
constexpr uint32_t kDirIndexKey = 96;
constexpr uint32_t kExtentDataKey = 108;
constexpr uint32_t kRootItemKey = 132;

constexpr size_t kSearchHeaderBytes = 32; // transid, objectid, offset, type (u32), len (u32)
constexpr size_t kInodeItemBytes = 160;
constexpr size_t kInodeTransidAt = 8;
constexpr size_t kInodeSizeAt = 16;
constexpr size_t kInodeModeAt = 52;
constexpr size_t kDirItemHeaderBytes = 30; // location key (17), transid, data_len, name_len, type
constexpr size_t kDirDataLenAt = 25;
constexpr size_t kDirNameLenAt = 27;
constexpr size_t kFileExtentHeaderBytes = 21; // generation, ram_bytes, compression, encryption,
                                              // other_encoding, type; inline data follows
constexpr size_t kFileExtentItemBytes = 53;
constexpr size_t kExtentRamBytesAt = 8;
constexpr size_t kExtentCompressionAt = 16;
constexpr size_t kExtentEncryptionAt = 17;
constexpr size_t kExtentOtherEncodingAt = 18;
constexpr size_t kExtentTypeAt = 20;
constexpr size_t kExtentDiskBytenrAt = 21;
constexpr size_t kExtentDiskNumBytesAt = 29;
constexpr size_t kExtentOffsetAt = 37;
constexpr size_t kExtentNumBytesAt = 45;
constexpr uint8_t kLastCompression = 3; // zstd
constexpr uint8_t kLastExtentKind = 2;  // prealloc


// The search header is in the host's order: the kernel fills it in.
uint64_t host64(const unsigned char* p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

uint32_t host32(const unsigned char* p)
{
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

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

bool valid_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// The slice's record of `ino`: the last one, or a new one after it.
Inode& inode_of(Slice* slice, uint64_t ino)
{
    if (slice->inodes.empty() || slice->inodes.back().ino != ino) {
        slice->inodes.emplace_back();
        slice->inodes.back().ino = ino;
    }
    return slice->inodes.back();
}

bool add_item(const Key& key, uint64_t leaf_generation, const unsigned char* data, size_t size, Slice* slice,
              std::string* error)
{
    switch (key.type) {
    case kInodeItemKey:
        return decode_inode_item(data, size, &inode_of(slice, key.objectid), error);
    case kDirIndexKey: {
        DirEntry entry;
        if (!decode_dir_index(data, size, key.offset, &entry, error))
            return false;
        inode_of(slice, key.objectid).entries.push_back(std::move(entry));
        return true;
    }
    case kExtentDataKey: {
        FileExtent extent;
        if (!decode_file_extent(data, size, key.offset, &extent, error))
            return false;
        extent.leaf_generation = leaf_generation;
        std::vector<FileExtent>& extents = inode_of(slice, key.objectid).extents;
        // Pieces of a file do not overlap: the tree orders them by offset.
        if (!extents.empty() &&
            extents.back().file_offset + extents.back().num_bytes > extent.file_offset)
            return fail(error, "overlaps the extent before it");
        extents.push_back(extent);
        return true;
    }
    default:
        return true;
    }
}

} // namespace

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

bool operator<(const Key& a, const Key& b)
{
    return std::tie(a.objectid, a.type, a.offset) < std::tie(b.objectid, b.type, b.offset);
}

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
    if (size < kInodeItemBytes)
        return fail(error, "inode item of " + std::to_string(size) + " bytes");
    if (inode->has_item)
        return fail(error, "second inode item");
    inode->has_item = true;
    inode->transid = read64(data + kInodeTransidAt);
    inode->size = read64(data + kInodeSizeAt);
    inode->mode = read32(data + kInodeModeAt);
    if (inode->size > uint64_t(INT64_MAX))
        return fail(error, "inode size beyond what a file can hold");
    return true;
}

bool decode_dir_index(const unsigned char* data, size_t size, uint64_t index, DirEntry* entry,
                      std::string* error)
{
    if (size < kDirItemHeaderBytes)
        return fail(error, "directory entry of " + std::to_string(size) + " bytes");
    const uint16_t data_len = read16(data + kDirDataLenAt);
    const uint16_t name_len = read16(data + kDirNameLenAt);
    // A DIR_INDEX item holds exactly one entry.
    if (kDirItemHeaderBytes + size_t(name_len) + data_len != size)
        return fail(error, "directory entry lengths do not fill its item");
    const uint32_t location_type = data[8];
    if (location_type != kInodeItemKey && location_type != kRootItemKey)
        return fail(error, "directory entry points at key type " + std::to_string(location_type));
    entry->index = index;
    entry->child = read64(data);
    entry->subvolume = location_type == kRootItemKey;
    entry->name.assign(reinterpret_cast<const char*>(data + kDirItemHeaderBytes), name_len);
    if (!valid_name(entry->name))
        return fail(error, "directory entry name is not one path component");
    return true;
}

bool decode_file_extent(const unsigned char* data, size_t size, uint64_t file_offset,
                        FileExtent* extent, std::string* error)
{
    if (size < kFileExtentHeaderBytes)
        return fail(error, "file extent item of " + std::to_string(size) + " bytes");
    const uint8_t kind = data[kExtentTypeAt];
    extent->file_offset = file_offset;
    extent->generation = read64(data);
    extent->compression = data[kExtentCompressionAt];
    if (kind > kLastExtentKind)
        return fail(error, "file extent of unknown type " + std::to_string(kind));
    if (extent->compression > kLastCompression || data[kExtentEncryptionAt] != 0 ||
        read16(data + kExtentOtherEncodingAt) != 0)
        return fail(error, "file extent with an unknown encoding");
    extent->kind = ExtentKind(kind);
    if (extent->is_inline()) {
        extent->num_bytes = read64(data + kExtentRamBytesAt);
        extent->disk_bytenr = 0;
        extent->disk_num_bytes = size - kFileExtentHeaderBytes;
        extent->extent_offset = 0;
        // Uncompressed inline data is stored as it is.
        if (extent->compression == 0 && extent->num_bytes != extent->disk_num_bytes)
            return fail(error, "inline extent size differs from its item");
    } else {
        if (size != kFileExtentItemBytes)
            return fail(error, "file extent item of " + std::to_string(size) + " bytes");
        extent->disk_bytenr = read64(data + kExtentDiskBytenrAt);
        extent->disk_num_bytes = read64(data + kExtentDiskNumBytesAt);
        extent->extent_offset = read64(data + kExtentOffsetAt);
        extent->num_bytes = read64(data + kExtentNumBytesAt);
        if (extent->disk_bytenr != 0 &&
            (extent->disk_num_bytes == 0 || extent->disk_bytenr > UINT64_MAX - extent->disk_num_bytes))
            return fail(error, "on-disk extent out of the address space");
        // An uncompressed piece reads straight from its place in the extent.
        if (extent->disk_bytenr != 0 && extent->compression == 0 &&
            (extent->extent_offset > extent->disk_num_bytes ||
             extent->num_bytes > extent->disk_num_bytes - extent->extent_offset))
            return fail(error, "file extent reaches past its on-disk extent");
    }
    if (extent->num_bytes == 0 || extent->num_bytes > UINT64_MAX - file_offset)
        return fail(error, "file extent of no or impossible length");
    return true;
}

bool decode_reply(const unsigned char* buffer, size_t size, uint32_t nr_items, Slice* slice,
                  std::string* error)
{
    size_t at = 0;
    for (uint32_t i = 0; i < nr_items; ++i) {
        if (size - at < kSearchHeaderBytes)
            return fail(error, "search reply ends inside an item header");
        const unsigned char* header = buffer + at;
        Key key;
        key.objectid = host64(header + 8);
        key.offset = host64(header + 16);
        key.type = host32(header + 24);
        const uint32_t len = host32(header + 28);
        at += kSearchHeaderBytes;
        if (len > size - at)
            return fail(error, describe(key) + " reaches past the search reply");
        if (key.type > 255 || key.objectid < slice->min_objectid || key.objectid > slice->max_objectid)
            return fail(error, describe(key) + " lies outside the range searched");
        if (slice->any_item && !(slice->last < key))
            return fail(error, describe(key) + " does not follow the item before it");
        std::string item_error;
        if (!add_item(key, host64(header), buffer + at, len, slice, &item_error))
            return fail(error, describe(key) + ": " + item_error);
        slice->last = key;
        slice->any_item = true;
        at += len;
    }
    return true;
}

} // namespace btrfs_items
