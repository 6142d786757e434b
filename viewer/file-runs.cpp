/*
 * Finds where a file's data lies on the device, as runs counted in blocks. The runs come either
 * fresh from the kernel through the FIEMAP ioctl or from the extents a scan record already holds.
 * Both ways fill the same flags field, the second with a marker of its own, and the text for a
 * run's kind is made from those flags through one table.
 */
#include "file-runs.h"

#include "i18n.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace {

constexpr uint32_t kExtentsPerCall = 1024;

// Closes the descriptor on every way out.
struct Descriptor {
    int fd;
    ~Descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
};

struct KindName {
    uint32_t flag;
    const char* name;
};

// Table order is the order of the words in run_kind_text. N_ only marks them for translation; the
// lookup happens there.
constexpr KindName kKindNames[] = {
    {kRunKindNotRead, N_("not read again")},
    {FIEMAP_EXTENT_UNKNOWN, N_("location unknown")},
    {FIEMAP_EXTENT_DELALLOC, N_("not yet allocated")},
    {FIEMAP_EXTENT_ENCODED, N_("encoded")},
    {FIEMAP_EXTENT_DATA_ENCRYPTED, N_("encrypted")},
    {FIEMAP_EXTENT_DATA_INLINE, N_("inline")},
    {FIEMAP_EXTENT_DATA_TAIL, N_("tail")},
    {FIEMAP_EXTENT_UNWRITTEN, N_("unwritten")},
    {FIEMAP_EXTENT_SHARED, N_("shared")},
};

// 4097 bytes in blocks of 4096 make 2 blocks, and 0 bytes make 0. `block_size` must not be 0,
// which read_file_runs rules out first.
uint64_t blocks_rounded_up(uint64_t bytes, uint64_t block_size)
{
    return (bytes + block_size - 1) / block_size;
}

} // namespace

bool read_file_runs(const std::string& path, uint64_t block_size, std::vector<FileRun>& runs)
{
    runs.clear();
    if (block_size == 0) {
        errno = EINVAL;
        return false;
    }
    // O_NONBLOCK and O_NOFOLLOW: whatever now stands at the path, opening it
    // neither waits nor leads elsewhere; the type is checked on what opened.
    Descriptor file{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0)
        return false;
    struct stat st;
    if (fstat(file.fd, &st) != 0)
        return false;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        errno = ENOTSUP;
        return false;
    }

    // One block of memory holds the request header and, right behind it, the array the kernel
    // fills with extents.
    std::vector<char> buffer(sizeof(struct fiemap) + kExtentsPerCall * sizeof(struct fiemap_extent));
    auto* request = reinterpret_cast<struct fiemap*>(buffer.data());
    uint64_t start = 0;
    for (;;) {
        // Clears the flags and counts of the previous round; the extents behind the header are
        // overwritten by the reply.
        std::fill(buffer.begin(), buffer.begin() + sizeof(struct fiemap), 0);
        request->fm_start = start;
        request->fm_length = FIEMAP_MAX_OFFSET - start;
        request->fm_extent_count = kExtentsPerCall;
        if (ioctl(file.fd, FS_IOC_FIEMAP, request) != 0)
            return false;
        const uint32_t mapped = request->fm_mapped_extents;
        // An empty file, or only a hole after `start`, maps nothing: that is success, possibly
        // with no runs.
        if (mapped == 0)
            return true;
        for (uint32_t i = 0; i < mapped; ++i) {
            const struct fiemap_extent& extent = request->fm_extents[i];
            runs.push_back({extent.fe_logical / block_size, extent.fe_physical / block_size,
                            blocks_rounded_up(extent.fe_length, block_size), extent.fe_flags});
        }
        const struct fiemap_extent& last = request->fm_extents[mapped - 1];
        // Offsets here are bytes: a last extent at 4 MiB, 1 MiB long, makes the next request start
        // at 5 MiB.
        const uint64_t next = last.fe_logical + last.fe_length;
        // A reply that does not move forward would be asked for forever.
        if ((last.fe_flags & FIEMAP_EXTENT_LAST) || next <= start)
            return true;
        start = next;
    }
}

std::vector<FileRun> runs_of_record(const Clusters::f_info& record)
{
    std::vector<FileRun> runs;
    runs.reserve(record.extents.size());
    // Records are laid end to end, so holes do not show: extents of 8 and 4 blocks get logical
    // starts 0 and 8.
    uint64_t logical = 0;
    for (const Clusters::tuple& extent : record.extents) {
        runs.push_back({logical, extent.start, extent.length, kRunKindNotRead});
        logical += extent.length;
    }
    return runs;
}

std::string run_kind_text(uint32_t flags)
{
    std::string text;
    for (const KindName& kind : kKindNames) {
        if (!(flags & kind.flag))
            continue;
        if (!text.empty())
            text += ", ";
        text += _(kind.name);
    }
    // Flags missing from the table, such as FIEMAP_EXTENT_LAST, add no word, so a run with only
    // those reads as "data".
    return text.empty() ? _("data") : text;
}
