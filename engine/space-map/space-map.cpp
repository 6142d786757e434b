// SPDX-License-Identifier: GPL-2.0-or-later
#include "space-map/space-map.h"

#include "kernel/getfsmap.h"
#include "kernel/mount-table.h"

#include <fcntl.h>
#include <linux/fsmap.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

// Out-of-class definition of the static array. Before C++17 it is required, because indexing the
// array in free_space_of uses it as an object; since C++17 it is redundant but allowed.
constexpr uint64_t SpaceMap::FreeSpace::kThresholds[3];

namespace {

// ext2 and ext3 carry this same value, so a file system treated as ext4 here may have a
// block-mapped journal, or none at all.
constexpr uint64_t kExt4Magic = 0xEF53;
constexpr uint64_t kXfsMagic = 0x58465342;
constexpr uint64_t kBtrfsMagic = 0x9123683E;
constexpr uint64_t kXfsAgfMagic = 0x58414746;  // "XAGF"
constexpr uint64_t kXfsAgflMagic = 0x5841464c; // "XAFL"
constexpr uint64_t kXfsRmapMagic = 0x524d4233; // "RMB3"
// The sizes add up as 4 + 4 + 16 + 8 + 4. The block numbers of the free list start right after
// them.
constexpr size_t kXfsAgflHeaderBytes = 36;     // magic, group, uuid, lsn, crc
constexpr size_t kXfsBtreeHeaderBytes = 56;    // short-form, with checksums
// Four bytes of start block, eight of owner and eight of offset, without padding. read_group_space
// computes the place of the child pointers from this size.
constexpr size_t kXfsRmapKeyBytes = 20;        // start block, owner, offset
constexpr uint64_t kXfsMaxBtreeLevels = 9;

// Records asked for per call: a whole fresh 1 GiB device fits in one.
constexpr unsigned kRecordsPerCall = 1024;
// A bound on what a reply may make the map hold, so a kernel that keeps
// answering cannot exhaust memory: far more extents than any device here.
constexpr size_t kMaxRecords = size_t(1) << 25;

// Special owner codes of the file systems that answer, as the kernel
// reports them: type 'X' is shared by XFS and ext4, type 'f' is ext4's own.
constexpr uint32_t kOwnerTypeShared = 'X';
constexpr uint32_t kOwnerTypeExt4 = 'f';

uint32_t kernel_dev(dev_t dev)
{
    // The kernel's 32-bit encoding of a device number in fmr_device.
    uint32_t major_number = major(dev), minor_number = minor(dev);
    // The low eight bits of the minor number stay at the bottom, the major number starts at bit 8
    // and the rest of the minor at bit 20. Device 8:1 becomes 0x801, and 259:300 becomes 0x11032c.
    // take_reply compares this value with fmr_device.
    return (minor_number & 0xff) | (major_number << 8) | ((minor_number & ~0xffu) << 12);
}

void set_error(std::string* error, const std::string& text)
{
    if (error) *error = text;
}

// Keeps apart a file system that cannot answer and a caller without the right to ask, so that
// neither looks like a read error.
SpaceMap::Status status_of_errno(int err)
{
    switch (err) {
    case ENOTTY:
    case EOPNOTSUPP:
        return SpaceMap::Status::unsupported;
    case EPERM:
    case EACCES:
        return SpaceMap::Status::not_permitted;
    default:
        return SpaceMap::Status::failed;
    }
}

SpaceMap::Metadata shared_sort(uint32_t code, SpaceMap::Filesystem fs)
{
    using M = SpaceMap::Metadata;
    // Codes 1 and 5 stand for different things on the two file systems, hence the extra test. On
    // XFS, code 3 also covers the reverse-mapping tree and the free lists; name_from_device splits
    // those off afterwards.
    switch (code) {
    case 1: return fs == SpaceMap::Filesystem::xfs ? M::ag_headers : M::superblock;
    case 2: return M::journal;
    case 3: return M::free_space_btrees;
    case 4: return M::inode_btrees;
    case 5: return fs == SpaceMap::Filesystem::xfs ? M::inode_chunks : M::inode_table;
    case 6: return M::refcount_btree;
    case 7: return M::cow_staging;
    case 8: return M::defective;
    default: return M::other;
    }
}

SpaceMap::Metadata ext4_sort(uint32_t code)
{
    using M = SpaceMap::Metadata;
    switch (code) {
    case 1: return M::group_descriptors;
    case 2: return M::reserved_descriptors;
    case 3: return M::block_bitmap;
    case 4: return M::inode_bitmap;
    default: return M::other;
    }
}

// Decides whether touching intervals may become one. The owner counts as well, so neighbouring
// extents of two different inodes stay apart.
bool same_owner(const SpaceMap::Interval& a, const SpaceMap::Interval& b)
{
    return a.kind == b.kind && a.sort == b.sort && a.owner == b.owner;
}

// Little- and big-endian fields of on-disk structures.
uint64_t le(const unsigned char* p, unsigned bytes)
{
    // Reads from the last byte down, so the bytes 53 EF give 0xEF53. The caller must have `bytes`
    // readable bytes at `p`, eight at most for the result to hold them.
    uint64_t value = 0;
    for (unsigned i = bytes; i-- > 0;) value = value << 8 | p[i];
    return value;
}

uint64_t be(const unsigned char* p, unsigned bytes)
{
    uint64_t value = 0;
    for (unsigned i = 0; i < bytes; ++i) value = value << 8 | p[i];
    return value;
}

bool power_of_two(uint64_t v)
{
    return v != 0 && (v & (v - 1)) == 0;
}

// Appends block run [block, block + count) to `extents`, joining it to the
// last one when they touch.
void add_blocks(std::vector<SpaceMap::Extent>* extents, uint64_t block, uint64_t count,
                uint64_t block_size)
{
    // Only a run that starts exactly where the last one ended is joined. Runs arriving out of
    // order remain separate until normalised sorts them.
    uint64_t start = block * block_size, length = count * block_size;
    if (!extents->empty() && extents->back().start + extents->back().length == start)
        extents->back().length += length;
    else
        extents->push_back({start, length});
}

// What the ext4 journal inode's mapping needs from the superblock.
struct Ext4Geometry {
    uint64_t block_size;
    uint64_t blocks;
    const SpaceMap::DeviceReader* device;
    size_t blocks_visited = 0; // mapping blocks read, bounded
};

// Bounds the work on a damaged mapping: pointers that lead back to an earlier block would
// otherwise cost reads without end.
constexpr size_t kMaxMappingBlocks = 1 << 16;

bool read_block(Ext4Geometry& g, uint64_t block, std::vector<unsigned char>* buffer)
{
    // Block 0 and blocks past the file system are refused before they are counted. The count lives
    // in the geometry passed by reference, so it runs across the whole recursion and not per
    // branch.
    if (block == 0 || block >= g.blocks || ++g.blocks_visited > kMaxMappingBlocks) return false;
    buffer->resize(g.block_size);
    return (*g.device)(block * g.block_size, buffer->data(), buffer->size());
}

// One node of an extent tree (the inode's own 60 bytes or a tree block) at
// `depth`; leaves add their runs, index blocks recurse.
bool walk_extent_node(Ext4Geometry& g, const unsigned char* node, size_t bytes, int depth,
                      std::vector<SpaceMap::Extent>* out)
{
    constexpr uint64_t kExtentMagic = 0xF30A;
    constexpr uint64_t kMaxDepth = 5;
    // The node header takes 12 bytes and so does each entry, which is where the arithmetic below
    // comes from.
    if (bytes < 12 || le(node, 2) != kExtentMagic) return false;
    uint64_t entries = le(node + 2, 2), capacity = le(node + 4, 2), node_depth = le(node + 6, 2);
    // The capacity must fit the buffer and the entry count the capacity, so the loop never reads
    // past the node. The root is called with depth -1 and may have any depth up to the limit; a
    // child must be exactly one level lower, which guarantees that the recursion ends.
    if (entries > capacity || 12 + capacity * 12 > bytes || node_depth > kMaxDepth ||
        (depth >= 0 && node_depth != uint64_t(depth)))
        return false;
    for (uint64_t i = 0; i < entries; ++i) {
        const unsigned char* entry = node + 12 + i * 12;
        if (node_depth == 0) {
            uint64_t length = le(entry + 4, 2);
            // A length of exactly 32768 is a written extent of full size; only larger values mark
            // an unwritten one. 32769 therefore means one unwritten block, which still occupies
            // its place on the device.
            if (length > 32768) length -= 32768; // unwritten
            uint64_t start = le(entry + 6, 2) << 32 | le(entry + 8, 4);
            // The length is compared with the blocks left after `start`, which cannot wrap because
            // `start` was found to be below the total just before.
            if (length == 0 || start == 0 || start >= g.blocks || length > g.blocks - start) return false;
            add_blocks(out, start, length, g.block_size);
            continue;
        }
        // An index entry keeps its child's low 32 bits at byte 4 and the high 16 at byte 8, unlike
        // a leaf entry, where the high part comes first.
        uint64_t child = le(entry + 8, 2) << 32 | le(entry + 4, 4);
        std::vector<unsigned char> block;
        if (!read_block(g, child, &block)) return false;
        // The tree block belongs to the journal inode as much as the data does, so it is listed as
        // well.
        add_blocks(out, child, 1, g.block_size);
        if (!walk_extent_node(g, block.data(), block.size(), int(node_depth) - 1, out)) return false;
    }
    return true;
}

// One block pointer of the older block map at `level` of indirection; each
// level down holds block_size / 4 pointers. `remaining` counts the logical
// blocks still to map, so a block map never maps more than the file holds.
bool walk_block_map(Ext4Geometry& g, uint64_t block, int level, uint64_t* remaining,
                    std::vector<SpaceMap::Extent>* out)
{
    if (*remaining == 0) return true;
    if (block == 0) { // a hole of the whole subtree
        // A zero pointer at level n stands for (block_size / 4)^n logical blocks. With 4 KiB
        // blocks, a missing double-indirect block skips 1024 * 1024 = 1048576 of them. Nothing is
        // added to `out`, but `remaining` must still go down, or later pointers would be read for
        // blocks beyond the file's end.
        uint64_t span = 1;
        for (int i = 0; i < level; ++i) span *= g.block_size / 4;
        *remaining -= std::min(*remaining, span);
        return true;
    }
    if (block >= g.blocks) return false;
    if (level == 0) {
        add_blocks(out, block, 1, g.block_size);
        --*remaining;
        return true;
    }
    std::vector<unsigned char> pointers;
    if (!read_block(g, block, &pointers)) return false;
    // The pointer block is added to the extents but not taken from `remaining`, which counts only
    // the file's logical blocks.
    add_blocks(out, block, 1, g.block_size);
    for (size_t i = 0; i < g.block_size / 4 && *remaining > 0; ++i)
        if (!walk_block_map(g, le(&pointers[i * 4], 4), level - 1, remaining, out)) return false;
    return true;
}

// Reads the journal inode named by the superblock into `inode` and fills
// in the geometry its mapping needs; false without an internal journal or
// when the superblock or group descriptor does not add up.
bool read_ext4_journal_inode(Ext4Geometry* g, std::vector<unsigned char>* inode)
{
    constexpr uint64_t kCompatHasJournal = 0x4, kIncompat64bit = 0x80, kIncompatMetaBg = 0x10;
    unsigned char sb[1024];
    // The ext4 superblock lies at byte 1024 whatever the block size, so it can be read before the
    // geometry is known.
    if (!(*g->device)(1024, sb, sizeof sb) || le(sb + 56, 2) != kExt4Magic) return false;
    uint64_t log_block = le(sb + 24, 4);
    // Limits the block size to 64 KiB and keeps the shift below within range.
    if (log_block > 6) return false;
    g->block_size = uint64_t(1024) << log_block;
    uint64_t incompat = le(sb + 96, 4);
    // The high half of the block count is meaningful only with the 64-bit feature; without it,
    // those bytes must not be added in.
    g->blocks = le(sb + 4, 4) | ((incompat & kIncompat64bit) ? le(sb + 336, 4) << 32 : 0);
    uint64_t number = le(sb + 224, 4), inodes = le(sb, 4), per_group = le(sb + 40, 4);
    uint64_t inode_size = le(sb + 76, 4) == 0 ? 128 : le(sb + 88, 2); // revision 0: fixed size
    uint64_t desc_size = (incompat & kIncompat64bit) ? le(sb + 254, 2) : 32;
    // These checks come before the divisions below: `per_group` is a divisor, and `number` must be
    // at least 1 for the subtraction. Inode number 0 means there is no internal journal. The
    // minimum of 128 bytes also lets map_inode_blocks read its fixed fields without further tests.
    if (!(le(sb + 92, 4) & kCompatHasJournal) || number == 0 || number > inodes || per_group == 0 ||
        inode_size < 128 || inode_size > g->block_size || !power_of_two(inode_size) || desc_size < 32 ||
        desc_size > g->block_size || !power_of_two(desc_size))
        return false;

    // Inode numbers start at 1. Inode 8 with 8192 inodes per group is in group 0 at index 7, which
    // with 256-byte inodes is byte 1792 of that group's table.
    uint64_t group = (number - 1) / per_group, index = (number - 1) % per_group;
    uint64_t per_block = g->block_size / desc_size;
    // With meta_bg only the first block of descriptors follows the superblock.
    if ((incompat & kIncompatMetaBg) && group >= per_block) return false;
    std::vector<unsigned char> descriptors;
    // The descriptors start in the block after the one holding the superblock. The first data
    // block is 1 with 1 KiB blocks and 0 with larger ones, so the table starts at block 2 or block
    // 1.
    if (!read_block(*g, le(sb + 20, 4) + 1 + group / per_block, &descriptors)) return false;
    const unsigned char* desc = &descriptors[(group % per_block) * desc_size];
    // Only descriptors of 64 bytes or more have a high half for the inode table's address; in a
    // shorter one, byte 40 would belong to the next descriptor.
    uint64_t table = le(desc + 8, 4) | (desc_size >= 64 ? le(desc + 40, 4) << 32 : 0);
    uint64_t offset = index * inode_size;
    if (table == 0 || table >= g->blocks || offset / g->block_size >= g->blocks - table) return false;
    inode->resize(inode_size);
    return (*g->device)(table * g->block_size + offset, inode->data(), inode->size());
}

// The data and mapping blocks of `inode`, extent-mapped or block-mapped.
bool map_inode_blocks(Ext4Geometry& g, const std::vector<unsigned char>& inode,
                      std::vector<SpaceMap::Extent>* extents)
{
    constexpr uint64_t kExtentsFlag = 0x80000;
    const unsigned char* i_block = &inode[40];
    // The 60 bytes that hold fifteen block pointers in the older format hold the root of the
    // extent tree when the flag is set. Depth -1 tells the walk that nothing is known yet about
    // the root's depth.
    if (le(&inode[32], 4) & kExtentsFlag) return walk_extent_node(g, i_block, 60, -1, extents);
    uint64_t size = le(&inode[4], 4) | le(&inode[108], 4) << 32;
    // Rounds up, so a last partly filled block is mapped too.
    uint64_t remaining = (size + g.block_size - 1) / g.block_size;
    if (remaining > g.blocks) return false;
    // Twelve direct pointers, then one single, double and triple indirect.
    for (int slot = 0; slot < 15; ++slot)
        if (!walk_block_map(g, le(i_block + slot * 4, 4), slot < 12 ? 0 : slot - 11, &remaining, extents))
            return false;
    return true;
}

bool sort_by_start(const SpaceMap::Extent& a, const SpaceMap::Extent& b)
{
    return a.start < b.start;
}

// Joins extents that touch or overlap; input in any order.
std::vector<SpaceMap::Extent> normalised(std::vector<SpaceMap::Extent> extents)
{
    // The vector was passed by value, so sorting leaves the caller's list as it was.
    std::sort(extents.begin(), extents.end(), sort_by_start);
    std::vector<SpaceMap::Extent> joined;
    for (const SpaceMap::Extent& e : extents) {
        if (e.length == 0) continue;
        // An extent that starts exactly at the previous end is joined too. The end is the larger
        // of the two, so a contained extent does not shorten the result: [0, 100), [20, 30) and
        // [100, 150) become [0, 150).
        if (!joined.empty() && e.start <= joined.back().start + joined.back().length) {
            uint64_t end = std::max(joined.back().start + joined.back().length, e.start + e.length);
            joined.back().length = end - joined.back().start;
        } else {
            joined.push_back(e);
        }
    }
    return joined;
}

// Owns both the descriptor and the heap integer holding it. A failed open leaves -1 in the
// integer, which must be freed but not closed; users test the value and not the pointer.
struct FdCloser {
    void operator()(int* fd) const
    {
        if (*fd >= 0) close(*fd);
        delete fd;
    }
};
using UniqueFd = std::unique_ptr<int, FdCloser>;

// Checks one reply of `entries` records and keeps those of the data device.
SpaceMap::Status take_reply(const fsmap_head& head, unsigned entries, uint32_t data_device,
                            SpaceMap::Filesystem kind, std::vector<SpaceMap::Record>* records,
                            std::string* error)
{
    // Only with this flag does fmr_device hold a device number that can be compared. Without it,
    // the records are all kept.
    bool by_dev_t = head.fmh_oflags & FMH_OF_DEV_T;
    for (unsigned i = 0; i < entries; ++i) {
        const struct fsmap& r = head.fmh_recs[i];
        // The sum wraps around if the extent passes the end of 64 bits, and is then smaller than
        // its start.
        if (r.fmr_physical + r.fmr_length < r.fmr_physical) {
            set_error(error, "FS_IOC_GETFSMAP returned an extent past the end of the address space");
            return SpaceMap::Status::malformed;
        }
        if (by_dev_t && r.fmr_device != data_device) continue; // an external log or real-time device
        records->push_back(SpaceMap::decode(r, kind));
    }
    // Checked once per reply, after its records were added, so the list can pass the bound by one
    // reply at most.
    if (records->size() > kMaxRecords) {
        set_error(error, "FS_IOC_GETFSMAP returned more records than the map holds");
        return SpaceMap::Status::failed;
    }
    return SpaceMap::Status::ok;
}

// Every record of the data device `data_device`, call after call.
SpaceMap::Status read_records(int fd, uint32_t data_device, SpaceMap::Filesystem kind,
                              std::vector<SpaceMap::Record>* records, std::string* error)
{
    SpaceMap::Status taken = SpaceMap::Status::ok;
    std::string why;
    const getfsmap::End end = getfsmap::each_reply(
        fd, getfsmap::lowest_key(), getfsmap::highest_key(), kRecordsPerCall,
        [&](const fsmap_head& reply, uint32_t entries) {
            // take_reply has already set the error text when it refuses a reply. Its status is
            // kept outside the callback, since the callback can only say whether to go on, and is
            // returned under `stopped`.
            taken = take_reply(reply, entries, data_device, kind, records, error);
            return taken == SpaceMap::Status::ok;
        },
        &why);
    switch (end) {
    case getfsmap::End::call_failed: {
        // errno is copied before the message, because the string assignment might change it.
        const int err = errno;
        set_error(error, why);
        return status_of_errno(err);
    }
    case getfsmap::End::malformed:
        set_error(error, why);
        return SpaceMap::Status::malformed;
    case getfsmap::End::stopped:
        return taken;
    case getfsmap::End::done:
        break;
    }
    // This is reached when replies came but none of their records belonged to the data device, or
    // there were none at all. An empty map is reported as unsupported and not as success.
    if (records->empty()) {
        set_error(error, "FS_IOC_GETFSMAP returned no records for the data device");
        return SpaceMap::Status::unsupported;
    }
    return SpaceMap::Status::ok;
}

} // namespace

