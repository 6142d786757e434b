// SPDX-License-Identifier: GPL-2.0-or-later
// btrfs's own map of its device, read from its trees (CAP_SYS_ADMIN): the
// device's size from the chunk tree, where each chunk lies on it from the
// device tree, what each chunk holds from its block group item, and which
// parts of the data chunks are in use from the extent tree. Everything is
// placed at device positions; what no chunk holds is unallocated.
#pragma once

#include "space-map/space-map.h"

#include <cstdint>
#include <string>
#include <vector>

namespace btrfs_space {

// Block group flags of the kinds of chunk.
constexpr uint64_t kData = 1, kSystem = 2, kMetadata = 4;

// One DEV_EXTENT item: `length` bytes of the device from `physical` on hold
// a copy of the chunk at logical address `chunk`.
struct DeviceExtent {
    uint64_t physical = 0;
    uint64_t length = 0;
    uint64_t chunk = 0;
};

// One BLOCK_GROUP_ITEM: the chunk at `logical` of `length` bytes, `used` of
// them in use, of the kinds and profile in `flags`.
struct BlockGroup {
    uint64_t logical = 0;
    uint64_t length = 0;
    uint64_t used = 0;
    uint64_t flags = 0;
};

// A range of btrfs's logical addresses.
struct Range {
    uint64_t start = 0;
    uint64_t length = 0;
};

// What the map is made from, in btrfs's own terms.
struct Layout {
    uint64_t device_bytes = 0;          // the device's size as btrfs keeps it
    std::vector<DeviceExtent> copies;   // ascending physical
    std::vector<BlockGroup> groups;     // ascending logical
    std::vector<Range> data_extents;    // extent items in data chunks, ascending
};

// The superblock copies' places on a device of `device_bytes`, as btrfs
// puts them (64 KiB, 64 MiB, 256 GiB), each of its 4 KiB.
std::vector<Range> superblock_copies(uint64_t device_bytes);

// The device as intervals: the reserved first MiB and the superblock copies
// as superblock, metadata and system chunks whole, data chunks in use or
// free as the extent items say (the stripe btrfs keeps clear around a
// superblock copy inside a chunk as superblock), the rest unallocated. False
// with `*error` set when the parts do not fit together.
bool records_of(const Layout& layout, std::vector<SpaceMap::Record>* records, std::string* error);

// Reads the layout of the file system of `fd`. 0 on success; -errno of a
// search (-EPERM without the right), -EBADMSG for items that do not hold
// together, -ENOTSUP for a file system over several devices or striped.
int read_layout(int fd, Layout* layout, std::string* error);

} // namespace btrfs_space
