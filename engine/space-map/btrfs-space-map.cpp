// SPDX-License-Identifier: GPL-2.0-or-later
#include "space-map/btrfs-space-map.h"

#include "kernel/btrfs-tree-search.h"
#include "placement/btrfs-chunk-map.h"

#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <set>

namespace btrfs_space {

namespace {

using Kind = SpaceMap::Kind;
using Metadata = SpaceMap::Metadata;
using Record = SpaceMap::Record;
using btrfs_chunks::kStripedProfiles;

// Items of the trees are read at the offsets of the kernel's packed
// structures, up to the last field read.
constexpr size_t kDevItemBytes = offsetof(btrfs_dev_item, bytes_used);
// Both fields taken from a device extent, chunk_offset and length, end before the uuid, so an item
// cut off there is still long enough to read.
constexpr size_t kDevExtentBytes = offsetof(btrfs_dev_extent, chunk_tree_uuid);
constexpr size_t kBlockGroupBytes = sizeof(btrfs_block_group_item);
constexpr size_t kLargestItem = size_t(64) << 10; // a tree node at most

// btrfs allocates no chunk in the first MiB, kept for boot loaders and the
// first superblock; around a superblock copy inside a chunk it leaves one
// stripe unused.
constexpr uint64_t kReservedBytes = uint64_t(1) << 20;
constexpr uint64_t kSuperblockBytes = 4096;
constexpr uint64_t kStripeBytes = uint64_t(64) << 10;
// A bound on the extent items kept, so a tree that keeps answering cannot
// exhaust memory: far more extents than any device here holds.
constexpr size_t kMaxExtents = size_t(1) << 25;

// On-disk items are little endian.
using btrfs_items::read64;

// Returns false in every case, so a check or a search callback can report and give up in one
// statement. `error` is written without a test and must not be null; read_btrfs passes a string of
// its own for that reason.
bool fail(std::string* error, const std::string& what)
{
    *error = what;
    return false;
}

// Relabels the parts of `records` (ascending, touching, covering) that
// overlap [start, start + length) as metadata of `sort`; with
// `unallocated_only`, only what lies in no chunk.
void paint(std::vector<Record>* records, uint64_t start, uint64_t length, Metadata sort, bool unallocated_only)
{
    const uint64_t end = start + length;
    std::vector<Record> painted;
    // A range inside one record turns it into three, and a range over several cuts at most the
    // first and the last, so painting adds two records at the most.
    painted.reserve(records->size() + 2);
    for (const Record& r : *records) {
        const uint64_t r_end = r.start + r.length;
        // A record that only touches the range does not overlap it. With `unallocated_only`,
        // records of any chunk pass through whole even where the range covers them.
        if (r_end <= start || r.start >= end || (unallocated_only && r.kind != Kind::unallocated)) {
            painted.push_back(r);
            continue;
        }
        const uint64_t lower = std::max(r.start, start), upper = std::min(r_end, end);
        // The parts outside the range keep their old label, so the list still covers the same
        // bytes in ascending order. Painting [40, 60) over a free record [0, 100) leaves free [0,
        // 40), metadata [40, 60) and free [60, 100). Equal neighbours are not joined here;
        // SpaceMap::assign does that later.
        if (lower > r.start) painted.push_back({r.start, lower - r.start, r.kind, r.sort, r.owner});
        painted.push_back({lower, upper - lower, Kind::metadata, sort, 0});
        if (upper < r_end) painted.push_back({upper, r_end - upper, r.kind, r.sort, r.owner});
    }
    records->swap(painted);
}

const BlockGroup* group_at(const Layout& layout, uint64_t logical)
{
    // The binary search needs the groups in ascending logical order, which read_groups provides.
    // Only a group that starts exactly at `logical` counts; an address inside a group gives null.
    // The result points into `layout.groups`.
    auto it = std::lower_bound(layout.groups.begin(), layout.groups.end(), logical,
                               [](const BlockGroup& g, uint64_t at) { return g.logical < at; });
    return it != layout.groups.end() && it->logical == logical ? &*it : nullptr;
}

// The pieces of one copy of a data chunk, at device positions: in use where
// an extent item lies, free elsewhere.
void add_data_copy(const Layout& layout, const DeviceExtent& copy, std::vector<Record>* out)
{
    // Walks the chunk in logical addresses and shifts each piece to the device. With the chunk at
    // 1000, its copy at 5000, length 100 and extents [1000, 1020) and [1050, 1060), the records
    // are used 5000 to 5020, free to 5050, used to 5060 and free to 5100.
    const uint64_t chunk_end = copy.chunk + copy.length;
    uint64_t at = copy.chunk; // logical address reached
    // Emits the piece from `at` up to `end` and moves on. Nothing is emitted when `end` is not
    // past `at`, so touching extents leave no empty free piece and overlapping ones are not
    // counted twice.
    auto add = [&](uint64_t end, Kind kind) {
        if (end > at) out->push_back({copy.physical + (at - copy.chunk), end - at, kind, Metadata::none, 0});
        at = std::max(at, end);
    };
    // Finds the first extent that ends after the chunk's start, so one reaching in from below
    // would be included; the clamps in the loop then cut extents to the chunk. This relies on
    // `data_extents` being ascending.
    auto it = std::lower_bound(layout.data_extents.begin(), layout.data_extents.end(), copy.chunk,
                               [](const Range& r, uint64_t a) { return r.start + r.length <= a; });
    for (; it != layout.data_extents.end() && it->start < chunk_end; ++it) {
        add(std::max(it->start, copy.chunk), Kind::free);
        add(std::min(it->start + it->length, chunk_end), Kind::used);
    }
    add(chunk_end, Kind::free);
}

// Establishes what records_of builds on: the copies ascend without overlap, lie within the device,
// and each has a block group of exactly its length. That last point is why records_of may use the
// result of group_at without testing for null.
bool check_copies(const Layout& layout, std::string* error)
{
    uint64_t reached = 0;
    for (const DeviceExtent& copy : layout.copies) {
        const BlockGroup* group = group_at(layout, copy.chunk);
        // The position is compared with the device size before the subtraction below, which
        // therefore cannot wrap; adding position and length instead could overflow.
        if (copy.length == 0 || copy.physical < reached || copy.physical > layout.device_bytes ||
            copy.length > layout.device_bytes - copy.physical)
            return fail(error, "device extent at " + std::to_string(copy.physical) + " overlaps or lies past the device");
        if (group == nullptr || group->length != copy.length)
            return fail(error, "device extent at " + std::to_string(copy.physical) + " has no block group of its size");
        reached = copy.physical + copy.length;
    }
    return true;
}

// Paints the stripe btrfs keeps clear around the superblock copy at
// `super`: in every copy of the chunk holding it, or, outside all chunks,
// the copy itself.
void paint_superblock(const Layout& layout, const Range& super, std::vector<Record>* records)
{
    // Copies do not overlap once check_copies has passed, so at most one holds the start of the
    // superblock, and the search ends with it.
    for (const DeviceExtent& holder : layout.copies) {
        if (super.start < holder.physical || super.start - holder.physical >= holder.length) continue;
        // The offset is counted from the start of the chunk and rounded down to a whole stripe. A
        // superblock at 64 MiB in a chunk copy placed at 1 MiB gives offset 63 MiB; a second copy
        // of that chunk at 1 GiB is then painted at 1 GiB + 63 MiB, although no superblock lies
        // there.
        const uint64_t offset = (super.start - holder.physical) / kStripeBytes * kStripeBytes;
        // The last stripe of a chunk may be short; the clip keeps the paint from running into
        // whatever follows the copy.
        const uint64_t length = std::min(kStripeBytes, holder.length - offset);
        for (const DeviceExtent& copy : layout.copies)
            if (copy.chunk == holder.chunk) paint(records, copy.physical + offset, length, Metadata::superblock, false);
        return;
    }
    paint(records, super.start, super.length, Metadata::superblock, true);
}

// The device item of the only device: its id and size.
int read_device(int fd, btrfs_search::SearchBuffer& buffer, uint64_t* devid, uint64_t* bytes, std::string* error)
{
    // Counts the items rather than stopping at the first. The id and size are those of the last
    // item seen, so they mean something only when the count is one, which is checked after the
    // search.
    int devices = 0;
    int rc = btrfs_search::search_items(
        fd, buffer, BTRFS_CHUNK_TREE_OBJECTID, BTRFS_DEV_ITEMS_OBJECTID, BTRFS_DEV_ITEM_KEY, kLargestItem,
        [&](uint64_t offset, const unsigned char* item, size_t size, std::string* why) {
            // The key's offset repeats the device id held in the item; a difference means the item
            // cannot be relied on for the size either.
            if (size < kDevItemBytes || read64(item + offsetof(btrfs_dev_item, devid)) != offset)
                return fail(why, "device item that does not hold together");
            *devid = offset;
            *bytes = read64(item + offsetof(btrfs_dev_item, total_bytes));
            ++devices;
            return true;
        },
        error);
    if (rc == 0 && devices != 1) {
        *error = devices == 0 ? "no device item" : "the file system spans " + std::to_string(devices) + " devices";
        return devices == 0 ? -EBADMSG : -ENOTSUP;
    }
    return rc;
}

// A device extent's key is the device id, the type and the position on the device, so the `offset`
// handed to the callback is the physical start. records_of needs these in ascending order, and
// check_copies refuses them otherwise.
int read_copies(int fd, btrfs_search::SearchBuffer& buffer, uint64_t devid, Layout* layout, std::string* error)
{
    return btrfs_search::search_items(
        fd, buffer, BTRFS_DEV_TREE_OBJECTID, devid, BTRFS_DEV_EXTENT_KEY, kLargestItem,
        [layout](uint64_t offset, const unsigned char* item, size_t size, std::string* why) {
            if (size < kDevExtentBytes) return fail(why, "device extent item of " + std::to_string(size) + " bytes");
            layout->copies.push_back({offset, read64(item + offsetof(btrfs_dev_extent, length)),
                                      read64(item + offsetof(btrfs_dev_extent, chunk_offset))});
            return true;
        },
        error);
}

// The block group item of each chunk, in the block group tree where the
// file system has one and in the extent tree otherwise.
int read_groups(int fd, btrfs_search::SearchBuffer& buffer, Layout* layout, std::string* error)
{
    // A chunk stored twice on the device appears in two copies but has one block group, so the set
    // asks for it once. Its ascending order is also what leaves `groups` sorted for group_at.
    std::set<uint64_t> chunks;
    for (const DeviceExtent& copy : layout->copies) chunks.insert(copy.chunk);
    uint64_t tree = BTRFS_BLOCK_GROUP_TREE_OBJECTID;
    for (uint64_t chunk : chunks) {
        auto take = [layout, chunk](uint64_t offset, const unsigned char* item, size_t size, std::string* why) {
            if (size < kBlockGroupBytes) return fail(why, "block group item of " + std::to_string(size) + " bytes");
            // The key of a block group item is the chunk's logical address and its length, so
            // `offset` here is the length. A chunk for which nothing is stored is caught later by
            // check_copies.
            layout->groups.push_back({chunk, offset, read64(item + offsetof(btrfs_block_group_item, used)),
                                      read64(item + offsetof(btrfs_block_group_item, flags))});
            return true;
        };
        int rc = btrfs_search::search_items(fd, buffer, tree, chunk, BTRFS_BLOCK_GROUP_ITEM_KEY, kLargestItem, take, error);
        // The switch of `tree` lasts for the remaining chunks, so the absent tree is tried only
        // once. Once in the extent tree, -ENOENT is returned like other errors.
        if (rc == -ENOENT && tree == BTRFS_BLOCK_GROUP_TREE_OBJECTID) {
            tree = BTRFS_EXTENT_TREE_OBJECTID; // no such tree here
            rc = btrfs_search::search_items(fd, buffer, tree, chunk, BTRFS_BLOCK_GROUP_ITEM_KEY, kLargestItem, take, error);
        }
        if (rc != 0) return rc;
    }
    return 0;
}

// The extent items of each data chunk; tree blocks too where data and
// metadata share chunks.
int read_data_extents(int fd, btrfs_search::SearchBuffer& buffer, uint64_t node_bytes, Layout* layout,
                      std::string* error)
{
    // Pure metadata and system chunks are passed over because records_of labels them whole,
    // without looking at extents. Groups are visited in ascending order, which helps keep
    // `data_extents` ascending.
    for (const BlockGroup& group : layout->groups) {
        if (!(group.flags & kData)) continue;
        const uint64_t end = group.logical + group.length;
        int rc = btrfs_search::search_keys(
            fd, buffer, BTRFS_EXTENT_TREE_OBJECTID, {group.logical, BTRFS_EXTENT_ITEM_KEY, 0},
            {end - 1, BTRFS_METADATA_ITEM_KEY, UINT64_MAX}, kLargestItem,
            [&](const btrfs_items::Key& key, const unsigned char*, size_t, std::string* why) {
                // Keys compare by address, then type, then offset, so the range also takes in
                // items of other types between its ends; they get length 0 and are skipped. An
                // extent item's key offset is its length in bytes, while a metadata item's is the
                // tree level, so there the node size is used.
                const uint64_t length = key.type == BTRFS_EXTENT_ITEM_KEY      ? key.offset
                                        : key.type == BTRFS_METADATA_ITEM_KEY ? node_bytes
                                                                               : 0;
                if (length == 0) return true;
                if (key.objectid < group.logical || length > end - key.objectid)
                    return fail(why, "extent item at " + std::to_string(key.objectid) + " past its chunk");
                if (layout->data_extents.size() >= kMaxExtents) return fail(why, "more extent items than the map holds");
                layout->data_extents.push_back({key.objectid, length});
                return true;
            },
            error);
        if (rc != 0) return rc;
    }
    return 0;
}

} // namespace

std::vector<Range> superblock_copies(uint64_t device_bytes)
{
    std::vector<Range> copies;
    // A copy is listed only if all of its 4 KiB fit. A 100 GiB device has the first two, and so
    // has one of exactly 256 GiB.
    for (uint64_t at : {uint64_t(64) << 10, uint64_t(64) << 20, uint64_t(256) << 30})
        if (at + kSuperblockBytes <= device_bytes) copies.push_back({at, kSuperblockBytes});
    return copies;
}

bool records_of(const Layout& layout, std::vector<Record>* records, std::string* error)
{
    records->clear();
    // This must come first: the loop subtracts positions and dereferences block groups on the
    // strength of these checks.
    if (!check_copies(layout, error)) return false;
    // End of the device range already described; a gap between it and the next copy is space no
    // chunk holds.
    uint64_t reached = 0;
    for (const DeviceExtent& copy : layout.copies) {
        if (copy.physical > reached)
            records->push_back({reached, copy.physical - reached, Kind::unallocated, Metadata::none, 0});
        const uint64_t flags = group_at(layout, copy.chunk)->flags;
        // The data flag is tested first, so a chunk holding both data and metadata is split by its
        // extent items, tree blocks showing as used.
        if (flags & kData)
            add_data_copy(layout, copy, records);
        else
            records->push_back({copy.physical, copy.length, Kind::metadata,
                                flags & kSystem ? Metadata::system_chunks : Metadata::metadata_chunks, 0});
        reached = copy.physical + copy.length;
    }
    if (layout.device_bytes > reached)
        records->push_back({reached, layout.device_bytes - reached, Kind::unallocated, Metadata::none, 0});
    // Painting follows the loop because it relabels a list that already covers the device. The
    // first MiB is painted only where unallocated, while the superblock stripes after it replace
    // chunk contents too.
    paint(records, 0, std::min(kReservedBytes, layout.device_bytes), Metadata::superblock, true);
    for (const Range& super : superblock_copies(layout.device_bytes)) paint_superblock(layout, super, records);
    return true;
}

int read_layout(int fd, Layout* layout, std::string* error)
{
    *layout = Layout();
    struct btrfs_ioctl_fs_info_args info;
    std::memset(&info, 0, sizeof info);
    if (ioctl(fd, BTRFS_IOC_FS_INFO, &info) != 0) {
        // errno is saved at once, since building the message could change it before it is
        // returned.
        const int err = errno;
        *error = std::string("file system information: ") + std::strerror(err);
        return -err;
    }
    if (info.num_devices != 1) {
        *error = "the file system spans " + std::to_string(info.num_devices) + " devices";
        return -ENOTSUP;
    }
    btrfs_search::SearchBuffer buffer;
    uint64_t devid = 0;
    // Each step needs the one before: the device id selects the device extents, these name the
    // chunks whose groups are read, and the groups say which address ranges to search for extents.
    // The first failure skips the rest.
    int rc = read_device(fd, buffer, &devid, &layout->device_bytes, error);
    if (rc == 0) rc = read_copies(fd, buffer, devid, layout, error);
    if (rc == 0) rc = read_groups(fd, buffer, layout, error);
    // add_data_copy places a logical address at the same distance from the start of every copy.
    // That holds only when each device extent carries the whole chunk, which striping breaks.
    if (rc == 0 && std::any_of(layout->groups.begin(), layout->groups.end(),
                               [](const BlockGroup& g) { return (g.flags & kStripedProfiles) != 0; })) {
        *error = "chunks striped over devices";
        rc = -ENOTSUP;
    }
    if (rc == 0) rc = read_data_extents(fd, buffer, info.nodesize, layout, error);
    // A failure leaves an empty layout instead of one filled halfway.
    if (rc != 0) *layout = Layout();
    return rc;
}

} // namespace btrfs_space

SpaceMap::Status SpaceMap::read_btrfs(int fd, uint64_t block_size, std::string* error)
{
    btrfs_space::Layout layout;
    std::string why;
    std::vector<Record> records;
    // `rc` decides the status below. When the layout was read but records_of finds that its parts
    // do not fit, `rc` is still 0, which is why case 0 of the switch means malformed.
    const int rc = btrfs_space::read_layout(fd, &layout, &why);
    if (rc == 0 && btrfs_space::records_of(layout, &records, &why)) {
        // The records go through the same assign as those of the other file systems, which joins
        // equal neighbours and replaces the old contents.
        assign(std::move(records), Filesystem::btrfs, block_size);
        return Status::ok;
    }
    if (error) *error = why;
    switch (rc) {
    case -EPERM:
    case -EACCES: return Status::not_permitted;
    case -ENOTSUP:
    case -ENOTTY: return Status::unsupported;
    case 0:
    case -EBADMSG: return Status::malformed;
    default: return Status::failed;
    }
}