const char* SpaceMap::metadata_name(Metadata sort)
{
    // There is no default case, so a compiler can warn when a new kind lacks a name; the return
    // after the switch serves values outside the enumeration.
    switch (sort) {
    case Metadata::none: return "";
    case Metadata::superblock: return "superblock";
    case Metadata::group_descriptors: return "group descriptors";
    case Metadata::reserved_descriptors: return "reserved group descriptors";
    case Metadata::block_bitmap: return "block bitmap";
    case Metadata::inode_bitmap: return "inode bitmap";
    case Metadata::inode_table: return "inode table";
    case Metadata::journal: return "journal";
    case Metadata::ag_headers: return "allocation group headers";
    case Metadata::free_space_btrees: return "free-space B-trees";
    case Metadata::reverse_mapping_btree: return "reverse-mapping B-tree";
    case Metadata::free_list: return "free lists";
    case Metadata::inode_btrees: return "inode B-trees";
    case Metadata::inode_chunks: return "inode chunks";
    case Metadata::refcount_btree: return "reference-count B-tree";
    case Metadata::cow_staging: return "copy-on-write staging";
    case Metadata::metadata_chunks: return "metadata chunks";
    case Metadata::system_chunks: return "system chunks";
    case Metadata::defective: return "defective blocks";
    case Metadata::other: return "metadata";
    }
    return "metadata";
}

