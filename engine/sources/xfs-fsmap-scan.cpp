// SPDX-License-Identifier: GPL-2.0-or-later
#include "sources/xfs-fsmap-scan.h"

#include "kernel/extent-reader.h"
#include "kernel/getfsmap.h"
#include "kernel/mount-table.h"
#include "kernel/xfs-calls.h"
#include "sources/record-handover.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <xfs/xfs.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

namespace xfs_fsmap_scan {

namespace {

using namespace metadata_records;

constexpr uint32_t kBulkstatPerCall = 4096;
constexpr uint32_t kFsmapPerCall = 8192;
constexpr unsigned kDefaultThreads = 8;

// What bulkstat says of one inode.
struct InodeInfo {
    uint64_t ino;
    uint32_t mode;
    uint64_t size;
    uint64_t blocks; // of the file system, every fork's and the extent map's, as the reverse mapping counts them
};

// Bytes of the device an inode owns in one group, data or not.
struct Owned {
    uint64_t ino;
    uint64_t bytes;
};

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + strerror(err); }
std::string errno_text(const char* what) { return errno_text(what, errno); }

// The allocation groups of the data device: bulkstat and the reverse
// mapping are read one group per task, so the kernel's per-group work runs
// on several threads.
struct Groups {
    uint32_t count = 0;
    uint64_t bytes = 0;     // bytes of one group on the data device
    uint32_t device = 0;    // the data device as GETFSMAP names it
    unsigned inode_shift = 0; // an inode number shifted right by this is its group
};

// Inodes of group `agno`, ascending.
bool read_inodes(int fd, uint32_t agno, std::vector<InodeInfo>* inodes, std::string* error)
{
    const int err = xfs_calls::bulkstat_group(fd, agno, kBulkstatPerCall, [&](const xfs_bulkstat& st) {
        inodes->push_back({st.bs_ino, st.bs_mode, st.bs_size, st.bs_blocks});
        return true;
    });
    if (err == EPROTO)
        *error = "bulkstat answered inodes out of order";
    else if (err != 0)
        *error = errno_text("bulkstat", err);
    errno = err;
    return err == 0;
}

void set_key(struct fsmap* key, uint32_t device, uint64_t physical, uint64_t rest)
{
    std::memset(key, 0, sizeof *key);
    key->fmr_device = device;
    key->fmr_physical = physical;
    key->fmr_owner = rest;
    key->fmr_offset = rest;
    key->fmr_flags = uint32_t(rest);
}

// GETFSMAP from `low` to `high` (keys as the ioctl takes them), each reply
// handed to `take` until it returns false; false with `*error` set when a
// call fails (errno kept) or a reply is malformed.
bool query_fsmap(int fd, const struct fsmap& low, const struct fsmap& high, uint32_t per_call,
                 const std::function<bool(const struct fsmap*, uint32_t)>& take, std::string* error)
{
    const getfsmap::End end = getfsmap::each_reply(
        fd, low, high, per_call,
        [&](const fsmap_head& reply, uint32_t records) { return take(reply.fmh_recs, records); }, error);
    if (end == getfsmap::End::call_failed)
        *error = errno_text("space map");
    else if (end == getfsmap::End::malformed)
        errno = EPROTO; // not a refusal: the scan failed
    return end == getfsmap::End::done || end == getfsmap::End::stopped;
}

// The data device's name in GETFSMAP's records: that of the first record,
// the superblock at the start of the data device.
bool data_device(int fd, uint32_t* device, std::string* error)
{
    struct fsmap low, high;
    set_key(&low, 0, 0, 0);
    set_key(&high, UINT32_MAX, UINT64_MAX, UINT64_MAX);
    bool found = false;
    bool ok = query_fsmap(fd, low, high, 1,
                          [&](const struct fsmap* records, uint32_t) {
                              *device = records[0].fmr_device;
                              found = true;
                              return false;
                          },
                          error);
    if (ok && !found)
        *error = "the space map is empty";
    return ok && found;
}

// What one group holds: its inodes, and the mappings of the blocks in it.
struct GroupMaps {
    std::vector<InodeInfo> inodes;     // ascending inode number
    std::vector<DataMapping> mappings; // ascending inode, then offset
    std::vector<Owned> owned;          // ascending inode
};

// Adds up, per inode, the bytes it owns among `count` records.
void count_owned(const struct fsmap* records, uint32_t count, std::vector<Owned>* owned)
{
    for (uint32_t i = 0; i < count; ++i)
        if (!(records[i].fmr_flags & FMR_OF_SPECIAL_OWNER))
            owned->push_back({records[i].fmr_owner, records[i].fmr_length});
}

void sort_group(GroupMaps* group)
{
    // Blocks are shared only with blocks in the same place, so always in
    // the same group.
    mark_shared(group->mappings);
    std::sort(group->mappings.begin(), group->mappings.end(), [](const DataMapping& a, const DataMapping& b) {
        return a.ino != b.ino ? a.ino < b.ino : a.offset < b.offset;
    });
    std::vector<Owned>& owned = group->owned;
    std::sort(owned.begin(), owned.end(), [](const Owned& a, const Owned& b) { return a.ino < b.ino; });
    size_t kept = 0;
    for (const Owned& o : owned) {
        if (kept > 0 && owned[kept - 1].ino == o.ino)
            owned[kept - 1].bytes += o.bytes;
        else
            owned[kept++] = o;
    }
    owned.resize(kept);
}

// The mappings of group `agno`.
bool read_mappings(int fd, const Groups& groups, uint32_t agno, GroupMaps* group, std::string* error)
{
    struct fsmap low, high;
    set_key(&low, groups.device, uint64_t(agno) * groups.bytes, 0);
    set_key(&high, groups.device, (uint64_t(agno) + 1) * groups.bytes - 1, UINT64_MAX);
    bool malformed = false;
    bool ok = query_fsmap(fd, low, high, kFsmapPerCall,
                          [&](const struct fsmap* records, uint32_t n) {
                              malformed = !take_data_mappings(records, n, &group->mappings, error);
                              count_owned(records, n, &group->owned);
                              return !malformed;
                          },
                          error);
    if (!ok || malformed)
        return false;
    sort_group(group);
    return true;
}

// Bulkstat and the reverse mapping of every group, read on threads of their
// own, lowest groups first; the walk waits only for what the inode it meets
// needs: the bulkstat of its group, and the groups holding its blocks. An
// inode's blocks are all known once the groups read so far hold as many as
// bulkstat counts (fewer when delayed allocations are counted there too),
// or once every group is read.
class Maps {
public:
    Maps(int fd, const Groups& groups, unsigned threads, uint64_t block_size,
         const std::function<void(uint32_t)>& before_group)
        : before_group_(before_group), fd_(fcntl(fd, F_DUPFD_CLOEXEC, 0)), groups_(groups), block_size_(block_size), parts_(groups.count),
          inodes_read_(new std::atomic<bool>[groups.count]), mappings_read_(new std::atomic<bool>[groups.count])
    {
        for (uint32_t g = 0; g < groups.count; ++g) {
            inodes_read_[g].store(false, std::memory_order_relaxed);
            mappings_read_[g].store(false, std::memory_order_relaxed);
        }
        const uint32_t tasks = groups.count * 2;
        for (unsigned t = 0; t < std::max(1u, std::min<unsigned>(threads, tasks)); ++t)
            readers_.emplace_back([this] { read_tasks(); });
    }
    // The descriptor is the maps' own: the walk closes its directories,
    // the root's too, while the readers may still be at work.
    ~Maps()
    {
        stop();
        if (fd_ >= 0)
            close(fd_);
    }

