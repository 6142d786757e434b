// SPDX-License-Identifier: GPL-2.0-or-later
#include "scan/tree-walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace scan {

namespace {

// A batch ends at this many entries, or at this many distinct directories,
// which bounds the descriptors that batches in flight keep open. Readers
// working on batches this far apart in the walk read inodes from different
// parts of the device: with cold caches that let XFS's inode reads run side
// by side, where batches of 64 made eight readers no faster than one. The
// first batches are smaller, so that every reader has work soon.
constexpr size_t kBatchJobs = 512;
constexpr size_t kFirstBatchJobs = 32;
constexpr size_t kBatchDirectories = 16;
// Directories the walk keeps open on its way down; above them it closes the
// shallowest and finds it again through ".." on the way back.
constexpr size_t kOpenLevels = 128;
constexpr size_t kEntryBufferBytes = 32768;

uint8_t type_of_mode(mode_t mode)
{
    if (S_ISREG(mode))
        return DT_REG;
    if (S_ISDIR(mode))
        return DT_DIR;
    if (S_ISLNK(mode))
        return DT_LNK;
    return DT_UNKNOWN;
}

} // namespace

struct stat64 to_stat64(const struct statx& status)
{
    struct stat64 st;
    memset(&st, 0, sizeof st);
    st.st_dev = makedev(status.stx_dev_major, status.stx_dev_minor);
    st.st_ino = status.stx_ino;
    st.st_mode = status.stx_mode;
    st.st_nlink = status.stx_nlink;
    st.st_uid = status.stx_uid;
    st.st_gid = status.stx_gid;
    st.st_size = int64_t(status.stx_size);
    st.st_blksize = status.stx_blksize;
    st.st_blocks = int64_t(status.stx_blocks);
    return st;
}

struct TreeWalk::Level {
    std::shared_ptr<DirHandle> dir; // null while released to spare descriptors
    dev_t device = 0;
    ino_t inode = 0;
    std::shared_ptr<const PathNode> where; // this directory, named for its entries
    std::string names; // the entries' names, each ended by a NUL
    std::vector<std::pair<uint32_t, uint8_t>> entries; // offset into names, DT_* type
    size_t next = 0;
};

TreeWalk::TreeWalk(BatchSink& sink, Progress& progress, const Territory& territory)
    : sink_(sink), progress_(progress), territory_(territory), batch_limit_(kFirstBatchJobs),
      entry_buffer_(kEntryBufferBytes)
{
}

TreeWalk::~TreeWalk() = default;

bool TreeWalk::run(const std::string& root)
{
    // A link given as the root is followed, as find -H and du follow their
    // operands; links inside the tree are not.
    struct stat64 status;
    if (stat64(root.c_str(), &status) != 0)
        return false;
    if (S_ISDIR(status.st_mode)) {
        enter_directory(nullptr, nullptr, root, status);
        if (stack_.empty()) {
            flush();
            return false; // the root itself could not be opened
        }
        while (!stack_.empty() && !ended_) {
            if (progress_.stop_requested())
                break;
            Level& top = stack_.back();
            if (top.next == top.entries.size())
                leave_directory();
            else
                visit_next_entry(top);
        }
    } else if (S_ISREG(status.st_mode)) {
        Job job;
        job.type = DT_REG;
        job.name = root;
        emit(std::move(job));
    }
    // Other kinds hold no data.
    flush();
    return true;
}