SpaceMap::Record SpaceMap::decode(const struct fsmap& raw, Filesystem fs)
{
    Record r{raw.fmr_physical, raw.fmr_length, Kind::used, Metadata::none, 0};
    // Without the special-owner flag, fmr_owner is an inode number, so this test has to come
    // before comparisons with the special codes.
    if (!(raw.fmr_flags & FMR_OF_SPECIAL_OWNER)) {
        r.kind = Kind::inode;
        r.owner = raw.fmr_owner;
        return r;
    }
    if (raw.fmr_owner == FMR_OWN_FREE) {
        r.kind = Kind::free;
        return r;
    }
    // An unknown owner stays `used` with no sort. Those are the intervals name_used can later give
    // a name from the on-disk structures.
    if (raw.fmr_owner == FMR_OWN_UNKNOWN) return r;
    r.kind = Kind::metadata;
    uint32_t type = FMR_OWNER_TYPE(raw.fmr_owner), code = FMR_OWNER_CODE(raw.fmr_owner);
    // The shared codes are interpreted only for XFS and ext4. Another file system using the same
    // type gets the general metadata label, as its codes may mean something else.
    if (type == kOwnerTypeShared && fs != Filesystem::other)
        r.sort = shared_sort(code, fs);
    else if (type == kOwnerTypeExt4 && fs == Filesystem::ext4)
        r.sort = ext4_sort(code);
    else
        r.sort = Metadata::other;
    return r;
}