    uint64_t block_size() const { return block_size_; }

    // Bulkstat's answer for `ino`, once its group is read: false with
    // `*error` set (errno kept) when that failed; `*found` null when the
    // inode is not among them.
    bool inode(uint64_t ino, const InodeInfo** found, std::string* error)
    {
        *found = nullptr;
        const uint64_t group = ino >> groups_.inode_shift;
        if (group >= groups_.count)
            return true;
        if (!wait_until([&] { return inodes_read_[group].load(std::memory_order_acquire); }, error))
            return false;
        const std::vector<InodeInfo>& inodes = parts_[group].inodes;
        auto it = std::lower_bound(inodes.begin(), inodes.end(), ino,
                                   [](const InodeInfo& info, uint64_t n) { return info.ino < n; });
        if (it != inodes.end() && it->ino == ino)
            *found = &*it;
        return true;
    }

    // Waits until the group of `ino` is read whole, its inodes and the
    // mappings of its blocks; false with `*error` set when that failed.
    bool read_group_of(uint64_t ino, std::string* error)
    {
        const uint64_t group = ino >> groups_.inode_shift;
        return group >= groups_.count || wait_until(
                                              [&] {
                                                  return inodes_read_[group].load(std::memory_order_acquire) &&
                                                         mappings_read_[group].load(std::memory_order_acquire);
                                              },
                                              error);
    }

