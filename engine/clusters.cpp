#include "clusters.h"

#include <fcntl.h>
#include <fts.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

namespace {

// One request for the whole process: 32-byte header plus 292 records of 56
// bytes fill exactly 16 KiB, so no file costs an allocation for the kernel
// exchange.
constexpr size_t kFiemapBufferBytes = 16384;
constexpr uint32_t kFiemapExtentsPerCall = 292;
static_assert(sizeof(struct fiemap) + kFiemapExtentsPerCall * sizeof(struct fiemap_extent)
                  == kFiemapBufferBytes,
              "the request must fill the buffer exactly");

alignas(struct fiemap) unsigned char fiemap_buffer[kFiemapBufferBytes];

// The disk model behind the severity: 2 MiB read window, gaps up to 64 KiB
// read through, 20 ms per seek, 40 MB/s.
constexpr int kWindowBytes = 2097152;
constexpr int kGapBytes = 65536;
constexpr int kSeekMilliseconds = 20;
constexpr double kBytesPerSecond = 40000000.0;

constexpr double kFragmentedSeverity = 2.0;

uint64_t clusters_covering(uint64_t blocks, uint64_t cluster_size)
{
    return blocks == 0 ? 1 : (blocks - 1) / cluster_size + 1;
}

// Smallest cluster size that keeps the cluster count within what the
// cache's 32-bit keys and the viewer's int arithmetic can address.
uint64_t smallest_cluster_size(uint64_t blocks)
{
    uint64_t size = (blocks + Clusters::kMaxClusterCount - 1) / Clusters::kMaxClusterCount;
    return std::max<uint64_t>(size, 1);
}

uint64_t end_of_data(const Clusters::f_info& record)
{
    uint64_t end = 0;
    for (const Clusters::tuple& run : record.extents)
        end = std::max(end, run.start + run.length);
    return end;
}

bool is_measurable_type(mode_t mode)
{
    return S_ISDIR(mode) || S_ISREG(mode);
}

// Opens without following links and without blocking, so that an entry
// swapped for a FIFO or device after its status was taken can neither hang
// us nor be driven: anything that turns out not to be a file or directory
// is closed again untouched.
int open_for_extents(const char* path)
{
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_LARGEFILE | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat64 opened;
    if (fstat64(fd, &opened) != 0 || !is_measurable_type(opened.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

int file_system_block_size(int fd)
{
    int fsb = 0;
    if (ioctl(fd, FIGETBSZ, &fsb) != 0)
        return -1;
    return fsb;
}

// The unit of a file's runs: its status block size, or the file system's
// when the status reports none (0 would divide every extent by zero).
int64_t run_unit(int fd, const struct stat64* st)
{
    if (st->st_blksize > 0)
        return st->st_blksize;
    return file_system_block_size(fd);
}

void append_run(std::vector<Clusters::tuple>& runs, Clusters::tuple run)
{
    if (!runs.empty() && runs.back().start + runs.back().length == run.start)
        runs.back().length += run.length;
    else
        runs.push_back(run);
}

Clusters::tuple to_run(const struct fiemap_extent& extent, uint64_t bs)
{
    return {extent.fe_physical / bs, (extent.fe_length - 1) / bs + 1};
}

// Seconds spent reading a window of W blocks from run i on, in the disk
// model, and how many of its blocks the file actually supplied.
double window_read_time(const std::vector<Clusters::tuple>& runs, size_t i, uint64_t W,
                        int64_t G, double S, double V, uint64_t* covered)
{
    double t = S;
    uint64_t rem = W;
    for (size_t k = i;;) {
        const Clusters::tuple& run = runs[k];
        if (run.length > rem) {
            t += double(rem) / V;
            rem = 0;
            break;
        }
        t += double(run.length) / V;
        rem -= run.length;
        ++k;
        if (k == runs.size())
            break;
        const Clusters::tuple& prev = runs[k - 1];
        int64_t gap = int64_t(runs[k].start - (prev.start + prev.length));
        if (gap >= 0 && gap <= G)
            t += double(gap) / V;
        else
            t += S;
        if (rem == 0)
            break;
    }
    *covered = W - rem;
    return t;
}

} // namespace

Clusters::Clusters()
    : device_blocks(1),
      block_size(0),
      cluster_count(1),
      cluster_size(3500),
      quiet_open_errors(true),
      quiet_fiemap_errors(true),
      coarse_chunk(1)
{
    pthread_mutex_init(&clusters_mutex, nullptr);
    pthread_mutex_init(&files_mutex, nullptr);
    // A one-block device already has its coarse map: one empty cell.
    coarse_map.assign(1, {});
}

Clusters::~Clusters()
{
    pthread_mutex_destroy(&files_mutex);
    pthread_mutex_destroy(&clusters_mutex);
}

void Clusters::clear_caches()
{
    cached_ranges.clear();
    cluster_cache.clear();
}

int Clusters::lock_clusters() { return pthread_mutex_lock(&clusters_mutex); }
int Clusters::unlock_clusters() { return pthread_mutex_unlock(&clusters_mutex); }
int Clusters::lock_files() { return pthread_mutex_lock(&files_mutex); }
int Clusters::unlock_files() { return pthread_mutex_unlock(&files_mutex); }

std::vector<Clusters::f_info>& Clusters::get_files() { return files; }

bool Clusters::get_file_extents(const char* path, const struct stat64* st, f_info* record)
{
    if (!is_measurable_type(st->st_mode) && !S_ISLNK(st->st_mode))
        return false;

    int fd = open_for_extents(path);
    if (fd < 0) {
        if (!quiet_open_errors) {
            fprintf(stderr, "can't open file/dir: %s\n", path);
            fflush(stderr);
        }
        return false;
    }
    int64_t bs = run_unit(fd, st);
    if (bs <= 0) {
        close(fd);
        return false;
    }

    struct fiemap* request = reinterpret_cast<struct fiemap*>(fiemap_buffer);
    memset(request, 0, sizeof(struct fiemap));
    for (;;) {
        request->fm_extent_count = kFiemapExtentsPerCall;
        request->fm_length = ~0ULL;
        if (ioctl(fd, FS_IOC_FIEMAP, request) == -1) {
            if (!quiet_fiemap_errors) {
                int err = errno;
                fprintf(stderr, "%s, fiemap get count error %d:\"%s\"\n", path, err, strerror(err));
                fflush(stderr);
                errno = err;
            }
            if (fibmap_fallback(fd, path, st, request) == -1) {
                if (errno != ENOTTY) {
                    fprintf(stderr, "%s, fibmap fallback failed.\n", path);
                    fflush(stderr);
                }
                close(fd);
                return false;
            }
        }
        uint32_t n = request->fm_mapped_extents;
        if (n == 0)
            break;
        for (uint32_t e = 0; e < n; ++e)
            append_run(record->extents, to_run(request->fm_extents[e], uint64_t(bs)));
        const struct fiemap_extent& last = request->fm_extents[n - 1];
        uint64_t next = last.fe_logical + last.fe_length;
        // A reply that does not move forward would be asked for forever.
        if (next <= request->fm_start)
            break;
        request->fm_start = next;
    }

    int32_t bs32 = int32_t(bs);
    record->severity = get_file_severity(record, kWindowBytes / bs32, kGapBytes / bs32,
                                         kSeekMilliseconds, kBytesPerSecond / double(bs32));
    close(fd);
    return true;
}

int Clusters::fibmap_fallback(int fd, const char* path, const struct stat64* st,
                              struct fiemap* buffer)
{
    int fsb = file_system_block_size(fd);
    if (fsb <= 0) {
        int err = fsb < 0 ? errno : EINVAL;
        printf("%s FIGETBSZ unavailable, %d\n", path, err);
        fflush(stdout);
        errno = err;
        return -1;
    }
    buffer->fm_mapped_extents = 0;
    if (st->st_size == 0)
        return 0;

    int64_t nblocks = (st->st_size - 1) / fsb + 1;
    uint64_t first = buffer->fm_start / uint64_t(fsb);
    if (first >= uint64_t(nblocks))
        return 0;
    if (buffer->fm_extent_count == 0) {
        errno = EINVAL; // the caller reads errno to decide on its message
        return -1;
    }

    uint32_t written = 0;
    for (uint64_t b = first; b < uint64_t(nblocks); ++b) {
        int blk = int(b);
        if (ioctl(fd, FIBMAP, &blk) != 0) {
            int err = errno;
            if (b != first && err != ENOTTY) {
                printf("%s FIBMAP unavailable, %d, %s\n", path, err, strerror(err));
                fflush(stdout);
            }
            errno = err;
            return -1;
        }
        if (blk == 0)
            continue; // a hole
        uint64_t physical = uint64_t(unsigned(blk)) * uint64_t(fsb);
        if (written > 0) {
            struct fiemap_extent& last = buffer->fm_extents[written - 1];
            // Joined only where it continues the extent in the file as well:
            // the next request starts at the extent's logical end, so an
            // extent stretched over a hole would have its blocks walked and
            // counted again. get_file_extents still joins runs that touch on
            // the device, holes or not.
            if (last.fe_physical + last.fe_length == physical &&
                last.fe_logical + last.fe_length == b * uint64_t(fsb)) {
                last.fe_length += uint64_t(fsb);
                continue;
            }
        }
        if (written == buffer->fm_extent_count)
            break; // left for the next call, which starts after the last extent
        struct fiemap_extent& extent = buffer->fm_extents[written++];
        memset(&extent, 0, sizeof extent);
        extent.fe_logical = b * uint64_t(fsb);
        extent.fe_physical = physical;
        extent.fe_length = uint64_t(fsb);
    }
    buffer->fm_mapped_extents = written;
    return 0;
}

double Clusters::get_file_severity(const f_info* record, int64_t W, int G, int C, double V)
{
    const std::vector<tuple>& runs = record->extents;
    // No data, or an empty window, reads as fast as one piece.
    if (runs.empty() || W == 0)
        return 1.0;
    const double S = C * 0.001;
    double result = 1.0;
    for (size_t i = 0; i < runs.size(); ++i) {
        uint64_t covered = 0;
        double t = window_read_time(runs, i, uint64_t(W), G, S, V, &covered);
        double ratio = t / (S + double(covered) / V);
        if (ratio >= result)
            result = ratio;
    }
    return result;
}

void Clusters::collect_fragments(const Glib::ustring& root)
{
    device_blocks = 1;
    cluster_count = 1;

    const char* root_path = root.c_str();
    struct stat64 root_status;
    if (stat64(root_path, &root_status) != 0)
        return;
    struct statfs64 fs;
    if (statfs64(root_path, &fs) != 0) {
        fprintf(stderr, "statfs64 error\n");
        fflush(stderr);
        return;
    }

    // Pseudo file systems report no blocks; the view still needs one cluster.
    set_geometry(std::max<uint64_t>(fs.f_blocks, 1), cluster_size);
    block_size = int64_t(root_status.st_blksize);

    clear_caches();
    files.clear();

    uint64_t data_end = 0;
    char* roots[] = {const_cast<char*>(root_path), nullptr};
    FTS* walk = fts_open(roots, FTS_NOCHDIR | FTS_NOSTAT | FTS_PHYSICAL | FTS_XDEV, nullptr);
    if (walk != nullptr) {
        while (FTSENT* entry = fts_read(walk)) {
            switch (entry->fts_info) {
            case FTS_D:
            case FTS_F:
            case FTS_NS:
            case FTS_NSOK:
                break;
            default:
                continue;
            }
            struct stat64 status;
            if (lstat64(entry->fts_path, &status) != 0)
                continue;
            if (status.st_dev != root_status.st_dev)
                continue;
            f_info record;
            if (!get_file_extents(entry->fts_path, &status, &record))
                continue;
            record.fragmented = record.severity >= kFragmentedSeverity ? 1 : 0;
            record.name = entry->fts_path;
            record.size = status.st_size;
            record.is_dir = S_ISDIR(status.st_mode) ? 1 : 0;
            data_end = std::max(data_end, end_of_data(record));
            lock_files();
            files.push_back(std::move(record));
            unlock_files();
        }
        fts_close(walk);
    }
    // The block count leaves out what the file system keeps for itself
    // (ext4's group metadata, for one), yet data lies up there too: the
    // device is at least as long as its furthest extent.
    if (data_end > device_blocks)
        set_geometry(data_end, cluster_size);

    printf("files.size = %zu\n", files.size());
    fflush(stdout);
}

// The one place where device size and cluster size change together, so the
// cluster count and the lower bound on the cluster size always hold.
void Clusters::set_geometry(uint64_t blocks, uint64_t size)
{
    device_blocks = blocks;
    cluster_size = std::max(size, smallest_cluster_size(device_blocks));
    cluster_count = clusters_covering(device_blocks, cluster_size);
}

void Clusters::create_coarse_map(unsigned int cell_size)
{
    if (cell_size == 0)
        cell_size = 1;
    coarse_chunk = cell_size;
    coarse_map.clear();
    // A device without blocks has no cells; fills then find nothing.
    if (device_blocks == 0)
        return;

    const uint64_t last = (device_blocks - 1) / cell_size;
    const uint32_t cells = uint32_t(last + 1);
    coarse_map.resize(cells);
    if (cells == 0)
        return;
    const uint32_t last_cell = cells - 1;

    for (size_t i = 0; i < files.size(); ++i) {
        for (const tuple& run : files[i].extents) {
            uint64_t first = run.start / cell_size;
            uint64_t end = std::min<uint64_t>((run.start + run.length - 1) / cell_size, last_cell);
            for (uint64_t cell = first; cell <= end; ++cell) {
                // Files come in index order, so a repeat can only be the
                // cell's last entry: the lists stay ascending and unique.
                std::vector<uint64_t>& list = coarse_map[cell];
                if (list.empty() || list.back() != i)
                    list.push_back(i);
            }
        }
    }
    // One 8-byte entry per (file, cell) pair, without growth slack.
    for (std::vector<uint64_t>& cell : coarse_map)
        cell.shrink_to_fit();
}

unsigned long long Clusters::get_actual_cluster_size() { return cluster_size; }

void Clusters::set_desired_cluster_size(unsigned long long desired)
{
    if (desired == 0)
        desired = 1;
    if (desired == cluster_size)
        return;
    const uint64_t cap = device_blocks / 100 + 1;
    set_geometry(device_blocks, std::min<uint64_t>(desired, cap));
    clear_caches();
}

void Clusters::__fill_clusters(unsigned long long first_cluster, unsigned long long count)
{
    const uint64_t first = first_cluster;
    if (count == 0)
        return;
    const BlockRange needed = needed_blocks(first, count);
    if (!needed.empty()) {
        using interval = boost::icl::discrete_interval<uint64_t>;
        boost::icl::interval_set<uint64_t> unfilled;
        unfilled += interval::closed(needed.lower, needed.upper);
        unfilled -= cached_ranges;
        cached_ranges += interval::closed(needed.lower, needed.upper);
        apply_files(candidate_files(unfilled), needed);
    }
    create_records(first, count);
}

// The requested clusters' blocks rounded out to whole coarse cells, held to
// the last cell and the device end; empty when they start past the map.
Clusters::BlockRange Clusters::needed_blocks(uint64_t first, uint64_t count) const
{
    if (coarse_map.empty() || device_blocks == 0)
        return {1, 0};
    const uint64_t cs = cluster_size;
    const uint64_t cc = coarse_chunk;
    const uint64_t last_cell_of_map = coarse_map.size() - 1;
    const uint64_t first_cell = first * cs / cc;
    const uint64_t last_cell = std::min<uint64_t>(((first + count) * cs - 1) / cc, last_cell_of_map);
    return {first_cell * cc, std::min<uint64_t>((last_cell + 1) * cc - 1, device_blocks - 1)};
}

// Files listed in the coarse cells of the unfilled blocks, ascending, once.
std::vector<uint64_t> Clusters::candidate_files(const boost::icl::interval_set<uint64_t>& unfilled) const
{
    const uint64_t cc = coarse_chunk;
    std::vector<uint64_t> candidates;
    for (const auto& range : unfilled) {
        uint64_t from = boost::icl::first(range) / cc;
        uint64_t to = std::min<uint64_t>(boost::icl::last(range) / cc, coarse_map.size() - 1);
        for (uint64_t cell = from; cell <= to; ++cell)
            candidates.insert(candidates.end(), coarse_map[cell].begin(), coarse_map[cell].end());
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    return candidates;
}

// Marks every cluster of `needed` that a candidate has blocks in. The
// clusters are gathered in a window of local lists first and merged into
// the cache in one ordered walk, so each (file, cluster) pair costs an
// append rather than a tree search, and every record stays ascending and
// free of repeats.
void Clusters::apply_files(const std::vector<uint64_t>& candidates, BlockRange needed)
{
    const uint64_t cs = cluster_size;
    const uint64_t first_c = needed.lower / cs;
    const uint64_t last_c = std::min<uint64_t>(needed.upper / cs, INT32_MAX);
    if (candidates.empty() || first_c > last_c)
        return;
    std::vector<std::vector<uint32_t>> gathered;
    std::vector<char> fragmented_flags;
    for (uint64_t w0 = first_c; w0 <= last_c; w0 += kGatherWindow) {
        const uint64_t w1 = std::min(last_c, w0 + kGatherWindow - 1);
        const BlockRange window = {std::max(needed.lower, w0 * cs),
                                   w1 == last_c ? needed.upper : std::min(needed.upper, (w1 + 1) * cs - 1)};
        gathered.assign(w1 - w0 + 1, {});
        fragmented_flags.assign(w1 - w0 + 1, 0);
        for (uint64_t i : candidates) {
            if (i >= files.size())
                continue; // a map older than the file list
            const f_info& file = files[i];
            for (const tuple& run : file.extents) {
                uint64_t s = run.start;
                uint64_t e = run.start + run.length - 1;
                if (s > window.upper || e < window.lower)
                    continue;
                uint64_t a = std::max(s, window.lower);
                uint64_t b = std::min(e, window.upper);
                const uint64_t last_cluster = std::min(b / cs, w1);
                for (uint64_t c = a / cs; c <= last_cluster; ++c) {
                    std::vector<uint32_t>& list = gathered[c - w0];
                    if (list.empty() || list.back() != uint32_t(i))
                        list.push_back(uint32_t(i));
                    if (file.fragmented)
                        fragmented_flags[c - w0] = 1;
                }
            }
        }
        merge_into_cache(w0, gathered, fragmented_flags);
    }
}

void Clusters::merge_into_cache(uint64_t first_c, std::vector<std::vector<uint32_t>>& gathered,
                                const std::vector<char>& fragmented_flags)
{
    auto it = cluster_cache.lower_bound(int32_t(first_c));
    for (size_t k = 0; k < gathered.size(); ++k) {
        if (gathered[k].empty())
            continue;
        const int32_t c = int32_t(first_c + k);
        while (it != cluster_cache.end() && it->first < c)
            ++it;
        if (it == cluster_cache.end() || it->first != c)
            it = cluster_cache.emplace_hint(it, c, cluster_info());
        cluster_info& info = it->second;
        if (info.files.empty()) {
            info.files.swap(gathered[k]);
        } else {
            const size_t mid = info.files.size();
            info.files.insert(info.files.end(), gathered[k].begin(), gathered[k].end());
            std::inplace_merge(info.files.begin(), info.files.begin() + mid, info.files.end());
            info.files.erase(std::unique(info.files.begin(), info.files.end()), info.files.end());
        }
        info.free = 0;
        if (fragmented_flags[k])
            info.fragmented = 1;
    }
}

// Gives every requested cluster a record. Records are kept tidy as they are
// filled, so a redraw of a filled screen is one ordered walk over its
// records. Indices the 32-bit key cannot hold are left out rather than
// wrapped onto another cluster's record.
void Clusters::create_records(uint64_t first, uint64_t count)
{
    const uint64_t end = std::min<uint64_t>(first + count, uint64_t(INT32_MAX) + 1);
    if (first >= end)
        return;
    auto it = cluster_cache.lower_bound(int32_t(first));
    for (uint64_t c = first; c < end; ++c, ++it) {
        if (it == cluster_cache.end() || it->first != int32_t(c))
            it = cluster_cache.emplace_hint(it, int32_t(c), cluster_info());
    }
}
