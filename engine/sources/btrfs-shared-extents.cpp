// SPDX-License-Identifier: GPL-2.0-or-later
#include "sources/btrfs-shared-extents.h"

#include "kernel/btrfs-tree-search.h"
#include "kernel/btrfs-items.h"
#include "scan/in-parallel.h"

#include <endian.h>
#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cerrno>
#include <cstring>
#include <functional>

namespace btrfs_shared {

namespace {

using btrfs_items::Key;

// No item is larger than a leaf (64 KiB at most); the search's reply space
// is sized from it.
constexpr size_t kLargestItemBytes = size_t(64) << 10;
constexpr size_t kExtentItemBytes = 24;        // refs, generation, flags
constexpr size_t kDataRefBytes = 28;           // root, objectid, offset, count
constexpr size_t kDataRefCountAt = 24;
constexpr size_t kRootLastSnapshotAt = 200;    // in a ROOT_ITEM, after the inode item and five fields
// The kernel fills and copies back the whole list on every call: small, it
// holds the owners of all but much-shared extents, which are asked again.
constexpr size_t kOwnerListBytes = size_t(4) << 10;
constexpr size_t kLargestOwnerListBytes = size_t(16) << 20;

using btrfs_items::read32;
using btrfs_items::read64;

// Takes one item with the generation of the leaf that holds it.
using Visit = std::function<bool(const Key& key, uint64_t leaf_generation, const unsigned char* item, size_t size)>;

// Hands every item of tree `tree_id` with a key in [first, last] to `visit`.
int search(int fd, uint64_t tree_id, Key first, const Key& last, const Visit& visit, std::string* error)
{
    btrfs_search::SearchBuffer buffer;
    return btrfs_search::search_leaf_items(
        fd, buffer, tree_id, first, last, kLargestItemBytes,
        [&visit](const Key& key, uint64_t generation, const unsigned char* item, size_t size, std::string* why) {
            if (visit(key, generation, item, size))
                return true;
            *why = "tree search reply: malformed item of " + std::to_string(key.objectid);
            return false;
        },
        error);
}

// What the root tree says of one subvolume, as far as sharing goes.
struct Subvolume {
    uint64_t id = 0;
    uint64_t created = 0; // transaction it was made in (a snapshot: taken in)
    std::array<unsigned char, BTRFS_UUID_SIZE> uuid{}, parent{};
    bool has_parent() const { return std::any_of(parent.begin(), parent.end(), [](unsigned char c) { return c; }); }
};

// Every live subvolume (not being deleted) whose root item tells its
// relations; false when one does not, or the tree cannot be read.
bool read_subvolumes(int fd, std::vector<Subvolume>* subvolumes, std::string* error)
{
    bool complete = true;
    int rc = search(fd, BTRFS_ROOT_TREE_OBJECTID, {BTRFS_FS_TREE_OBJECTID, BTRFS_ROOT_ITEM_KEY, 0},
                    {BTRFS_LAST_FREE_OBJECTID, BTRFS_ROOT_ITEM_KEY, UINT64_MAX},
                    [&](const Key& key, uint64_t, const unsigned char* item, size_t size) {
                        if (key.type != BTRFS_ROOT_ITEM_KEY ||
                            (key.objectid != BTRFS_FS_TREE_OBJECTID && key.objectid < BTRFS_FIRST_FREE_OBJECTID))
                            return true;
                        if (size < offsetof(btrfs_root_item, otransid) + 8) {
                            complete = false;
                            return true;
                        }
                        if (read32(item + offsetof(btrfs_root_item, refs)) == 0)
                            return true; // being deleted
                        Subvolume s;
                        s.id = key.objectid;
                        s.created = read64(item + offsetof(btrfs_root_item, otransid));
                        std::memcpy(s.uuid.data(), item + offsetof(btrfs_root_item, uuid), BTRFS_UUID_SIZE);
                        std::memcpy(s.parent.data(), item + offsetof(btrfs_root_item, parent_uuid), BTRFS_UUID_SIZE);
                        subvolumes->push_back(s);
                        return true;
                    },
                    error);
    return rc == 0 && complete;
}

// For each subvolume that shares blocks with `own` through snapshots, the
// last transaction whose blocks both may still hold: the earliest
// snapshot on the way from one to the other through their common
// ancestor. False when a subvolume's parent is gone, so that what it
// shares cannot be told this way.
bool related_subvolumes(const std::vector<Subvolume>& all, uint64_t own,
                        std::vector<std::pair<uint64_t, uint64_t>>* related)
{
    auto find = [&all](auto pred) {
        auto it = std::find_if(all.begin(), all.end(), pred);
        return it == all.end() ? nullptr : &*it;
    };
    auto parent_of = [&](const Subvolume* s) {
        return s->has_parent() ? find([s](const Subvolume& p) { return p.uuid == s->parent; }) : nullptr;
    };
    for (const Subvolume& s : all)
        if (s.has_parent() && parent_of(&s) == nullptr)
            return false;
    // The ancestors of `own`, each with the earliest snapshot on the way up.
    std::vector<std::pair<const Subvolume*, uint64_t>> up;
    uint64_t earliest = UINT64_MAX;
    for (const Subvolume* s = find([own](const Subvolume& v) { return v.id == own; }); s != nullptr; s = parent_of(s)) {
        up.push_back({s, earliest});
        earliest = std::min(earliest, s->created);
        if (up.size() > all.size())
            return false; // a cycle: the tree does not hold together
    }
    if (up.empty())
        return false;
    for (const Subvolume& other : all) {
        if (other.id == own)
            continue;
        uint64_t mine = UINT64_MAX;
        size_t steps = 0;
        for (const Subvolume* s = &other; s != nullptr && steps <= all.size(); s = parent_of(s), ++steps) {
            auto common = std::find_if(up.begin(), up.end(), [s](const auto& a) { return a.first == s; });
            if (common != up.end()) {
                related->push_back({other.id, std::min(mine, common->second)});
                break;
            }
            mine = std::min(mine, s->created);
        }
    }
    return true;
}

uint64_t subvolume_of(int fd)
{
    btrfs_ioctl_ino_lookup_args args;
    std::memset(&args, 0, sizeof args);
    args.objectid = BTRFS_FIRST_FREE_OBJECTID;
    return ioctl(fd, BTRFS_IOC_INO_LOOKUP, &args) == 0 ? args.treeid : 0;
}

// The generation of the subvolume's last snapshot (0: never snapshotted).
bool last_snapshot(int fd, uint64_t* generation, std::string* error)
{
    const uint64_t id = subvolume_of(fd);
    if (id == 0) {
        *error = std::string("subvolume lookup: ") + strerror(errno);
        return false;
    }
    bool found = false;
    int rc = search(fd, BTRFS_ROOT_TREE_OBJECTID, {id, BTRFS_ROOT_ITEM_KEY, 0}, {id, BTRFS_ROOT_ITEM_KEY, UINT64_MAX},
                    [&](const Key&, uint64_t, const unsigned char* item, size_t size) {
                        if (size < kRootLastSnapshotAt + 8)
                            return false;
                        if (!found)
                            *generation = read64(item + kRootLastSnapshotAt);
                        found = true;
                        return true;
                    },
                    error);
    if (rc == 0 && !found)
        *error = "no root item for subvolume " + std::to_string(id);
    return rc == 0 && found;
}

// Whether the data extent at `disk_bytenr` is reached from any tree but the
// subvolume `own_root`: through a leaf shared with a snapshot, say.
bool reached_from_another_root(int fd, uint64_t disk_bytenr, uint64_t own_root, std::vector<uint64_t>& buffer)
{
    for (size_t bytes = kOwnerListBytes;; bytes *= 4) {
        if (buffer.size() < bytes / sizeof(uint64_t))
            buffer.resize(bytes / sizeof(uint64_t));
        btrfs_ioctl_logical_ino_args args;
        std::memset(&args, 0, sizeof args);
        args.logical = disk_bytenr;
        args.size = bytes;
        args.flags = BTRFS_LOGICAL_INO_ARGS_IGNORE_OFFSET;
        args.inodes = reinterpret_cast<uintptr_t>(buffer.data());
        if (ioctl(fd, BTRFS_IOC_LOGICAL_INO_V2, &args) != 0)
            return false; // no owner found: nothing to share with
        const auto* owners = reinterpret_cast<const btrfs_data_container*>(buffer.data());
        const uint32_t values = std::min<uint32_t>(owners->elem_cnt, uint32_t((bytes - sizeof *owners) / 8));
        for (uint32_t i = 0; i + 2 < values; i += 3) {
            if (owners->val[i + 2] != own_root)
                return true;
        }
        if (owners->elem_missed == 0)
            return false;
        if (bytes >= kLargestOwnerListBytes)
            return true; // more owners than any list holds: not this file's alone
    }
}

} // namespace

int inline_data_references(const unsigned char* item, size_t size)
{
    if (size < kExtentItemBytes)
        return -1;
    const uint64_t flags = read64(item + 16);
    if (!(flags & BTRFS_EXTENT_FLAG_DATA))
        return 0;
    int references = 0;
    for (size_t at = kExtentItemBytes; at < size;) {
        const uint8_t type = item[at];
        size_t length;
        uint32_t count = 0;
        switch (type) {
        case BTRFS_EXTENT_DATA_REF_KEY:
            length = 1 + kDataRefBytes;
            if (size - at >= length)
                count = read32(item + at + 1 + kDataRefCountAt);
            break;
        case BTRFS_SHARED_DATA_REF_KEY:
            length = 1 + 8 + 4;
            if (size - at >= length)
                count = read32(item + at + 1 + 8);
            break;
#ifdef BTRFS_EXTENT_OWNER_REF_KEY
        case BTRFS_EXTENT_OWNER_REF_KEY:
            length = 1 + 8; // who is charged for it (simple quotas): no reference
            break;
#endif
        default:
            return -1;
        }
        if (size - at < length)
            return -1;
        references += count > 0 ? 1 : 0;
        at += length;
    }
    return references;
}

bool SharedExtents::read(int fd, const std::vector<Reference>& references, unsigned threads, std::string* error)
{
    extents_.clear();
    for (const Reference& r : references)
        extents_.push_back(r.disk_bytenr);
    std::sort(extents_.begin(), extents_.end());
    extents_.erase(std::unique(extents_.begin(), extents_.end()), extents_.end());
    refs_.assign(extents_.size(), 0);
    shared_.assign(extents_.size(), 0);
    if (extents_.empty())
        return true;

    auto index_of = [this](uint64_t bytenr) -> ptrdiff_t {
        auto it = std::lower_bound(extents_.begin(), extents_.end(), bytenr);
        return it != extents_.end() && *it == bytenr ? it - extents_.begin() : -1;
    };
    // The extent item and the references kept as items of their own follow
    // one another under the extent's address.
    int rc = search(fd, BTRFS_EXTENT_TREE_OBJECTID, {extents_.front(), BTRFS_EXTENT_ITEM_KEY, 0},
                    {extents_.back(), BTRFS_SHARED_DATA_REF_KEY, UINT64_MAX},
                    [&](const Key& key, uint64_t, const unsigned char* item, size_t size) {
                        const ptrdiff_t i = index_of(key.objectid);
                        if (i < 0)
                            return true;
                        int found = 0;
                        if (key.type == BTRFS_EXTENT_ITEM_KEY)
                            found = inline_data_references(item, size);
                        else if (key.type == BTRFS_EXTENT_DATA_REF_KEY)
                            found = size < kDataRefBytes ? -1 : read32(item + kDataRefCountAt) > 0;
                        else if (key.type == BTRFS_SHARED_DATA_REF_KEY)
                            found = size < 4 ? -1 : read32(item) > 0;
                        if (found < 0)
                            return false;
                        refs_[size_t(i)] += uint32_t(found);
                        return true;
                    },
                    error);
    if (rc != 0)
        return false;
    uint64_t snapshot_generation = 0;
    if (!last_snapshot(fd, &snapshot_generation, error))
        return false;

    // Extents not shared by their own references may still be shared
    // through a leaf of a snapshot, but only from a leaf written before it.
    std::vector<Candidate> candidates;
    for (const Reference& r : references) {
        const size_t i = size_t(index_of(r.disk_bytenr));
        if (refs_[i] > 1)
            shared_[i] = 1;
        else if (r.generation <= snapshot_generation)
            candidates.push_back({r.inode, r.file_offset, r.generation, i});
    }
    if (candidates.empty())
        return true;
    const uint64_t own_root = subvolume_of(fd);
    std::vector<Subvolume> subvolumes;
    std::vector<std::pair<uint64_t, uint64_t>> related;
    std::string ignored;
    if (read_subvolumes(fd, &subvolumes, &ignored) && related_subvolumes(subvolumes, own_root, &related))
        return mark_held_elsewhere(fd, std::move(candidates), related, error);
    ask_owners(fd, candidates, own_root, threads);
    return true;
}

bool SharedExtents::mark_held_elsewhere(int fd, std::vector<Candidate> candidates,
                                        std::vector<std::pair<uint64_t, uint64_t>> related, std::string* error)
{
    auto by_key = [](const Candidate& a, const Candidate& b) {
        return a.inode != b.inode ? a.inode < b.inode : a.file_offset < b.file_offset;
    };
    std::sort(candidates.begin(), candidates.end(), by_key);
    // The subvolumes that parted last hold the most of this one's leaves.
    std::sort(related.begin(), related.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    size_t open = candidates.size();
    for (const auto& [root, parted] : related) {
        if (open == 0)
            break;
        const uint64_t parted_at = parted;
        int rc = search(fd, root, {candidates.front().inode, BTRFS_EXTENT_DATA_KEY, 0},
                        {candidates.back().inode, BTRFS_EXTENT_DATA_KEY, UINT64_MAX},
                        [&](const Key& key, uint64_t leaf_generation, const unsigned char*, size_t) {
                            if (key.type != BTRFS_EXTENT_DATA_KEY || leaf_generation > parted_at)
                                return true;
                            const Candidate probe{key.objectid, key.offset, 0, 0};
                            auto it = std::lower_bound(candidates.begin(), candidates.end(), probe, by_key);
                            if (it == candidates.end() || by_key(probe, *it) || it->leaf_generation != leaf_generation ||
                                it->done)
                                return true;
                            // The same leaf, from before the two parted.
                            it->done = true;
                            --open;
                            shared_[it->extent] = 1;
                            return true;
                        },
                        error);
        if (rc != 0)
            return false;
    }
    return true;
}

void SharedExtents::ask_owners(int fd, const std::vector<Candidate>& candidates, uint64_t own_root, unsigned threads)
{
    scan::in_parallel(
        candidates.size(), std::max(1u, threads), [] { return std::vector<uint64_t>(); },
        [&](std::vector<uint64_t>& buffer, size_t c) {
            const size_t i = candidates[c].extent;
            if (!shared_[i] && reached_from_another_root(fd, extents_[i], own_root, buffer))
                shared_[i] = 1;
        });
}

bool SharedExtents::is_shared(uint64_t disk_bytenr) const
{
    auto it = std::lower_bound(extents_.begin(), extents_.end(), disk_bytenr);
    return it != extents_.end() && *it == disk_bytenr && shared_[size_t(it - extents_.begin())];
}

} // namespace btrfs_shared