void SpaceMap::clear()
{
    intervals_.clear();
    filesystem_ = Filesystem::other;
    block_size_ = 0;
    journal_named_ = false;
}

void SpaceMap::assign(std::vector<Record> records, Filesystem fs, uint64_t block_size)
{
    clear();
    filesystem_ = fs;
    block_size_ = block_size;
    auto by_start = [](const Record& a, const Record& b) { return a.start < b.start; };
    // The kernel answers in order; records from elsewhere may not be.
    if (!std::is_sorted(records.begin(), records.end(), by_start))
        std::stable_sort(records.begin(), records.end(), by_start);
    uint64_t covered = 0; // everything below is in intervals_
    for (const Record& r : records) {
        uint64_t end = r.start + r.length;
        // Empty records, records that wrap and those wholly inside what is covered add nothing.
        // Where records overlap, the earlier one keeps the shared part: [0, 10), [5, 20) and [30,
        // 40) give [0, 10), [10, 20), a filler [20, 30) and [30, 40).
        if (r.length == 0 || end < r.start || end <= covered) continue;
        uint64_t start = std::max(r.start, covered);
        // A gap is listed as used by an unknown owner, not as free, so space nobody described is
        // never reported as available. This also makes the intervals touch from byte 0 on, which
        // find relies on.
        if (start > covered) intervals_.push_back({covered, start - covered, Kind::used, Metadata::none, 0});
        intervals_.push_back({start, end - start, r.kind, r.sort, r.owner});
        covered = end;
    }
    join_neighbours();
}