    // Every data mapping of `inode`, by offset, once all are known.
    bool mappings_of(const InodeInfo& inode, std::vector<DataMapping>* mappings, std::string* error)
    {
        if (!wait_until([&] { return all_known(inode); }, error))
            return false;
        mappings->clear();
        auto by_ino = [](const DataMapping& m, uint64_t n) { return m.ino < n; };
        for (uint32_t g = 0; g < groups_.count; ++g) {
            if (!mappings_read_[g].load(std::memory_order_acquire))
                continue;
            const std::vector<DataMapping>& in_group = parts_[g].mappings;
            for (auto it = std::lower_bound(in_group.begin(), in_group.end(), inode.ino, by_ino);
                 it != in_group.end() && it->ino == inode.ino; ++it)
                mappings->push_back(*it);
        }
        std::sort(mappings->begin(), mappings->end(),
                  [](const DataMapping& a, const DataMapping& b) { return a.offset < b.offset; });
        return true;
    }

    // Waits for every group; true when all were read, else `*error` says
    // what failed (errno kept).
    bool finish(std::string* error)
    {
        join();
        return failure(error);
    }
    void stop()
    {
        quit_.store(true);
        join();
    }

private:
    void join()
    {
        for (std::thread& reader : readers_)
            reader.join();
        readers_.clear();
    }
    bool failure(std::string* error)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (error_.empty())
            return true;
        *error = error_;
        errno = err_;
        return false;
    }

    bool all_known(const InodeInfo& inode)
    {
        if (groups_with_mappings_.load(std::memory_order_acquire) == groups_.count)
            return true;
        const uint64_t wanted = inode.blocks * block_size_;
        uint64_t owned = 0;
        auto by_ino = [](const Owned& o, uint64_t n) { return o.ino < n; };
        for (uint32_t g = 0; g < groups_.count; ++g) {
            if (!mappings_read_[g].load(std::memory_order_acquire))
                continue;
            const std::vector<Owned>& in_group = parts_[g].owned;
            auto it = std::lower_bound(in_group.begin(), in_group.end(), inode.ino, by_ino);
            if (it != in_group.end() && it->ino == inode.ino)
                owned += it->bytes;
        }
        return owned == wanted;
    }

    template <typename Ready>
    bool wait_until(Ready ready, std::string* error)
    {
        if (ready())
            return true;
        std::unique_lock<std::mutex> hold(mutex_);
        progress_.wait(hold, [&] { return ready() || !error_.empty(); });
        hold.unlock();
        return ready() || failure(error);
    }

    void read_tasks()
    {
        const uint32_t tasks = groups_.count * 2;
        for (uint32_t task; !quit_.load() && (task = next_.fetch_add(1)) < tasks;) {
            const uint32_t group = task / 2;
            GroupMaps& part = parts_[group];
            std::string error;
            const bool inodes = task % 2 == 0;
            if (before_group_)
                before_group_(group);
            const bool read = inodes ? read_inodes(fd_, group, &part.inodes, &error)
                                     : read_mappings(fd_, groups_, group, &part, &error);
            const int err = errno; // of the call that failed, on this thread
            std::lock_guard<std::mutex> hold(mutex_);
            if (!read) {
                if (error_.empty()) {
                    error_ = error;
                    err_ = err;
                }
                quit_.store(true);
            } else if (inodes) {
                inodes_read_[group].store(true, std::memory_order_release);
            } else {
                mappings_read_[group].store(true, std::memory_order_release);
                groups_with_mappings_.fetch_add(1, std::memory_order_release);
            }
            progress_.notify_all();
        }
    }

