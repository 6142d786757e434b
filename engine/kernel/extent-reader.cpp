// SPDX-License-Identifier: GPL-2.0-or-later
#include "kernel/extent-reader.h"

#include "kernel/btrfs-file-extents.h"
#include "text/terminal-text.h"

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
    return std::min<uint64_t>((bytes - 1) / bs + 1, record::kMaxRunLength);
}

void extend_to(record::Run& run, uint64_t end, uint8_t kind)
{
    run.length = std::min<uint64_t>(end - run.start, record::kMaxRunLength);
    run.kind |= kind;
}

uint8_t kind_of(const struct fiemap_extent& extent)
{
    const uint32_t flags = extent.fe_flags;
    if (flags & (FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN))
        return record::unplaced;
    if (flags & FIEMAP_EXTENT_DATA_INLINE)
        return record::inline_data;
    uint8_t kind = 0;
    if (flags & FIEMAP_EXTENT_ENCODED)
        kind |= record::compressed;
    if (flags & FIEMAP_EXTENT_UNWRITTEN)
        kind |= record::unwritten;
    if (flags & FIEMAP_EXTENT_SHARED)
        kind |= record::shared;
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
record::Run to_run(const struct fiemap_extent& extent, uint64_t bs, const OnDiskExtents* on_disk)
{
    uint8_t kind = kind_of(extent);
    if (kind & record::kNoPosition)
        return {0, blocks_of(extent.fe_length, bs), kind};
    uint64_t bytes = extent.fe_length;
    if (kind & record::compressed) {
        if (const OnDiskExtent* found = find_on_disk(on_disk, extent.fe_physical))
            bytes = found->bytes;
        else
            kind |= record::disk_estimated; // at most its decoded length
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

// Appends one run, joining it to the last where they touch on the device;
// a run past the end of the file joins only another such run.
void append_run(std::vector<record::Run>& runs, record::Run run)
{
    if (runs.empty()) {
        runs.push_back(run);
        return;
    }
    record::Run& last = runs.back();
    if ((last.kind ^ run.kind) & record::past_eof) {
        runs.push_back(run); // blocks never read with the file stay apart from its data
        return;
    }
    const uint8_t nowhere = last.kind & record::kNoPosition;
    if (nowhere || !run.placed()) {
        // Data without a position is one piece however the kernel splits it.
        if (nowhere == (run.kind & record::kNoPosition))
            extend_to(last, last.length + run.length, run.kind);
        else
            runs.push_back(run);
        return;
    }
    const uint64_t end = last.start + last.length;
    const uint64_t run_end = run.start + run.length;
    if (run.start == end) {
        extend_to(last, run_end, run.kind);
    } else if ((last.kind & record::disk_estimated) && run.start > last.start && run.start < end) {
        // Extents do not overlap on disk, so the estimated one ends where
        // this one starts, or before: the disk reads on.
        extend_to(last, run_end, run.kind);
    } else if ((last.kind & run.kind & record::compressed) && run.start >= last.start && run.start < end) {
        // Another piece of an on-disk extent the run already holds.
        extend_to(last, std::max(end, run_end), run.kind);
    } else {
        runs.push_back(run);
    }
}

// Whether any extent of the reply is compressed data with a position.
bool has_compressed_extents(const struct fiemap& reply)
{
    const uint32_t n = std::min(reply.fm_mapped_extents, reply.fm_extent_count);
    for (uint32_t e = 0; e < n; ++e) {
        if (kind_of(reply.fm_extents[e]) & record::compressed)
            return true;
    }
    return false;
}

// The file block where a file of `size` bytes ends; no end for no size
// (UINT64_MAX: a directory's blocks are all its own).
uint64_t end_of_file_block(uint64_t size, uint64_t block_size)
{
    return size == UINT64_MAX ? UINT64_MAX : size / block_size + (size % block_size != 0);
}

// Appends placed run `run`, which holds the file's blocks from
// `first_block` on, as append_run does, its blocks from `eof_block` on (the
// file system allocated them ahead of the writes) as a run of their own
// marked past_eof.
void append_file_run(std::vector<record::Run>& runs, record::Run run, uint64_t first_block,
                     uint64_t eof_block)
{
    if (first_block < eof_block) {
        const uint64_t inside = std::min<uint64_t>(eof_block - first_block, run.length);
        append_run(runs, {run.start, inside, uint8_t(run.kind)});
        if (inside == run.length)
            return;
        run = {run.start + inside, run.length - inside, uint8_t(run.kind & ~record::after_hole)};
    }
    run.kind |= record::past_eof;
    append_run(runs, run);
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

void sort_on_disk(OnDiskExtents& on_disk)
{
    std::sort(on_disk.begin(), on_disk.end(),
              [](const OnDiskExtent& a, const OnDiskExtent& b) { return a.position < b.position; });
    on_disk.erase(std::unique(on_disk.begin(), on_disk.end(),
                              [](const OnDiskExtent& a, const OnDiskExtent& b) { return a.position == b.position; }),
                  on_disk.end());
}

namespace {

// The pieces of compressed record `record` as the items tell them, appended
// to `pieces`; false, with `pieces` as it was, where the items leave part of
// the record uncovered or cover it with anything but compressed extents.
bool append_item_pieces(const struct fiemap_extent& record, const std::vector<btrfs_items::FileExtent>& items,
                        std::vector<struct fiemap_extent>& pieces)
{
    const uint64_t end = record.fe_logical + record.fe_length;
    auto item = std::upper_bound(items.begin(), items.end(), record.fe_logical,
                                 [](uint64_t offset, const btrfs_items::FileExtent& e) {
                                     return offset < e.file_offset + e.num_bytes;
                                 });
    const size_t before = pieces.size();
    uint64_t logical = record.fe_logical;
    for (; logical < end && item != items.end(); ++item) {
        if (item->file_offset > logical || item->is_inline() || item->is_hole() || item->compression == 0)
            break;
        struct fiemap_extent piece = record;
        piece.fe_logical = logical;
        piece.fe_physical = item->disk_bytenr;
        piece.fe_length = std::min(end, item->file_offset + item->num_bytes) - logical;
        pieces.push_back(piece);
        logical += piece.fe_length;
    }
    if (logical == end)
        return true;
    pieces.resize(before);
    return false;
}

} // namespace

const struct fiemap& split_compressed_records(const struct fiemap& reply,
                                              const std::vector<btrfs_items::FileExtent>& items,
                                              std::vector<uint64_t>& storage)
{
    const uint32_t n = std::min(reply.fm_mapped_extents, reply.fm_extent_count);
    std::vector<struct fiemap_extent> pieces;
    pieces.reserve(n);
    for (uint32_t e = 0; e < n; ++e) {
        const struct fiemap_extent& record = reply.fm_extents[e];
        const uint8_t kind = kind_of(record);
        if (!(kind & record::compressed) || (kind & record::kNoPosition) || record.fe_length == 0 ||
            !append_item_pieces(record, items, pieces))
            pieces.push_back(record);
    }
    const size_t bytes = sizeof(struct fiemap) + pieces.size() * sizeof(struct fiemap_extent);
    storage.assign((bytes + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
    auto* split = reinterpret_cast<struct fiemap*>(storage.data());
    std::memcpy(split, &reply, sizeof(struct fiemap));
    split->fm_mapped_extents = split->fm_extent_count = uint32_t(pieces.size());
    std::copy(pieces.begin(), pieces.end(), split->fm_extents);
    return *split;
}

namespace {

// Appends the run of `extent`; compressed data keeps its on-disk length
// whole, as it is not laid out block for block.
void append_extent(const struct fiemap_extent& extent, uint8_t extra_kind, uint64_t block_size,
                   const OnDiskExtents* on_disk, uint64_t eof_block, std::vector<record::Run>& runs)
{
    record::Run run = to_run(extent, block_size, on_disk);
    run.kind |= extra_kind;
    if (!run.placed() || (run.kind & record::compressed))
        append_run(runs, run);
    else
        append_file_run(runs, run, extent.fe_logical / block_size, eof_block);
}

} // namespace

namespace {

// Appends where each run not yet in `offsets` begins in the file: the
// extent's first block, or the end of the file for what lies past it.
void note_offsets(std::vector<uint64_t>& offsets, const std::vector<record::Run>& runs, uint64_t first_block,
                  uint64_t eof_block)
{
    while (offsets.size() < runs.size()) {
        const bool past_end = runs[offsets.size()].kind & record::past_eof;
        offsets.push_back(past_end ? std::max(first_block, eof_block) : first_block);
    }
}

// Whether `reply` ends with the extent the kernel marks as the file's last.
bool has_last_extent(const struct fiemap& reply)
{
    const uint32_t n = std::min(reply.fm_mapped_extents, reply.fm_extent_count);
    return n != 0 && (reply.fm_extents[n - 1].fe_flags & FIEMAP_EXTENT_LAST);
}

} // namespace

uint64_t append_fiemap_reply(const struct fiemap& reply, uint64_t block_size, std::vector<record::Run>& runs,
                             const OnDiskExtents* on_disk, uint64_t end_of_file, std::vector<uint64_t>* offsets)
{
    // Never read past what was asked for.
    const uint32_t n = std::min(reply.fm_mapped_extents, reply.fm_extent_count);
    if (n == 0 || block_size == 0)
        return 0;
    uint64_t logical = reply.fm_start; // where the file's data continues without a hole
    const uint64_t eof_block = end_of_file_block(end_of_file, block_size);
    for (uint32_t e = 0; e < n; ++e) {
        const struct fiemap_extent& extent = reply.fm_extents[e];
        if (extent.fe_length == 0)
            continue; // a run of no blocks would make the severity divide by zero
        const uint8_t hole_before = extent.fe_logical > logical ? record::after_hole : 0;
        logical = std::max<uint64_t>(logical, extent.fe_logical + extent.fe_length);
        append_extent(extent, hole_before, block_size, on_disk, eof_block, runs);
        if (offsets)
            note_offsets(*offsets, runs, extent.fe_logical / block_size, eof_block);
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
                       std::vector<record::Run>& runs)
{
    struct fiemap* request = reinterpret_cast<struct fiemap*>(buffer_);
    memset(request, 0, sizeof(struct fiemap));
    const OnDiskExtents* on_disk = nullptr;
    bool looked_on_disk = false;
    unmapped_directory_ = false;
    // A directory's blocks are its own whatever its size says.
    const uint64_t end_of_file = S_ISREG(status.st_mode) ? uint64_t(std::max<int64_t>(status.st_size, 0)) : UINT64_MAX;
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
        const struct fiemap& reply = on_disk ? split_compressed_records(*request, items_, split_buffer_) : *request;
        uint64_t next = append_fiemap_reply(reply, uint64_t(unit), runs, on_disk, end_of_file, offsets_);
        // The kernel marks the file's last extent: asking past it would cost
        // every file a second call that finds nothing.
        const bool last = has_last_extent(*request);
        if (next == 0 || last) {
            const uint64_t data_end = last && next != 0 ? next : request->fm_start;
            // The data ends before the file does: a hole at its end.
            if (!runs.empty() && data_end < uint64_t(std::max<int64_t>(status.st_size, 0)))
                runs.back().kind |= record::after_hole;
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
bool Reader::read_directory_runs(int fd, int64_t unit, std::vector<record::Run>& runs, bool* answered)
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

bool Reader::read_xfs_directory(int fd, int64_t unit, std::vector<record::Run>& runs)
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
                kind |= record::unwritten;
            if (e.bmv_oflags & BMV_OF_SHARED)
                kind |= record::shared;
            // Data blocks start at 0, the leaf and free-space blocks at fixed
            // offsets far above: the gaps are holes as a file's are.
            if (e.bmv_offset > mapped_to)
                kind |= record::after_hole;
            mapped_to = std::max<int64_t>(mapped_to, e.bmv_offset + e.bmv_length);
            const uint64_t bytes = uint64_t(e.bmv_length) * kSector;
            if (e.bmv_block < 0 || (e.bmv_oflags & BMV_OF_DELALLOC))
                append_run(runs, {0, blocks_of(bytes, bs), record::unplaced});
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