void SpaceMap::join_neighbours()
{
    // In place: the joined list is never longer than what it is made from.
    size_t kept = 0;
    for (size_t at = 0; at < intervals_.size(); ++at) {
        // Taken by value because the slot written below may be this very element, or one before
        // it.
        const Interval i = intervals_[at];
        if (kept > 0 && same_owner(intervals_[kept - 1], i) && intervals_[kept - 1].end() == i.start)
            intervals_[kept - 1].length += i.length;
        else
            intervals_[kept++] = i;
    }
    // Cuts off the leftovers behind the joined part. The journal flag is then derived afresh from
    // the result, so it stays right after assign and relabel alike.
    intervals_.resize(kept);
    journal_named_ = std::any_of(intervals_.begin(), intervals_.end(),
                                 [](const Interval& i) { return i.sort == Metadata::journal; });
}

// Affects only intervals in use without a known owner. Where the kernel already named the blocks,
// or gave them to an inode, the call changes nothing.
void SpaceMap::name_used(const std::vector<Extent>& extents, Metadata sort)
{
    relabel(extents, Kind::used, Metadata::none, sort);
}

void SpaceMap::name_within(const std::vector<Extent>& extents, Metadata within, Metadata sort)
{
    relabel(extents, Kind::metadata, within, sort);
}

