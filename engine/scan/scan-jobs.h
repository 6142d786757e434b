// SPDX-License-Identifier: GPL-2.0-or-later
// What passes between the walk, the extent readers and the ordered
// hand-over: entries to measure, in batches, and what became of each.
#pragma once

#include "record/record.h"
#include "kernel/extent-reader.h"
#include "scan/scan.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace scan {

// An open directory shared by the entries read relative to it; closed when
// the walk and the last of its entries are done with it.
struct DirHandle {
    explicit DirHandle(int descriptor) : fd(descriptor) {}
    ~DirHandle() { close(fd); }
    DirHandle(const DirHandle&) = delete;
    DirHandle& operator=(const DirHandle&) = delete;
    int fd;
};

// Where an entry lies: its directory's own name and that directory's
// parent, so that a deep tree holds each name once instead of a whole path
// per level and per entry in flight. The root's name is the path it was
// given.
struct PathNode {
    PathNode(std::shared_ptr<const PathNode> up, std::string own_name)
        : parent(std::move(up)), name(std::move(own_name))
    {
    }
    ~PathNode();
    PathNode(const PathNode&) = delete;
    PathNode& operator=(const PathNode&) = delete;

    std::shared_ptr<const PathNode> parent;
    std::string name;
};

// The record's path of `name` in `directory`, in fts's form (a trailing
// slash of the root is not doubled); `name` alone when there is no
// directory.
std::string full_path(const PathNode* directory, const std::string& name);

// Where records of one scan may come from: one file system, one mount.
struct Territory {
    dev_t device = 0;
    uint64_t mount_id = 0;
    bool mount_id_known = false;

    // Whether an entry of this status lies on the scan's file system and
    // mount; the mount is compared only where both sides know it.
    bool holds(const struct statx& status) const
    {
        if (makedev(status.stx_dev_major, status.stx_dev_minor) != device)
            return false;
        return !(mount_id_known && (status.stx_mask & STATX_MNT_ID) && status.stx_mnt_id != mount_id);
    }
};

// What the walk and the readers ask of an entry's status.
constexpr unsigned kStatxMask = STATX_BASIC_STATS | STATX_MNT_ID;

// The territory of a scan of `root`: its device and its mount.
Territory territory_of(const std::string& root);

// One entry to measure.
struct Job {
    enum class Kind : uint8_t {
        entry,     // a name in `parent`, of the type the directory reported
        directory, // a directory the walk opened: `self`, with `status`
        unopened,  // a directory the walk could not open: `error`
        operand,   // a path named by the user, not followed
        lost,      // the rest of a directory that moved away during the walk
    };
    Kind kind = Kind::entry;
    uint8_t type = 0; // DT_* of an entry
    int error = 0;
    std::string name; // relative to `parent`; the whole path when there is no parent
    std::shared_ptr<const PathNode> where; // the directory holding `name`, if any
    std::shared_ptr<DirHandle> parent;
    std::shared_ptr<DirHandle> self;
    struct stat64 status;

    std::string path() const { return full_path(where.get(), name); }
    int parent_fd() const;
};

// What became of one job. The record's name is made from `where` and
// `name` only when it is handed over, so that results in flight hold no
// whole paths.
struct Result {
    record::Record record;
    std::shared_ptr<const PathNode> where;
    std::string name;
    std::vector<extents::Message> messages;
    int error = 0;
    bool measured = false;
    bool unreadable = false; // a file or directory that could not be read
};

struct Batch {
    std::vector<Job> jobs;
    std::vector<Result> results;
};

struct ReadSettings {
    Territory territory;
    bool check_territory = false;
    bool quiet_open_errors = true;
    bool quiet_fiemap_errors = true;
    // Where the runs are placed: one file system for a walk, or those of
    // each operand as they are met; neither leaves them as reported.
    const placement::FileSystem* placement = nullptr;
    placement::FileSystems* placements = nullptr;
};

// The walk of scan::walk with its records placed by `placement`: a walk
// nested in a metadata reader leaves the placing to the reader's own scan.
Summary walk_placed(const std::string& root, Consumer& consumer, Progress& progress, const Options& options,
                    const placement::FileSystem& placement);

// The per-file pipeline's part of walk_placed, once the consumer has begun:
// `root` walked file by file into `summary`.
void walk_file_by_file(const std::string& root, Consumer& consumer, Progress& progress, const Options& options,
                       const placement::FileSystem& placement, Summary& summary);

// Measures every job of `batch` into its results, with `reader`'s buffer.
void measure_batch(Batch& batch, extents::Reader& reader, const ReadSettings& settings);

// Takes the walk's batches in walk order.
class BatchSink {
public:
    virtual ~BatchSink() = default;
    // False when the scan is to end: the walk stops producing.
    virtual bool submit(Batch&& batch) = 0;
};

} // namespace scan