    const std::function<void(uint32_t)> before_group_;
    const int fd_;
    const Groups groups_;
    const uint64_t block_size_;
    std::vector<GroupMaps> parts_; // each written by the thread reading it, before it is marked read
    std::unique_ptr<std::atomic<bool>[]> inodes_read_, mappings_read_;
    std::atomic<uint32_t> groups_with_mappings_{0};
    std::atomic<uint32_t> next_{0};
    std::atomic<bool> quit_{false};
    std::mutex mutex_;
    std::condition_variable progress_;
    std::string error_;
    int err_ = 0;
    std::vector<std::thread> readers_;
};

struct WalkContext {
    Maps& maps;
    scan::Territory territory;
    std::unordered_set<std::string> mount_points; // relative to the root
    size_t root_prefix_length;
    const Deliver& deliver;
    std::string error; // why the maps failed, when they did
    std::vector<DataMapping> mappings; // of the inode at hand
};

// Delivers the record of an inode the maps answer for, where the per-file
// walk makes one: FIEMAP has nothing to say of an XFS directory, and the
// engine's block-by-block fallback answers only for an empty one. False
// when the consumer ended the scan or the maps failed (`context.error`).
bool deliver_record(WalkContext& context, const InodeInfo& inode, const std::string& path)
{
    const bool dir = S_ISDIR(inode.mode);
    if (!S_ISREG(inode.mode) && !dir)
        return true;
    if (!context.maps.mappings_of(inode, &context.mappings, &context.error))
        return false;
    // A directory's blocks are in the maps like a file's, as GETBMAPX gives
    // them to the per-file walk; its leaf blocks lie far past its size,
    // which counts only its entries' blocks, so no hole is taken to end it
    // and none of them lies past its end.
    const DataMapping* first = context.mappings.data();
    const DataMapping* last = first + context.mappings.size();
    const uint64_t block_size = context.maps.block_size();
    std::vector<record::Run> runs;
    if (first != last)
        runs = dir ? runs_of(first, last, block_size, 0, UINT64_MAX)
                   : runs_of(first, last, block_size, inode.size, inode.size);
    const double severity = severity_of(runs, block_size);
    return context.deliver(make_record(path, std::move(runs), severity, dir, inode.size));
}

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

struct Frame {
    std::unique_ptr<DIR, DirCloser> dir;
    std::string prefix;
};

bool is_mount_point(const WalkContext& context, const std::string& path)
{
    return !context.mount_points.empty() &&
           context.mount_points.count(path.substr(context.root_prefix_length)) > 0;
}

// Opens the directory `name` of `parent` for the walk when it lies in the
// scan's territory; null otherwise (something else mounted there).
DIR* open_directory(DIR* parent, const char* name, const scan::Territory& territory)
{
    int fd = openat(dirfd(parent), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct statx st;
    if (fd < 0 || statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &st) != 0 ||
        makedev(st.stx_dev_major, st.stx_dev_minor) != territory.device ||
        (territory.mount_id_known && (st.stx_mask & STATX_MNT_ID) && st.stx_mnt_id != territory.mount_id)) {
        if (fd >= 0)
            close(fd);
        return nullptr;
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr)
        close(fd);
    return dir;
}

