// SPDX-License-Identifier: GPL-2.0-or-later
// The whole device as the file system itself describes it: free space, the
// file system's own metadata by sort, space used by an owner the file system
// does not name, and, where it keeps reverse mappings, the owning inode. Read
// through FS_IOC_GETFSMAP, or on btrfs from its chunk, device and extent
// trees; also the fragmentation of the free space.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct fsmap;

class SpaceMap {
public:
    enum class Kind : uint8_t {
        free,     // the file system says so
        metadata, // the file system's own structures; `sort` says which
        used,     // in use, owner not named (files, or blocks not reported)
        inode,    // in use by the inode in `owner`
        unallocated, // free, and in no chunk yet (btrfs): room for new chunks
    };

    // Free for new data, whether or not the file system has set it aside.
    static bool is_free(Kind kind) { return kind == Kind::free || kind == Kind::unallocated; }

    enum class Metadata : uint8_t {
        none,
        superblock,
        group_descriptors,
        reserved_descriptors,
        block_bitmap,
        inode_bitmap,
        inode_table,
        journal,
        ag_headers,
        free_space_btrees,
        reverse_mapping_btree,
        free_list,
        inode_btrees,
        inode_chunks,
        refcount_btree,
        cow_staging,
        metadata_chunks, // btrfs chunks of tree blocks, used or not
        system_chunks,   // btrfs chunks of the chunk tree
        defective,
        other,
    };

    // Bytes from the start of the data device; intervals touch and never
    // overlap, neighbours differ in kind, sort or owner.
    struct Interval {
        uint64_t start;
        uint64_t length;
        Kind kind;
        Metadata sort;  // none unless kind is metadata
        uint64_t owner; // inode number for Kind::inode, else 0
        uint64_t end() const { return start + length; }
    };

    // Which file system answered: the special owner codes differ in meaning.
    enum class Filesystem : uint8_t { ext4, xfs, btrfs, other };

    enum class Status : uint8_t {
        ok,
        unsupported,   // the file system has no space map (tmpfs, ...)
        not_permitted, // the map exists but this process may not ask for it
        failed,        // the path or a call failed otherwise
        malformed,     // the kernel's reply broke its own rules
    };

    // Free-space fragmentation (unallocated space counted free), free extents grouped by size as powers of
    // two of the block size: bucket k holds extents of 2^k to 2^(k+1) - 1
    // blocks.
    struct FreeSpace {
        struct Bucket {
            uint64_t extents = 0;
            uint64_t blocks = 0;
        };
        uint64_t block_size = 0;
        uint64_t free_bytes = 0;
        uint64_t free_extents = 0;
        uint64_t smallest_extent = 0; // bytes
        uint64_t largest_extent = 0;  // bytes
        std::vector<Bucket> buckets;  // up to the largest extent's bucket
        // Free bytes in extents of at least 1 MiB, 16 MiB and 128 MiB.
        static constexpr uint64_t kThresholds[3] = {uint64_t(1) << 20, uint64_t(16) << 20,
                                                     uint64_t(128) << 20};
        uint64_t bytes_in_extents_of_at_least[3] = {0, 0, 0};
    };

    // One record of the kernel's reply, reduced to what the map keeps.
    struct Record {
        uint64_t start;
        uint64_t length;
        Kind kind;
        Metadata sort;
        uint64_t owner;
    };

    // Copies `length` bytes at `offset` of the device into `buffer`; false
    // when it cannot.
    using DeviceReader = std::function<bool(uint64_t offset, void* buffer, size_t length)>;

    // Byte extents, for the file system's own description of its journal.
    struct Extent {
        uint64_t start;
        uint64_t length;
    };

    // Reads the map of the file system that holds `path`. On anything but
    // Status::ok the map is left empty; `error` gets the reason when given.
    Status read(const std::string& path, std::string* error = nullptr);

    bool available() const { return !intervals_.empty(); }
    const std::vector<Interval>& intervals() const { return intervals_; }
    Filesystem filesystem() const { return filesystem_; }
    uint64_t block_size() const { return block_size_; }
    // The size of the data device the map spans: the end of its last interval.
    uint64_t device_bytes() const { return intervals_.empty() ? 0 : intervals_.back().end(); }
    // Whether the journal's place came from the file system's own records.
    bool journal_named() const { return journal_named_; }
    // The interval holding byte `offset`, or nullptr past the end.
    const Interval* find(uint64_t offset) const;
    FreeSpace free_space() const;

    // Text for a sort of metadata, as a user reads it ("inode table").
    static const char* metadata_name(Metadata sort);

    // The pure steps of read(), public for tests and for callers with
    // records of their own.
    // The meaning of one kernel record on `fs`.
    static Record decode(const struct fsmap& raw, Filesystem fs);
    // Sorts `records`, clips overlaps (the first owner keeps a shared
    // block), fills gaps with Kind::used and joins equal neighbours.
    void assign(std::vector<Record> records, Filesystem fs, uint64_t block_size);
    // Relabels the Kind::used parts of `extents` as `sort`; free space and
    // named owners keep what the file system said.
    void name_used(const std::vector<Extent>& extents, Metadata sort);
    // Relabels the parts of `extents` that are metadata of sort `within` as
    // `sort`, where the file system names several structures as one.
    void name_within(const std::vector<Extent>& extents, Metadata within, Metadata sort);
    // The journal's extents as the ext4 superblock and journal inode
    // describe them (their mapping blocks included); empty without an
    // internal journal or when a structure does not add up.
    static std::vector<Extent> ext4_journal(const DeviceReader& device);
    // The XFS internal log and each allocation group's header sectors, and
    // what the groups' own space (which the kernel names as one owner)
    // holds besides the free-space B-trees: the reverse-mapping B-tree's
    // blocks and the free lists' blocks.
    struct XfsLayout {
        std::vector<Extent> log;
        std::vector<Extent> ag_headers;
        std::vector<Extent> reverse_mapping;
        std::vector<Extent> free_lists;
    };
    static XfsLayout xfs_layout(const DeviceReader& device);
    static FreeSpace free_space_of(const std::vector<Interval>& intervals, uint64_t block_size);

private:
    struct XfsGroups;
    static void read_group_space(const XfsGroups& groups, uint64_t ag, XfsLayout* layout);
    void relabel(const std::vector<Extent>& extents, Kind kind, Metadata within, Metadata sort);
    void clear();
    void join_neighbours();
    bool name_from_device(const std::string& path);
    // The map btrfs keeps in its trees, read through tree searches of `fd`.
    Status read_btrfs(int fd, uint64_t block_size, std::string* error);

    std::vector<Interval> intervals_;
    Filesystem filesystem_ = Filesystem::other;
    uint64_t block_size_ = 0;
    bool journal_named_ = false;
};