void SpaceMap::relabel(const std::vector<Extent>& extents, Kind kind, Metadata within, Metadata sort)
{
    // Sorted and disjoint extents let one pass over the intervals do the work, with `next` moving
    // only forward.
    std::vector<Extent> named = normalised(extents);
    auto eligible = [kind, within](const Interval& i) { return i.kind == kind && i.sort == within; };
    // Leaves early when nothing can change, which spares rebuilding the whole list.
    if (named.empty() || std::none_of(intervals_.begin(), intervals_.end(), eligible)) return;
    std::vector<Interval> split;
    split.reserve(intervals_.size() + 2 * named.size());
    size_t next = 0; // first extent that may still reach the current interval
    for (const Interval& i : intervals_) {
        while (next < named.size() && named[next].start + named[next].length <= i.start) ++next;
        if (!eligible(i)) {
            split.push_back(i);
            continue;
        }
        uint64_t at = i.start;
        // Starts at `next` but does not advance it, since an extent may run on into the following
        // interval. With used [0, 100) and extents [20, 30) and [90, 120), the pieces are used [0,
        // 20), named [20, 30), used [30, 90) and named [90, 100); the rest of the second extent is
        // left for the next interval.
        for (size_t e = next; e < named.size() && named[e].start < i.end(); ++e) {
            uint64_t lower = std::max(at, named[e].start);
            uint64_t upper = std::min(i.end(), named[e].start + named[e].length);
            if (lower > at) split.push_back({at, lower - at, kind, within, 0});
            split.push_back({lower, upper - lower, Kind::metadata, sort, 0});
            at = upper;
        }
        if (at < i.end()) split.push_back({at, i.end() - at, kind, within, 0});
    }
    intervals_.swap(split);
    // Needed after splitting: a renamed piece may now equal its neighbour, and the journal flag
    // has to follow the new names.
    join_neighbours();
}

const SpaceMap::Interval* SpaceMap::find(uint64_t offset) const
{
    // Finds the first interval starting after `offset`; the one before it is the only candidate.
    // If there is none, the map is empty. The pointer returned stays valid only until the
    // intervals change.
    auto it = std::upper_bound(intervals_.begin(), intervals_.end(), offset,
                               [](uint64_t o, const Interval& i) { return o < i.start; });
    if (it == intervals_.begin()) return nullptr;
    --it;
    return offset < it->end() ? &*it : nullptr;
}

std::vector<SpaceMap::Extent> SpaceMap::ext4_journal(const DeviceReader& device)
{
    Ext4Geometry g{0, 0, &device};
    std::vector<unsigned char> inode;
    std::vector<Extent> extents;
    // A failure in either step gives an empty list, even if some extents were already collected,
    // so a journal is named whole or not at all.
    if (!read_ext4_journal_inode(&g, &inode) || !map_inode_blocks(g, inode, &extents)) return {};
    return normalised(extents);
}

// What reading an allocation group's own space needs of the superblock.
struct SpaceMap::XfsGroups {
    const DeviceReader& device;
    uint64_t block_size, ag_blocks, sector_size;

    // Block numbers inside a group count from its start, and one outside the group is refused
    // before the device is read. Block 5 of group 2, with 1000 blocks per group of 4 KiB each, is
    // block 2005, at byte 8212480.
    bool read_block(uint64_t ag, uint64_t agbno, std::vector<unsigned char>* buffer) const
    {
        buffer->resize(block_size);
        return agbno < ag_blocks && device((ag * ag_blocks + agbno) * block_size, buffer->data(), block_size);
    }
    Extent block(uint64_t ag, uint64_t agbno) const { return {(ag * ag_blocks + agbno) * block_size, block_size}; }
};