// Preorder over the directories from the root, entries in readdir order,
// as the per-file walk reads them; only directories are opened. False when
// the consumer ended the scan or the maps failed (`context.error` set).
bool walk(WalkContext& context, DIR* root_dir, const InodeInfo& root, const std::string& root_path)
{
    std::vector<Frame> stack;
    stack.push_back({std::unique_ptr<DIR, DirCloser>(root_dir), entry_prefix(root_path)});
    if (!deliver_record(context, root, root_path))
        return false;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        const dirent* entry = readdir(frame.dir.get());
        if (entry == nullptr) {
            stack.pop_back();
            continue;
        }
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0)
            continue;
        std::string path = frame.prefix + entry->d_name;
        if (is_mount_point(context, path))
            continue;
        const InodeInfo* inode = nullptr;
        if (!context.maps.inode(entry->d_ino, &inode, &context.error))
            return false;
        if (inode == nullptr) {
            if (!per_file_walk(path, context.territory, context.deliver))
                return false;
            continue;
        }
        if (!S_ISDIR(inode->mode)) {
            if (!deliver_record(context, *inode, path))
                return false;
            continue;
        }
        DIR* dir = open_directory(frame.dir.get(), entry->d_name, context.territory);
        if (dir == nullptr)
            continue;
        stack.push_back({std::unique_ptr<DIR, DirCloser>(dir), entry_prefix(path)});
        if (!deliver_record(context, *inode, path))
            return false;
    }
    return true;
}

// Whether a failed call means this process may not read the maps.
bool refusal(int err) { return err == EPERM || err == EACCES || err == ENOTTY; }

// Why `fd` cannot be scanned this way, or empty; `groups` told otherwise.
std::string unusable_reason(int fd, Groups* groups)
{
    struct statfs64 fs;
    if (fstatfs64(fd, &fs) != 0 || fs.f_type != XFS_SUPER_MAGIC)
        return "not on XFS";
    xfs_fsop_geom geometry;
    if (const int err = xfs_calls::geometry(fd, &geometry))
        return errno_text("geometry", err);
    if (!(geometry.flags & XFS_FSOP_GEOM_FLAGS_RMAPBT))
        return "the file system has no reverse-mapping tree (mkfs.xfs -m rmapbt=1)";
    if (geometry.rtblocks != 0)
        return "the file system has a realtime device";
    if (geometry.agcount == 0 || geometry.agblocks == 0 || geometry.blocksize == 0 || geometry.inodesize == 0 ||
        geometry.inodesize > geometry.blocksize)
        return "the file system reports no allocation groups";
    groups->count = geometry.agcount;
    groups->bytes = uint64_t(geometry.agblocks) * geometry.blocksize;
    // An inode number is its group, then its block in the group (as many
    // bits as the group's blocks need), then its place in the block.
    unsigned group_block_bits = 0;
    while ((uint64_t(1) << group_block_bits) < geometry.agblocks)
        ++group_block_bits;
    unsigned inode_bits = 0;
    while ((geometry.inodesize << (inode_bits + 1)) <= geometry.blocksize)
        ++inode_bits;
    groups->inode_shift = group_block_bits + inode_bits;
    return "";
}

} // namespace

bool take_data_mappings(const struct fsmap* records, uint32_t count, std::vector<DataMapping>* out,
                        std::string* error)
{
    for (uint32_t i = 0; i < count; ++i) {
        const struct fsmap& r = records[i];
        if (r.fmr_flags & (FMR_OF_SPECIAL_OWNER | FMR_OF_ATTR_FORK | FMR_OF_EXTENT_MAP))
            continue;
        if (r.fmr_length == 0 || r.fmr_physical > UINT64_MAX - r.fmr_length ||
            r.fmr_offset > UINT64_MAX - r.fmr_length) {
            *error = "space map record of inode " + std::to_string(r.fmr_owner) + " has an impossible length";
            return false;
        }
        const uint32_t flags = (r.fmr_flags & FMR_OF_PREALLOC) ? FIEMAP_EXTENT_UNWRITTEN : 0;
        out->push_back({r.fmr_owner, r.fmr_offset, r.fmr_physical, r.fmr_length, flags});
    }
    return true;
}

