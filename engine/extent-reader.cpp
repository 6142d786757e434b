// SPDX-License-Identifier: GPL-2.0-or-later
#include "extent-reader.h"

#include "btrfs-file-extents.h"
#include "terminal-text.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <unistd.h>
#include <xfs/xfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace extents {

namespace {

int file_system_block_size(int fd)
{
    int fsb = 0;
    if (ioctl(fd, FIGETBSZ, &fsb) != 0)
        return -1;
    return fsb;
}

uint64_t blocks_of(uint64_t bytes, uint64_t bs)
{
    return std::min<uint64_t>((bytes - 1) / bs + 1, Clusters::kMaxRunLength);
}

void extend_to(Clusters::tuple& run, uint64_t end, uint8_t kind)
{
    run.length = std::min<uint64_t>(end - run.start, Clusters::kMaxRunLength);
    run.kind |= kind;
}

uint8_t kind_of(const struct fiemap_extent& extent)
{
    const uint32_t flags = extent.fe_flags;
    if (flags & (FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN))
        return Clusters::unplaced;
    if (flags & FIEMAP_EXTENT_DATA_INLINE)
        return Clusters::inline_data;
    uint8_t kind = 0;
    if (flags & FIEMAP_EXTENT_ENCODED)
        kind |= Clusters::compressed;
    if (flags & FIEMAP_EXTENT_UNWRITTEN)
        kind |= Clusters::unwritten;
    if (flags & FIEMAP_EXTENT_SHARED)
        kind |= Clusters::shared;
    return kind;
}

const OnDiskExtent* find_on_disk(const OnDiskExtents* on_disk, uint64_t position)
{
    if (on_disk == nullptr)
        return nullptr;
    auto it = std::lower_bound(on_disk->begin(), on_disk->end(), position,
                               [](const OnDiskExtent& e, uint64_t p) { return e.position < p; });
    return it != on_disk->end() && it->position == position && it->bytes > 0 ? &*it : nullptr;
}

// A run of `bs` blocks: start rounded down, length up. Data without a
// position is given none rather than the address the kernel fills in.
Clusters::tuple to_run(const struct fiemap_extent& extent, uint64_t bs, const OnDiskExtents* on_disk)
{
    uint8_t kind = kind_of(extent);
    if (kind & Clusters::kNoPosition)
        return {0, blocks_of(extent.fe_length, bs), kind};
    uint64_t bytes = extent.fe_length;
    if (kind & Clusters::compressed) {
        if (const OnDiskExtent* found = find_on_disk(on_disk, extent.fe_physical))
            bytes = found->bytes;
        else
            kind |= Clusters::disk_estimated; // at most its decoded length
    }
    return {extent.fe_physical / bs, blocks_of(bytes, bs), kind};
}

std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string printed(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    int length = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string text(length > 0 ? size_t(length) : 0, '\0');
    if (length > 0)
        vsnprintf(&text[0], text.size() + 1, format, again);
    va_end(again);
    return text;
}

} // namespace

// `path` as the stream its message goes to shows it: escaped on a terminal,
// where a name of anyone's choosing could otherwise act as a command.
std::string shown_path(bool to_stdout, const char* path)
{
    static const TerminalText out = TerminalText::for_stream(stdout);
    static const TerminalText err = TerminalText::for_stream(stderr);
    return (to_stdout ? out : err)(path);
}

bool is_measurable_type(mode_t mode)
{
    return S_ISDIR(mode) || S_ISREG(mode);
}

