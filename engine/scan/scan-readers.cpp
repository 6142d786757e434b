// SPDX-License-Identifier: GPL-2.0-or-later
// What an extent reader does with one job: open the entry relative to its
// directory, check it is a file or directory of the scan's own mount, read
// its runs and rate them.
#include "scan/scan-jobs.h"

#include "record/severity.h"
#include "scan/tree-walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>

namespace scan {

namespace {

void report_unopened(const Job& job, Result& out, const ReadSettings& settings, int error)
{
    out.error = error;
    // Gone between the directory listing and the open: nothing was left out.
    if (error == ENOENT || error == ENOTDIR)
        return;
    out.unreadable = true; // named when handed over, so the scan can say which entries it left out
    if (!settings.quiet_open_errors)
        out.messages.push_back({false, "can't open file/dir: " + extents::shown_path(false, job.path().c_str()) + "\n"});
}

bool in_territory(const struct statx& status, const ReadSettings& settings)
{
    return !settings.check_territory || settings.territory.holds(status);
}

// Opens a file entry for its extents and takes its status from the open
// descriptor: one status call, and it is the status of what is read.
// -1 when it is not to be measured; `out` then says why.
int open_entry(const Job& job, const ReadSettings& settings, struct stat64& status, Result& out)
{
    if (job.kind == Job::Kind::entry && job.type == DT_LNK) {
        // Links are never followed, so a link has no extents of its own.
        out.error = ELOOP;
        if (!settings.quiet_open_errors)
            out.messages.push_back({false, "can't open file/dir: " + extents::shown_path(false, job.path().c_str()) + "\n"});
        return -1;
    }
    int fd = openat(job.parent_fd(), job.name.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_LARGEFILE | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        report_unopened(job, out, settings, errno);
        return -1;
    }
    struct statx opened;
    if (statx(fd, "", AT_EMPTY_PATH, kStatxMask, &opened) != 0) {
        report_unopened(job, out, settings, errno);
        close(fd);
        return -1;
    }
    if (!in_territory(opened, settings)) {
        close(fd); // a file mounted over another inside the tree
        out.error = EXDEV;
        return -1;
    }
    status = to_stat64(opened);
    if (!extents::is_measurable_type(status.st_mode)) {
        // Swapped for a FIFO or device since the listing: closed untouched.
        close(fd);
        if (job.kind == Job::Kind::operand) {
            out.error = 0;
            return -1;
        }
        report_unopened(job, out, settings, EINVAL);
        out.unreadable = false;
        return -1;
    }
    return fd;
}

const placement::FileSystem& placement_of(const ReadSettings& settings, const struct stat64& status, int fd)
{
    static const placement::FileSystem as_reported;
    if (settings.placement)
        return *settings.placement;
    return settings.placements ? settings.placements->of(status.st_dev, fd) : as_reported;
}

void measure_job(Job& job, Result& out, extents::Reader& reader, const ReadSettings& settings)
{
    int fd = -1;
    bool own_fd = false;
    struct stat64 status;
    switch (job.kind) {
    case Job::Kind::lost:
        out.unreadable = true;
        out.error = ESTALE;
        return;
    case Job::Kind::unopened:
        report_unopened(job, out, settings, job.error);
        return;
    case Job::Kind::directory:
        fd = job.self->fd;
        status = job.status;
        break;
    case Job::Kind::entry:
    case Job::Kind::operand:
        fd = open_entry(job, settings, status, out);
        if (fd < 0)
            return;
        own_fd = true;
        break;
    }

    reader.set_deferred(&out.messages);
    // A walk lists a directory it cannot map as unmeasured; a named operand
    // fails with the reader's message as before.
    reader.set_keep_unmapped_directories(job.kind != Job::Kind::operand);
    record::Record& record = out.record;
    const int64_t unit = extents::run_unit(fd, status);
    // The reader names the entry only in its messages: a path made for this
    // read alone, never kept with the result.
    const bool read = unit > 0 && reader.read_runs(fd, job.path().c_str(), status, unit, record.extents);
    if (read)
        placement_of(settings, status, fd).place(record.extents, uint64_t(unit));
    if (own_fd)
        close(fd);
    if (!read) {
        out.error = unit > 0 ? EOPNOTSUPP : EINVAL;
        record.extents.clear();
        return;
    }
    // Rated last, from where the runs lie on the device.
    record.severity = severity::of_runs(record.extents, unit);
    record.fragmented = record.severity >= severity::kFragmented ? 1 : 0;
    record.size = status.st_size;
    record.is_dir = S_ISDIR(status.st_mode) ? 1 : 0;
    record.unmeasured = reader.unmapped_directory();
    out.measured = true;
}

} // namespace

int Job::parent_fd() const { return parent ? parent->fd : AT_FDCWD; }

// A chain of parents that no one else holds is let go one node at a time:
// released by recursion, a tree some hundred thousand levels deep would
// overflow the stack.
PathNode::~PathNode()
{
    std::shared_ptr<const PathNode> up = std::move(parent);
    while (up && up.use_count() == 1) {
        std::shared_ptr<const PathNode> next = std::move(const_cast<PathNode&>(*up).parent);
        up = std::move(next);
    }
}

std::string full_path(const PathNode* directory, const std::string& name)
{
    // Only the root's name may end in a slash; the separator after it is
    // then left out. Sized first, then filled from the end up.
    auto separator_after = [](const PathNode* node) { return node->name.empty() || node->name.back() != '/'; };
    size_t size = name.size();
    for (const PathNode* node = directory; node; node = node->parent.get())
        size += node->name.size() + (separator_after(node) ? 1 : 0);
    std::string path(size, '\0');
    size_t end = size - name.size();
    name.copy(path.data() + end, name.size());
    for (const PathNode* node = directory; node; node = node->parent.get()) {
        if (separator_after(node))
            path[--end] = '/';
        end -= node->name.size();
        node->name.copy(path.data() + end, node->name.size());
    }
    return path;
}

void measure_batch(Batch& batch, extents::Reader& reader, const ReadSettings& settings)
{
    batch.results.resize(batch.jobs.size());
    for (size_t i = 0; i < batch.jobs.size(); ++i) {
        Job& job = batch.jobs[i];
        Result& result = batch.results[i];
        measure_job(job, result, reader, settings);
        // The descriptors go as soon as the entry is read, not with the batch.
        job.parent.reset();
        job.self.reset();
        result.where = std::move(job.where);
        result.name = std::move(job.name);
    }
    reader.set_deferred(nullptr);
}

} // namespace scan