void mark_shared(std::vector<DataMapping>& mappings)
{
    std::vector<DataMapping*> by_place;
    by_place.reserve(mappings.size());
    for (DataMapping& m : mappings)
        by_place.push_back(&m);
    std::sort(by_place.begin(), by_place.end(),
              [](const DataMapping* a, const DataMapping* b) { return a->physical < b->physical; });
    // In order of position, a mapping overlaps one before it exactly when it
    // starts below the furthest end so far, and then it overlaps the mapping
    // with that end too.
    DataMapping* furthest = nullptr;
    for (DataMapping* m : by_place) {
        if (furthest != nullptr && m->physical < furthest->physical + furthest->length) {
            m->flags |= FIEMAP_EXTENT_SHARED;
            furthest->flags |= FIEMAP_EXTENT_SHARED;
        }
        if (furthest == nullptr || m->physical + m->length > furthest->physical + furthest->length)
            furthest = m;
    }
}

std::vector<record::Run> runs_of(const DataMapping* first, const DataMapping* last, uint64_t block_size,
                                 uint64_t size, uint64_t end_of_file)
{
    std::vector<struct fiemap_extent> reported;
    reported.reserve(size_t(last - first));
    for (const DataMapping* m = first; m != last; ++m) {
        struct fiemap_extent extent;
        std::memset(&extent, 0, sizeof extent);
        extent.fe_logical = m->offset;
        extent.fe_physical = m->physical;
        extent.fe_length = m->length;
        extent.fe_flags = m->flags;
        reported.push_back(extent);
    }
    return runs_as_reported(reported, block_size, size, end_of_file);
}

Outcome scan(const std::string& root, const Options& options,
             const Deliver& deliver, std::string* message)
{
    struct stat64 root_status;
    // A link given as the root is followed, as the walk follows it.
    if (stat64(root.c_str(), &root_status) != 0 || !S_ISDIR(root_status.st_mode)) {
        *message = root + ": not a directory";
        return Outcome::not_applicable;
    }
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *message = root + ": " + strerror(errno);
        return Outcome::not_applicable;
    }
    Groups groups;
    std::string reason = unusable_reason(fd, &groups);
    if (root_status.st_blksize <= 0 || root_status.st_blksize > INT_MAX)
        reason = "no block size";
    if (!reason.empty()) {
        close(fd);
        *message = root + ": " + reason;
        return Outcome::not_applicable;
    }
    if (options.commit_first)
        syncfs(fd);
    std::string error;
    if (!data_device(fd, &groups.device, &error)) {
        const int err = errno;
        close(fd);
        *message = root + ": " + error;
        return refusal(err) ? Outcome::not_applicable : Outcome::failed;
    }
    Maps maps(fd, groups, options.threads ? options.threads : kDefaultThreads, uint64_t(root_status.st_blksize),
              options.before_group);
    // The root's group first: a refusal or failure there delivers nothing.
    const InodeInfo* root_inode = nullptr;
    if (!maps.read_group_of(root_status.st_ino, &error) || !maps.inode(root_status.st_ino, &root_inode, &error)) {
        const int err = errno;
        close(fd);
        *message = root + ": " + error;
        return refusal(err) ? Outcome::not_applicable : Outcome::failed;
    }
    char* canonical = realpath(root.c_str(), nullptr);
    DIR* root_dir = root_inode == nullptr ? nullptr : fdopendir(fd);
    if (root_inode == nullptr || canonical == nullptr || root_dir == nullptr) {
        free(canonical);
        if (root_dir != nullptr)
            closedir(root_dir);
        else
            close(fd);
        *message = root + ": the root is not in the inode list";
        return Outcome::not_applicable;
    }
    std::vector<std::string> mounts = mount_table::points_below(options.mountinfo, canonical);
    free(canonical);
    const Outcome outcome = handed_over(
        [&](const Deliver& hand_on) {
            WalkContext context{maps, scan::territory_of(root),
                                std::unordered_set<std::string>(mounts.begin(), mounts.end()),
                                entry_prefix(root).size(), hand_on, {}, {}};
            if (!walk(context, root_dir, *root_inode, root)) {
                error = context.error;
                return error.empty() ? Outcome::ended : Outcome::failed;
            }
            // Groups the walk did not need must be readable too, as when
            // the maps were read whole before the walk.
            return maps.finish(&error) ? Outcome::done : Outcome::failed;
        },
        deliver);
    if (outcome == Outcome::failed)
        *message = root + ": " + error;
    return outcome;
}

} // namespace xfs_fsmap_scan