int open_for_extents(int dir_fd, const char* name)
{
    int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_LARGEFILE | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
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

int64_t run_unit(int fd, const struct stat64& status)
{
    if (status.st_blksize > 0)
        return status.st_blksize;
    return file_system_block_size(fd);
}

void append_run(std::vector<Clusters::tuple>& runs, Clusters::tuple run)
{
    if (runs.empty()) {
        runs.push_back(run);
        return;
    }
    Clusters::tuple& last = runs.back();
    const uint8_t nowhere = last.kind & Clusters::kNoPosition;
    if (nowhere || !run.placed()) {
        // Data without a position is one piece however the kernel splits it.
        if (nowhere == (run.kind & Clusters::kNoPosition))
            extend_to(last, last.length + run.length, run.kind);
        else
            runs.push_back(run);
        return;
    }
    const uint64_t end = last.start + last.length;
    const uint64_t run_end = run.start + run.length;
    if (run.start == end) {
        extend_to(last, run_end, run.kind);
    } else if ((last.kind & Clusters::disk_estimated) && run.start > last.start && run.start < end) {
        // Extents do not overlap on disk, so the estimated one ends where
        // this one starts, or before: the disk reads on.
        extend_to(last, run_end, run.kind);
    } else if ((last.kind & run.kind & Clusters::compressed) && run.start >= last.start && run.start < end) {
        // Another piece of an on-disk extent the run already holds.
        extend_to(last, std::max(end, run_end), run.kind);
    } else {
        runs.push_back(run);
    }
}

void sort_on_disk(OnDiskExtents& on_disk)
{
    std::sort(on_disk.begin(), on_disk.end(),
              [](const OnDiskExtent& a, const OnDiskExtent& b) { return a.position < b.position; });
    on_disk.erase(std::unique(on_disk.begin(), on_disk.end(),
                              [](const OnDiskExtent& a, const OnDiskExtent& b) { return a.position == b.position; }),
                  on_disk.end());
}

bool has_compressed_extents(const struct fiemap& reply)
{
    const uint32_t n = std::min(reply.fm_mapped_extents, reply.fm_extent_count);
    for (uint32_t e = 0; e < n; ++e) {
        if (kind_of(reply.fm_extents[e]) & Clusters::compressed)
            return true;
    }
    return false;
}

uint64_t append_fiemap_reply(const struct fiemap& reply, uint64_t block_size, std::vector<Clusters::tuple>& runs,
                             const OnDiskExtents* on_disk)
{
    // Never read past what was asked for.
    const uint32_t n = std::min(reply.fm_mapped_extents, reply.fm_extent_count);
    if (n == 0 || block_size == 0)
        return 0;
    uint64_t logical = reply.fm_start; // where the file's data continues without a hole
    for (uint32_t e = 0; e < n; ++e) {
        const struct fiemap_extent& extent = reply.fm_extents[e];
        if (extent.fe_length == 0)
            continue; // a run of no blocks would make the severity divide by zero
        Clusters::tuple run = to_run(extent, block_size, on_disk);
        if (extent.fe_logical > logical)
            run.kind |= Clusters::after_hole;
        logical = std::max<uint64_t>(logical, extent.fe_logical + extent.fe_length);
        append_run(runs, run);
    }
    const struct fiemap_extent& last = reply.fm_extents[n - 1];
    uint64_t next = last.fe_logical + last.fe_length;
    // A reply that does not move forward would be asked for forever.
    return next <= reply.fm_start ? 0 : next;
}

Reader::Reader(bool quiet_fiemap_errors, std::vector<Message>* deferred)
    : quiet_fiemap_errors_(quiet_fiemap_errors), deferred_(deferred)
{
}

void Reader::say(bool to_stdout, const std::string& text)
{
    if (deferred_) {
        deferred_->push_back({to_stdout, text});
        return;
    }
    FILE* stream = to_stdout ? stdout : stderr;
    fputs(text.c_str(), stream);
    fflush(stream);
}

bool Reader::read_runs(int fd, const char* path, const struct stat64& status, int64_t unit,
                       std::vector<Clusters::tuple>& runs)
{
    struct fiemap* request = reinterpret_cast<struct fiemap*>(buffer_);
    memset(request, 0, sizeof(struct fiemap));
    const OnDiskExtents* on_disk = nullptr;
    bool looked_on_disk = false;
    unmapped_directory_ = false;
    for (;;) {
        request->fm_extent_count = kExtentsPerCall;
        request->fm_length = ~0ULL;
        if (ioctl(fd, FS_IOC_FIEMAP, request) == -1) {
            int err = errno;
            bool answered = false;
            if (err == EOPNOTSUPP && request->fm_start == 0 && S_ISDIR(status.st_mode)) {
                bool read = read_directory_runs(fd, unit, runs, &answered);
                if (answered)
                    return read;
            }
            if (!quiet_fiemap_errors_)
                say(false, printed("%s, fiemap get count error %d:\"%s\"\n", shown_path(false, path).c_str(), err,
                                   strerror(err)));
            errno = err;
            if (fibmap_fallback(fd, path, status, request) == -1) {
                if (errno != ENOTTY && S_ISDIR(status.st_mode) && keep_unmapped_directories_ && request->fm_start == 0) {
                    // The scan counts these and says so once at its end.
                    runs.clear();
                    unmapped_directory_ = true;
                    return true;
                }
                if (errno != ENOTTY)
                    say(false, printed("%s, fibmap fallback failed.\n", shown_path(false, path).c_str()));
                return false;
            }
        }
        if (!looked_on_disk && has_compressed_extents(*request)) {
            on_disk = on_disk_extents(fd);
            looked_on_disk = true;
        }
        uint64_t next = append_fiemap_reply(*request, uint64_t(unit), runs, on_disk);
        if (next == 0) {
            // The data ends before the file does: a hole at its end.
            if (!runs.empty() && request->fm_start < uint64_t(std::max<int64_t>(status.st_size, 0)))
                runs.back().kind |= Clusters::after_hole;
            return true;
        }
        request->fm_start = next;
    }
}

const OnDiskExtents* Reader::on_disk_extents(int fd)
{
    struct statfs fs;
    if (tree_search_refused_ || fstatfs(fd, &fs) != 0 || fs.f_type != BTRFS_SUPER_MAGIC)
        return nullptr;
    std::string error;
    // Without the right (EPERM) or with a reply that does not hold together,
    // the runs keep their estimate and say so. A right refused once stays
    // refused for the rest of the scan.
    int rc = btrfs_file::read_file_extents(fd, search_buffer_, &items_, &error);
    if (rc == -EPERM)
        tree_search_refused_ = true;
    if (rc != 0)
        return nullptr;
    const std::vector<btrfs_items::FileExtent>& items = items_;
    on_disk_.clear();
    for (const btrfs_items::FileExtent& item : items) {
        if (!item.is_inline() && !item.is_hole() && item.compression != 0)
            on_disk_.push_back({item.disk_bytenr, item.disk_num_bytes});
    }
    sort_on_disk(on_disk_);
    return &on_disk_;
}

// XFS keeps a directory's entries in blocks of its own, which GETBMAPX maps;
// btrfs keeps them in its tree, so its directories have no data runs.
// `*answered` is false for any other file system, which has the usual
// fallback.
bool Reader::read_directory_runs(int fd, int64_t unit, std::vector<Clusters::tuple>& runs, bool* answered)
{
    struct statfs fs;
    *answered = false;
    if (fstatfs(fd, &fs) != 0)
        return false;
    if (fs.f_type == BTRFS_SUPER_MAGIC) {
        *answered = true;
        return true;
    }
    if (fs.f_type == XFS_SUPER_MAGIC && read_xfs_directory(fd, unit, runs)) {
        *answered = true;
        return true;
    }
    return false;
}

bool Reader::read_xfs_directory(int fd, int64_t unit, std::vector<Clusters::tuple>& runs)
{
    constexpr int64_t kSector = 512; // GETBMAPX counts in 512-byte units
    constexpr int32_t kSlots = int32_t(kBufferBytes / sizeof(struct getbmapx));
    struct getbmapx* map = reinterpret_cast<struct getbmapx*>(buffer_);
    const uint64_t bs = uint64_t(unit);
    int64_t offset = 0;
    int64_t mapped_to = 0; // where the directory's blocks go on without a hole, as xfs_db's bmap shows them
    for (;;) {
        memset(map, 0, sizeof *map);
        map[0].bmv_offset = offset;
        // Past the directory's size too: its leaf and free-space blocks lie
        // far above it, and -1 would stop at the size.
        map[0].bmv_length = INT64_MAX / 2 - offset;
        map[0].bmv_count = kSlots;
        map[0].bmv_iflags = BMV_IF_PREALLOC | BMV_IF_DELALLOC | BMV_IF_NO_HOLES;
        if (ioctl(fd, XFS_IOC_GETBMAPX, map) != 0)
            return false;
        const int32_t n = std::min(map[0].bmv_entries, kSlots - 1);
        for (int32_t i = 1; i <= n; ++i) {
            const struct getbmapx& e = map[i];
            if (e.bmv_length <= 0 || e.bmv_block == -1)
                continue; // a hole
            uint8_t kind = 0;
            if (e.bmv_oflags & BMV_OF_PREALLOC)
                kind |= Clusters::unwritten;
            if (e.bmv_oflags & BMV_OF_SHARED)
                kind |= Clusters::shared;
            // Data blocks start at 0, the leaf and free-space blocks at fixed
            // offsets far above: the gaps are holes as a file's are.
            if (e.bmv_offset > mapped_to)
                kind |= Clusters::after_hole;
            mapped_to = std::max<int64_t>(mapped_to, e.bmv_offset + e.bmv_length);
            const uint64_t bytes = uint64_t(e.bmv_length) * kSector;
            if (e.bmv_block < 0 || (e.bmv_oflags & BMV_OF_DELALLOC))
                append_run(runs, {0, blocks_of(bytes, bs), Clusters::unplaced});
            else
                append_run(runs, {uint64_t(e.bmv_block) * kSector / bs, blocks_of(bytes, bs), kind});
        }
        if (n < kSlots - 1)
            return true;
        const int64_t next = map[n].bmv_offset + map[n].bmv_length;
        if (next <= offset)
            return true;
        offset = next;
    }
}

int Reader::fibmap_fallback(int fd, const char* path, const struct stat64& status, struct fiemap* buffer)
{
    int fsb = file_system_block_size(fd);
    if (fsb <= 0) {
        int err = fsb < 0 ? errno : EINVAL;
        say(true, printed("%s FIGETBSZ unavailable, %d\n", shown_path(true, path).c_str(), err));
        errno = err;
        return -1;
    }
    buffer->fm_mapped_extents = 0;
    if (status.st_size == 0)
        return 0;

    int64_t nblocks = (status.st_size - 1) / fsb + 1;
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
            if (b != first && err != ENOTTY)
                say(true, printed("%s FIBMAP unavailable, %d, %s\n", shown_path(true, path).c_str(), err, strerror(err)));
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
            // counted again. The runs still join where they touch on the
            // device, holes or not.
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

} // namespace extents