// The blocks of group `ag`'s reverse-mapping B-tree, walked from the root
// its free-space header names, and those on its free list. A structure
// that does not add up is left out: the blocks keep the name the kernel
// gave them.
void SpaceMap::read_group_space(const XfsGroups& g, uint64_t ag, XfsLayout* layout)
{
    std::vector<unsigned char> agf(g.sector_size), agfl(g.sector_size);
    const uint64_t group = ag * g.ag_blocks * g.block_size;
    // The free-space header is in the group's second sector and the free list in its fourth. If
    // either cannot be read, the group adds nothing to the layout.
    if (!g.device(group + g.sector_size, agf.data(), agf.size()) || be(agf.data(), 4) != kXfsAgfMagic ||
        !g.device(group + 3 * g.sector_size, agfl.data(), agfl.size()))
        return;
    // The free list: a ring of block numbers after the list's header (v5)
    // or from its first byte (v4).
    const size_t list_at = be(agfl.data(), 4) == kXfsAgflMagic ? kXfsAgflHeaderBytes : 0;
    // A 512-byte sector holds (512 - 36) / 4 = 119 entries with the header and 128 without.
    const uint64_t slots = (g.sector_size - list_at) / 4, first = be(agf.data() + 40, 4), count = be(agf.data() + 48, 4);
    // With `count` no larger than the ring, no slot is visited twice. Starting at slot 117 of 119,
    // four entries are read from slots 117, 118, 0 and 1.
    if (first < slots && count <= slots)
        for (uint64_t n = 0; n < count; ++n) {
            uint64_t agbno = be(agfl.data() + list_at + 4 * ((first + n) % slots), 4);
            if (agbno < g.ag_blocks) layout->free_lists.push_back(g.block(ag, agbno));
        }
    // The free list found above is kept even when there is no reverse-mapping tree, which a zero
    // root or level count indicates.
    const uint64_t root = be(agf.data() + 24, 4), levels = be(agf.data() + 36, 4);
    if (root == 0 || levels == 0 || levels > kXfsMaxBtreeLevels) return;
    // Level by level from the root; a node holds pairs of low and high keys,
    // then the child pointers, each part sized for the most a block holds.
    const uint64_t node_slots = (g.block_size - kXfsBtreeHeaderBytes) / (2 * kXfsRmapKeyBytes + 4);
    std::vector<uint64_t> level = {root};
    std::vector<Extent> blocks;
    std::vector<unsigned char> buffer;
    // `depth` runs from levels - 1 at the root to 0 at the leaves and must match the level stored
    // in every block, so a pointer to the wrong level is noticed.
    for (uint64_t depth = levels; depth-- > 0 && !level.empty();) {
        std::vector<uint64_t> below;
        for (uint64_t agbno : level) {
            // The size test stops a tree that names more blocks than the group has, as repeated
            // pointers would. Each return here drops the blocks gathered so far, because they
            // reach the layout only after the last level.
            if (!g.read_block(ag, agbno, &buffer) || be(buffer.data(), 4) != kXfsRmapMagic ||
                be(buffer.data() + 4, 2) != depth || blocks.size() > g.ag_blocks)
                return;
            blocks.push_back(g.block(ag, agbno));
            const uint64_t records = be(buffer.data() + 6, 2);
            if (depth == 0) continue;
            // Keeps the pointer reads below within the block, since the count comes from the
            // device.
            if (records > node_slots) return;
            const size_t pointers = kXfsBtreeHeaderBytes + node_slots * 2 * kXfsRmapKeyBytes;
            for (uint64_t r = 0; r < records; ++r) below.push_back(be(buffer.data() + pointers + 4 * r, 4));
        }
        level.swap(below);
    }
    layout->reverse_mapping.insert(layout->reverse_mapping.end(), blocks.begin(), blocks.end());
}

SpaceMap::XfsLayout SpaceMap::xfs_layout(const DeviceReader& device)
{
    unsigned char sb[512];
    if (!device(0, sb, sizeof sb) || be(sb, 4) != kXfsMagic) return {};
    uint64_t block_size = be(sb + 4, 4), blocks = be(sb + 8, 8), log_start = be(sb + 48, 8);
    uint64_t ag_blocks = be(sb + 84, 4), ag_count = be(sb + 88, 4), log_blocks = be(sb + 96, 4);
    uint64_t sector_size = be(sb + 102, 2), ag_block_log = sb[124];
    // Settles what the later arithmetic relies on: a usable block size, groups that together span
    // the file system with only the last one allowed to be short, and a shift wide enough for
    // every block number in a group.
    if (!power_of_two(block_size) || block_size < 512 || block_size > 65536 || ag_blocks == 0 ||
        ag_count == 0 || ag_count > blocks || !power_of_two(sector_size) || sector_size > block_size ||
        ag_block_log > 31 || (uint64_t(1) << ag_block_log) < ag_blocks ||
        (ag_count - 1) * ag_blocks >= blocks || blocks > ag_count * ag_blocks)
        return {};
    XfsLayout layout;
    // Superblock, free-space header, inode header and free list: one sector
    // each at the start of every group, in whole blocks on the map.
    uint64_t header = (4 * sector_size + block_size - 1) / block_size * block_size;
    const XfsGroups groups{device, block_size, ag_blocks, sector_size};
    for (uint64_t ag = 0; ag < ag_count; ++ag) {
        layout.ag_headers.push_back({ag * ag_blocks * block_size, header});
        read_group_space(groups, ag, &layout);
    }
    // A start of 0 means the log is on another device, so there is nothing to name here.
    if (log_start != 0) {
        // The address packs the group number above `ag_block_log` bits of block number, which
        // leaves holes when a group is no power of two in size. With 10 bits and 1000 blocks per
        // group, 2053 is group 2, block 5, and thus block 2005 of the device, not 2053.
        uint64_t ag = log_start >> ag_block_log, in_ag = log_start & ((uint64_t(1) << ag_block_log) - 1);
        uint64_t first = ag * ag_blocks + in_ag;
        if (ag < ag_count && in_ag < ag_blocks && log_blocks <= blocks && first <= blocks - log_blocks)
            layout.log.push_back({first * block_size, log_blocks * block_size});
    }
    return layout;
}

