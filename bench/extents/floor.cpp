// SPDX-License-Identifier: GPL-2.0-or-later
// The least any extent reader must do per file: open it, ask FS_IOC_FIEMAP
// until a call reports no extents, close it. With --with-status it also
// makes the two status calls shardscore has to make (stat64 of the path
// before the open, fstat64 of the opened file), which shows how much of
// shardscore's time is its own. Prints nothing; the exit status counts the
// files that could not be read (at most 255).
#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr unsigned kExtentsPerCall = 292; // a 16 KiB request, as the engine's

alignas(struct fiemap) unsigned char buffer[sizeof(struct fiemap) +
                                            kExtentsPerCall * sizeof(struct fiemap_extent)];

bool read_extents(const char* path, bool with_status)
{
    struct stat64 status;
    if (with_status && stat64(path, &status) != 0)
        return false;
    int fd = open(path, O_RDONLY | O_NOFOLLOW | O_LARGEFILE | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    if (with_status && fstat64(fd, &status) != 0) {
        close(fd);
        return false;
    }
    struct fiemap* request = reinterpret_cast<struct fiemap*>(buffer);
    memset(request, 0, sizeof *request);
    bool good = true;
    for (;;) {
        request->fm_extent_count = kExtentsPerCall;
        request->fm_length = ~0ULL;
        if (ioctl(fd, FS_IOC_FIEMAP, request) != 0) {
            good = false;
            break;
        }
        uint32_t n = request->fm_mapped_extents;
        if (n == 0)
            break;
        const struct fiemap_extent& last = request->fm_extents[n - 1];
        request->fm_start = last.fe_logical + last.fe_length;
    }
    close(fd);
    return good;
}

} // namespace

int main(int argc, char* argv[])
{
    int first = 1;
    bool with_status = argc > 1 && strcmp(argv[1], "--with-status") == 0;
    if (with_status)
        ++first;
    int failed = 0;
    for (int i = first; i < argc; ++i)
        if (!read_extents(argv[i], with_status) && failed < 255)
            ++failed;
    return failed;
}