void TreeWalk::enter_directory(const std::shared_ptr<DirHandle>& parent, const std::shared_ptr<const PathNode>& where,
                               std::string name, const struct stat64& status)
{
    const int parent_fd = parent ? parent->fd : AT_FDCWD;
    const int follow = parent ? O_NOFOLLOW : 0; // only the root may be reached through a link
    int fd = openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | follow | O_NONBLOCK | O_CLOEXEC | O_LARGEFILE);
    Job job;
    job.name = name;
    job.where = where;
    job.parent = parent;
    if (fd < 0) {
        job.kind = Job::Kind::unopened;
        job.error = errno;
        emit(std::move(job));
        return;
    }
    auto handle = std::make_shared<DirHandle>(fd);
    job.kind = Job::Kind::directory;
    job.self = handle;
    job.status = status;
    emit(std::move(job));

    Level level;
    level.dir = handle;
    level.device = status.st_dev;
    level.inode = status.st_ino;
    level.where = std::make_shared<const PathNode>(where, std::move(name));
    progress_.enter_directory(full_path(where.get(), level.where->name));
    for (;;) {
        ssize_t got = getdents64(fd, entry_buffer_.data(), entry_buffer_.size());
        if (got <= 0)
            break; // the end, or a directory that fails midway: what was read stands
        for (ssize_t at = 0; at < got;) {
            const struct dirent64* entry = reinterpret_cast<const struct dirent64*>(entry_buffer_.data() + at);
            at += entry->d_reclen;
            const char* name = entry->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            level.entries.emplace_back(uint32_t(level.names.size()), entry->d_type);
            level.names.append(name, strlen(name) + 1);
        }
    }
    stack_.push_back(std::move(level));
    release_far_levels();
}

void TreeWalk::visit_next_entry(Level& top)
{
    const auto [offset, reported_type] = top.entries[top.next++];
    const char* name = top.names.data() + offset;
    uint8_t type = reported_type;

    if (type == DT_DIR || type == DT_UNKNOWN) {
        struct statx status;
        if (statx(top.dir->fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, kStatxMask, &status) != 0)
            return; // gone since the directory was read
        if (S_ISDIR(status.stx_mode)) {
            if (territory_.holds(status)) {
                // `top` moves when the stack grows
                std::shared_ptr<DirHandle> parent = top.dir;
                std::shared_ptr<const PathNode> where = top.where;
                enter_directory(parent, where, name, to_stat64(status));
            }
            return;
        }
        type = type_of_mode(status.stx_mode);
    }
    // FIFOs, sockets and devices hold no data to measure.
    if (type != DT_REG && type != DT_LNK)
        return;
    Job job;
    job.type = type;
    job.name = name;
    job.where = top.where;
    job.parent = top.dir;
    emit(std::move(job));
}

void TreeWalk::leave_directory()
{
    std::shared_ptr<DirHandle> child = std::move(stack_.back().dir);
    stack_.pop_back();
    if (stack_.empty() || first_open_ < stack_.size())
        return;
    // Back in a directory that was closed to spare descriptors: found again
    // from the child, even when it has no entries left, since its own
    // parent may be found only through it.
    first_open_ = stack_.size() - 1;
    if (child)
        reopen(stack_.back(), child->fd);
    else
        lose(stack_.back());
}

void TreeWalk::release_far_levels()
{
    while (stack_.size() - first_open_ > kOpenLevels)
        stack_[first_open_++].dir.reset();
}

// Finds a released directory again from its child; if it is not the same
// directory any more (moved during the scan), the rest of its entries are
// lost and said to be.
void TreeWalk::reopen(Level& level, int child_fd)
{
    int fd = openat(child_fd, "..", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_LARGEFILE);
    struct stat64 status;
    if (fd >= 0 && fstat64(fd, &status) == 0 && status.st_dev == level.device && status.st_ino == level.inode) {
        level.dir = std::make_shared<DirHandle>(fd);
        return;
    }
    if (fd >= 0)
        close(fd);
    lose(level);
}

void TreeWalk::lose(Level& level)
{
    if (level.next < level.entries.size()) {
        Job job;
        job.kind = Job::Kind::lost;
        job.name = level.where->name;
        job.where = level.where->parent;
        emit(std::move(job));
    }
    level.next = level.entries.size();
}

void TreeWalk::emit(Job&& job)
{
    const DirHandle* directory = job.parent.get();
    if (directory != batch_last_directory_) {
        ++batch_directories_;
        batch_last_directory_ = directory;
    }
    if (job.self)
        ++batch_directories_;
    batch_.jobs.push_back(std::move(job));
    if (batch_.jobs.size() >= batch_limit_ || batch_directories_ >= kBatchDirectories)
        flush();
}

void TreeWalk::flush()
{
    if (batch_.jobs.empty() || ended_)
        return;
    if (!sink_.submit(std::move(batch_)))
        ended_ = true;
    batch_ = Batch();
    batch_limit_ = std::min(batch_limit_ * 2, kBatchJobs);
    batch_directories_ = 0;
    batch_last_directory_ = nullptr;
}

} // namespace scan