SpaceMap::FreeSpace SpaceMap::free_space_of(const std::vector<Interval>& intervals, uint64_t block_size)
{
    FreeSpace report;
    report.block_size = block_size;
    // Without a block size, lengths cannot be turned into blocks, and the division below would be
    // by zero; the report stays empty.
    if (block_size == 0) return report;
    for (const Interval& i : intervals) {
        if (!is_free(i.kind)) continue;
        uint64_t blocks = i.length / block_size;
        report.free_bytes += i.length;
        report.free_extents += 1;
        report.largest_extent = std::max(report.largest_extent, i.length);
        // The first free extent sets the minimum; comparing it with the initial value would not
        // give a real extent's length.
        report.smallest_extent = report.free_extents == 1 ? i.length : std::min(report.smallest_extent, i.length);
        for (int t = 0; t < 3; ++t)
            if (i.length >= FreeSpace::kThresholds[t]) report.bytes_in_extents_of_at_least[t] += i.length;
        if (blocks == 0) continue; // a partial block fits no bucket
        // The bucket is the base-2 logarithm rounded down, so bucket n holds extents of 2^n up to
        // 2^(n+1) - 1 blocks: 5 blocks go to bucket 2, with 4 to 7. The builtin is undefined for
        // 0, which the line before has excluded.
        size_t bucket = 63 - size_t(__builtin_clzll(blocks));
        if (report.buckets.size() <= bucket) report.buckets.resize(bucket + 1);
        report.buckets[bucket].extents += 1;
        report.buckets[bucket].blocks += blocks;
    }
    return report;
}

SpaceMap::FreeSpace SpaceMap::free_space() const
{
    return free_space_of(intervals_, block_size_);
}

// Refines an already assigned map with names read from the raw device. False means the device
// could not be found or opened, and the intervals are then untouched.
bool SpaceMap::name_from_device(const std::string& path)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    mount_table::Table table;
    std::string error;
    mount_table::read(mount_table::kOwnMountinfo, &table, &error);
    const mount_table::Mount* mount = mount_table::find_by_device(table, st.st_dev);
    if (mount == nullptr || mount->source.empty()) return false;
    const std::string& source = mount->source;
    UniqueFd fd(new int(open(source.c_str(), O_RDONLY | O_CLOEXEC)));
    struct stat dev_st;
    // The source must be the very device the file system lives on.
    if (*fd < 0 || fstat(*fd, &dev_st) != 0 || !S_ISBLK(dev_st.st_mode) || dev_st.st_rdev != st.st_dev)
        return false;
    // The reader copies the plain number and does not own the descriptor, so it must not be used
    // after `fd` goes out of scope at the end of this function.
    int raw = *fd;
    // Succeeds only when the full length has been read: short reads continue where they stopped,
    // interrupted ones are repeated, and an end of device or an error gives false. The parsers
    // above can therefore use their whole buffer after a true result.
    DeviceReader device = [raw](uint64_t offset, void* buffer, size_t length) {
        auto* out = static_cast<char*>(buffer);
        while (length > 0) {
            ssize_t n = pread(raw, out, length, off_t(offset));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            out += n;
            offset += uint64_t(n);
            length -= size_t(n);
        }
        return true;
    };
    if (filesystem_ == Filesystem::ext4) {
        name_used(ext4_journal(device), Metadata::journal);
    } else if (filesystem_ == Filesystem::xfs) {
        // The order matters, since each call sees the labels left by the one before. A block named
        // as reverse-mapping tree is no longer among the free-space B-trees, so the free-list call
        // cannot rename it.
        XfsLayout layout = xfs_layout(device);
        name_used(layout.log, Metadata::journal);
        name_used(layout.ag_headers, Metadata::ag_headers);
        name_within(layout.reverse_mapping, Metadata::free_space_btrees, Metadata::reverse_mapping_btree);
        name_within(layout.free_lists, Metadata::free_space_btrees, Metadata::free_list);
    }
    return true;
}

SpaceMap::Status SpaceMap::read(const std::string& path, std::string* error)
{
    // Clearing first means that a failure leaves an empty map and not the one of an earlier path.
    clear();
    UniqueFd fd(new int(open(path.c_str(), O_RDONLY | O_CLOEXEC)));
    struct stat st;
    struct statfs fs;
    if (*fd < 0 || fstat(*fd, &st) != 0 || fstatfs(*fd, &fs) != 0) {
        set_error(error, path + ": " + std::strerror(errno));
        return Status::failed;
    }
    // btrfs is read through its own trees instead of FS_IOC_GETFSMAP, and read_btrfs assigns the
    // finished map itself, so none of the steps below apply.
    if (uint64_t(fs.f_type) == kBtrfsMagic)
        return read_btrfs(*fd, fs.f_frsize ? uint64_t(fs.f_frsize) : uint64_t(fs.f_bsize), error);
    Filesystem kind = uint64_t(fs.f_type) == kExt4Magic ? Filesystem::ext4
                      : uint64_t(fs.f_type) == kXfsMagic ? Filesystem::xfs
                                                         : Filesystem::other;
    std::vector<Record> records;
    // The records are gathered in a local list and assigned only on success, so a failure halfway
    // leaves no partial map.
    Status status = read_records(*fd, kernel_dev(st.st_dev), kind, &records, error);
    if (status != Status::ok) return status;
    assign(std::move(records), kind, fs.f_frsize ? uint64_t(fs.f_frsize) : uint64_t(fs.f_bsize));
    // The result is ignored on purpose: the map is complete without it, and a caller unable to
    // open the device merely sees the kernel's broader names.
    name_from_device(path);
    return Status::ok;
}
