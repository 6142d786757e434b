// SPDX-License-Identifier: GPL-2.0-or-later
#include "sources/xfs-fsmap-scan.h"

#include "kernel/extent-reader.h"
#include "kernel/getfsmap.h"
#include "kernel/mount-table.h"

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
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <atomic>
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
};

struct Maps {
    std::vector<InodeInfo> inodes;      // ascending inode number
    std::vector<DataMapping> mappings;  // ascending inode, then offset
    uint64_t block_size = 0;
};

std::string errno_text(const char* what) { return std::string(what) + ": " + strerror(errno); }

// The allocation groups of the data device: bulkstat and the reverse
// mapping are read one group per task, so the kernel's per-group work runs
// on several threads.
struct Groups {
    uint32_t count = 0;
    uint64_t bytes = 0;   // bytes of one group on the data device
    uint32_t device = 0;  // the data device as GETFSMAP names it
};

// Inodes of group `agno`, ascending.
bool read_inodes(int fd, uint32_t agno, std::vector<InodeInfo>* inodes, std::string* error)
{
    std::vector<char> buffer(XFS_BULKSTAT_REQ_SIZE(kBulkstatPerCall));
    xfs_bulkstat_req* request = reinterpret_cast<xfs_bulkstat_req*>(buffer.data());
    std::memset(&request->hdr, 0, sizeof request->hdr);
    request->hdr.flags = XFS_BULK_IREQ_AGNO;
    request->hdr.agno = agno;
    for (;;) {
        request->hdr.icount = kBulkstatPerCall;
        if (ioctl(fd, XFS_IOC_BULKSTAT, request) != 0) {
            *error = errno_text("bulkstat");
            return false;
        }
        const uint32_t n = std::min(request->hdr.ocount, kBulkstatPerCall);
        if (n == 0)
            return true;
        for (uint32_t i = 0; i < n; ++i) {
            const xfs_bulkstat& st = request->bulkstat[i];
            if (!inodes->empty() && st.bs_ino <= inodes->back().ino) {
                *error = "bulkstat answered inodes out of order";
                return false;
            }
            inodes->push_back({st.bs_ino, st.bs_mode, st.bs_size});
        }
    }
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

// The data-fork mappings of group `agno`.
bool read_mappings(int fd, const Groups& groups, uint32_t agno, std::vector<DataMapping>* mappings,
                   std::string* error)
{
    struct fsmap low, high;
    set_key(&low, groups.device, uint64_t(agno) * groups.bytes, 0);
    set_key(&high, groups.device, (uint64_t(agno) + 1) * groups.bytes - 1, UINT64_MAX);
    bool malformed = false;
    bool ok = query_fsmap(fd, low, high, kFsmapPerCall,
                          [&](const struct fsmap* records, uint32_t n) {
                              malformed = !take_data_mappings(records, n, mappings, error);
                              return !malformed;
                          },
                          error);
    return ok && !malformed;
}

// Bulkstat and the reverse mapping of every group, on up to `threads`
// threads; the results in group order.
bool read_maps(int fd, const Groups& groups, unsigned threads, Maps* maps, std::string* error)
{
    struct Part {
        std::vector<InodeInfo> inodes;
        std::vector<DataMapping> mappings;
        std::string error;
        int err = 0; // errno of a failed call, taken on the thread that made it
    };
    std::vector<Part> parts(groups.count);
    const uint32_t tasks = groups.count * 2;
    std::atomic<uint32_t> next{0};
    auto worker = [&] {
        for (uint32_t task; (task = next.fetch_add(1)) < tasks;) {
            Part& part = parts[task / 2];
            const bool read = task % 2 == 0 ? read_inodes(fd, task / 2, &part.inodes, &part.error)
                                            : read_mappings(fd, groups, task / 2, &part.mappings, &part.error);
            if (!read)
                part.err = errno;
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < std::min<unsigned>(threads, tasks); ++t)
        pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool)
        t.join();
    for (Part& part : parts) {
        if (!part.error.empty()) {
            *error = part.error;
            errno = part.err;
            return false;
        }
        maps->inodes.insert(maps->inodes.end(), part.inodes.begin(), part.inodes.end());
        maps->mappings.insert(maps->mappings.end(), part.mappings.begin(), part.mappings.end());
    }
    mark_shared(maps->mappings);
    std::sort(maps->mappings.begin(), maps->mappings.end(), [](const DataMapping& a, const DataMapping& b) {
        return a.ino != b.ino ? a.ino < b.ino : a.offset < b.offset;
    });
    return true;
}

const InodeInfo* find_inode(const Maps& maps, uint64_t ino)
{
    auto it = std::lower_bound(maps.inodes.begin(), maps.inodes.end(), ino,
                               [](const InodeInfo& info, uint64_t n) { return info.ino < n; });
    return it != maps.inodes.end() && it->ino == ino ? &*it : nullptr;
}

// The runs of inode `ino`, as runs_of makes them.
std::vector<record::Run> file_runs(const Maps& maps, uint64_t ino, uint64_t size, uint64_t end_of_file)
{
    auto by_ino = [](const DataMapping& m, uint64_t n) { return m.ino < n; };
    auto first = std::lower_bound(maps.mappings.begin(), maps.mappings.end(), ino, by_ino);
    auto last = first;
    while (last != maps.mappings.end() && last->ino == ino)
        ++last;
    if (first == last)
        return {};
    return runs_of(&*first, &*first + (last - first), maps.block_size, size, end_of_file);
}

struct WalkContext {
    const Maps& maps;
    scan::Territory territory;
    std::unordered_set<std::string> mount_points; // relative to the root
    size_t root_prefix_length;
    const Deliver& deliver;
};

// Delivers the record of an inode the maps answer for, where the per-file
// walk makes one: FIEMAP has nothing to say of an XFS directory, and the
// engine's block-by-block fallback answers only for an empty one. False
// when the consumer ended the scan.
bool deliver_record(const WalkContext& context, const InodeInfo& inode, const std::string& path)
{
    const bool dir = S_ISDIR(inode.mode);
    if (!S_ISREG(inode.mode) && !dir)
        return true;
    // A directory's blocks are in the maps like a file's, as GETBMAPX gives
    // them to the per-file walk; its leaf blocks lie far past its size,
    // which counts only its entries' blocks, so no hole is taken to end it
    // and none of them lies past its end.
    std::vector<record::Run> runs =
        dir ? file_runs(context.maps, inode.ino, 0, UINT64_MAX) : file_runs(context.maps, inode.ino, inode.size, inode.size);
    const double severity = severity_of(runs, context.maps.block_size);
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
// the consumer ended the scan.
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
        const InodeInfo* inode = find_inode(context.maps, entry->d_ino);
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

// Why `fd` cannot be scanned this way, or empty; `groups` told otherwise.
std::string unusable_reason(int fd, Groups* groups)
{
    struct statfs64 fs;
    if (fstatfs64(fd, &fs) != 0 || fs.f_type != XFS_SUPER_MAGIC)
        return "not on XFS";
    xfs_fsop_geom geometry;
    std::memset(&geometry, 0, sizeof geometry);
    if (ioctl(fd, XFS_IOC_FSGEOMETRY, &geometry) != 0)
        return errno_text("geometry");
    if (!(geometry.flags & XFS_FSOP_GEOM_FLAGS_RMAPBT))
        return "the file system has no reverse-mapping tree (mkfs.xfs -m rmapbt=1)";
    if (geometry.rtblocks != 0)
        return "the file system has a realtime device";
    if (geometry.agcount == 0 || geometry.agblocks == 0 || geometry.blocksize == 0)
        return "the file system reports no allocation groups";
    groups->count = geometry.agcount;
    groups->bytes = uint64_t(geometry.agblocks) * geometry.blocksize;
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
    Maps maps;
    maps.block_size = uint64_t(root_status.st_blksize);
    std::string error;
    if (!data_device(fd, &groups.device, &error) ||
        !read_maps(fd, groups, options.threads ? options.threads : kDefaultThreads, &maps, &error)) {
        const int err = errno;
        close(fd);
        *message = root + ": " + error;
        return err == EPERM || err == EACCES || err == ENOTTY ? Outcome::not_applicable : Outcome::failed;
    }
    const InodeInfo* root_inode = find_inode(maps, root_status.st_ino);
    char* canonical = realpath(root.c_str(), nullptr);
    DIR* root_dir = fdopendir(fd);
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
    WalkContext context{maps, scan::territory_of(root),
                        std::unordered_set<std::string>(mounts.begin(), mounts.end()),
                        entry_prefix(root).size(), deliver};
    return walk(context, root_dir, *root_inode, root) ? Outcome::done : Outcome::ended;
}

} // namespace xfs_fsmap_scan
