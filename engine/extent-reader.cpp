#include "extent-reader.h"

#include "terminal-text.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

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

uint64_t append_fiemap_reply(const struct fiemap& reply, uint64_t block_size, std::vector<Clusters::tuple>& runs)
{
    // Never read past what was asked for.
    const uint32_t n = std::min(reply.fm_mapped_extents, reply.fm_extent_count);
    if (n == 0 || block_size == 0)
        return 0;
    for (uint32_t e = 0; e < n; ++e) {
        if (reply.fm_extents[e].fe_length == 0)
            continue; // a run of no blocks would make the severity divide by zero
        append_run(runs, to_run(reply.fm_extents[e], block_size));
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
    for (;;) {
        request->fm_extent_count = kExtentsPerCall;
        request->fm_length = ~0ULL;
        if (ioctl(fd, FS_IOC_FIEMAP, request) == -1) {
            int err = errno;
            if (!quiet_fiemap_errors_)
                say(false, printed("%s, fiemap get count error %d:\"%s\"\n", shown_path(false, path).c_str(), err,
                                   strerror(err)));
            errno = err;
            if (fibmap_fallback(fd, path, status, request) == -1) {
                if (errno != ENOTTY)
                    say(false, printed("%s, fibmap fallback failed.\n", shown_path(false, path).c_str()));
                return false;
            }
        }
        uint64_t next = append_fiemap_reply(*request, uint64_t(unit), runs);
        if (next == 0)
            return true;
        request->fm_start = next;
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
