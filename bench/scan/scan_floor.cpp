// SPDX-License-Identifier: GPL-2.0-or-later
// The least work a walk must do to learn where every entry of a tree lies:
// the scan's own walk (fts with no status for non-directories, no links
// followed, one file system, no chdir), one lstat per entry, open, the
// FIEMAP loop, close. Nothing is kept, rated or stored.
//
// usage: scan_floor [--stop-at-last] <root>
//   --stop-at-last  end each file's loop at the extent flagged last instead
//                   of asking again until a call maps nothing
// Prints "entries N extents M path_bytes P" on standard output.
#include <fcntl.h>
#include <fts.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

const unsigned kExtentsPerCall = 292; // what a 16 KiB request holds

struct Totals {
    uint64_t entries = 0;
    uint64_t extents = 0;
    uint64_t path_bytes = 0;
};

alignas(8) unsigned char request_buffer[sizeof(fiemap) + kExtentsPerCall * sizeof(fiemap_extent)];

// Extent count of the open file, or -1 when the kernel will not say.
long read_extents(int fd, bool stop_at_last)
{
    fiemap* request = reinterpret_cast<fiemap*>(request_buffer);
    std::memset(request, 0, sizeof *request);
    long total = 0;
    for (;;) {
        request->fm_length = ~uint64_t(0);
        request->fm_extent_count = kExtentsPerCall;
        if (ioctl(fd, FS_IOC_FIEMAP, request) != 0)
            return -1;
        unsigned n = request->fm_mapped_extents;
        if (n == 0)
            return total;
        total += n;
        const fiemap_extent& last = request->fm_extents[n - 1];
        if (stop_at_last && (last.fe_flags & FIEMAP_EXTENT_LAST))
            return total;
        request->fm_start = last.fe_logical + last.fe_length;
    }
}

bool accepted(const FTSENT* entry)
{
    switch (entry->fts_info) {
    case FTS_D:
    case FTS_F:
    case FTS_NS:
    case FTS_NSOK:
        return true;
    default:
        return false;
    }
}

void visit(const FTSENT* entry, dev_t root_device, bool stop_at_last, Totals* totals)
{
    struct stat st;
    if (lstat(entry->fts_path, &st) != 0 || st.st_dev != root_device)
        return;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
        return;
    int fd = open(entry->fts_path, O_RDONLY | O_NOFOLLOW);
    if (fd < 0)
        return;
    long extents = read_extents(fd, stop_at_last);
    close(fd);
    if (extents < 0)
        return;
    totals->entries++;
    totals->extents += uint64_t(extents);
    totals->path_bytes += entry->fts_pathlen;
}

} // namespace

int main(int argc, char* argv[])
{
    bool stop_at_last = argc > 1 && std::strcmp(argv[1], "--stop-at-last") == 0;
    int first = stop_at_last ? 2 : 1;
    if (argc != first + 1) {
        std::fprintf(stderr, "usage: scan_floor [--stop-at-last] <root>\n");
        return 2;
    }
    char* root = argv[first];
    struct stat root_status;
    if (stat(root, &root_status) != 0) {
        std::perror(root);
        return 1;
    }
    char* roots[] = {root, nullptr};
    FTS* walk = fts_open(roots, FTS_NOCHDIR | FTS_NOSTAT | FTS_PHYSICAL | FTS_XDEV, nullptr);
    if (!walk) {
        std::perror("fts_open");
        return 1;
    }
    Totals totals;
    while (FTSENT* entry = fts_read(walk))
        if (accepted(entry))
            visit(entry, root_status.st_dev, stop_at_last, &totals);
    fts_close(walk);
    std::printf("entries %llu extents %llu path_bytes %llu\n", (unsigned long long)totals.entries,
                (unsigned long long)totals.extents, (unsigned long long)totals.path_bytes);
    return 0;
}
