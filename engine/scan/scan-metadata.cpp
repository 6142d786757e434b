// SPDX-License-Identifier: GPL-2.0-or-later
#include "scan/scan-metadata.h"

#include "sources/btrfs-scan.h"
#include "sources/ext4-image-scan.h"
#include "scan/scan-jobs.h"
#include "sources/xfs-fsmap-scan.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace scan {

namespace {

using metadata_records::Outcome;

constexpr uint64_t kBtrfsSubvolumeRoot = 256;

std::string canonical_path(const std::string& path)
{
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// How the records of a metadata reader are placed on the device.
struct Placed {
    const placement::FileSystem& placement;
    uint64_t unit;
};

// Runs one reader with a delivery that counts, reports progress, places
// each record, and ends at a stop request or when the consumer refuses.
template <typename Reader>
bool run_reader(const Placed& placed, const char* read_as, Consumer& consumer, Progress& progress, Summary* summary,
                Reader reader)
{
    bool refused = false;
    metadata_records::Deliver deliver = [&](record::Record&& record) {
        if (progress.stop_requested())
            return false;
        ++summary->records;
        progress.count(uint64_t(std::max<int64_t>(record.size, 0)));
        placed.placement.place_rated(record, placed.unit);
        refused = !consumer.take(std::move(record));
        return !refused;
    };
    std::string message;
    const Outcome outcome = reader(deliver, &message);
    if (outcome == Outcome::not_applicable || (outcome == Outcome::failed && summary->records == 0)) {
        summary->why_not_metadata = message;
        return false;
    }
    summary->read_as = read_as;
    summary->from_metadata = true;
    if (outcome == Outcome::failed) {
        summary->outcome = scan::Outcome::failed;
        summary->why_not_metadata = message;
    } else if (outcome == Outcome::ended) {
        summary->outcome = refused ? scan::Outcome::refused : scan::Outcome::stopped;
    }
    return true;
}

// The mount table of one scan choice, read when first asked for and kept
// for every later question of that choice.
class MountsOnce {
public:
    const mount_table::Table& table()
    {
        if (!read_) {
            // A table that cannot be read answers as one without the mount:
            // each question then says its mount is not known.
            std::string error;
            mount_table::read(mount_table::kOwnMountinfo, &table_, &error);
            read_ = true;
        }
        return table_;
    }

private:
    mount_table::Table table_;
    bool read_ = false;
};

// Whether `root` is the top of what its reader reads: a btrfs subvolume's
// root directory, or the root directory of an XFS or ext4 file system.
// Each reader reads all of it, whatever part the walk is asked for.
bool is_top_of_its_metadata(const std::string& root, long type, MountsOnce& mounts)
{
    struct statx status;
    if (statx(AT_FDCWD, root.c_str(), 0, STATX_INO | STATX_MNT_ID, &status) != 0) // a link as root is followed
        return false;
    if (type == BTRFS_SUPER_MAGIC)
        return status.stx_ino == kBtrfsSubvolumeRoot;
    if (!(status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) || !(status.stx_attributes & STATX_ATTR_MOUNT_ROOT) ||
        !(status.stx_mask & STATX_MNT_ID))
        return false;
    const mount_table::Mount* mount = mount_table::find_by_id(mounts.table(), int(status.stx_mnt_id));
    return mount != nullptr && mount->root == "/";
}

// What a source reads with: the root, the scan's options and the choice's
// mount table.
struct SourceInput {
    const std::string& root;
    const Options& options;
    MountsOnce& mounts;
};

Outcome read_btrfs(const SourceInput& input, const metadata_records::Deliver& deliver, std::string* message)
{
    btrfs_scan::Options btrfs;
    btrfs.threads = input.options.threads;
    btrfs.mounts = &input.mounts.table();
    return btrfs_scan::scan(input.root, btrfs, deliver, message);
}

Outcome read_xfs(const SourceInput& input, const metadata_records::Deliver& deliver, std::string* message)
{
    xfs_fsmap_scan::Options xfs;
    xfs.threads = input.options.threads;
    return xfs_fsmap_scan::scan(input.root, xfs, deliver, message);
}

Outcome read_ext4(const SourceInput& input, const metadata_records::Deliver& deliver, std::string* message)
{
    ext4_image_scan::Options ext4;
    std::string device;
    if (!read_only_ext4_source(input.root, input.mounts.table(), &device, &ext4.inside, message))
        return Outcome::not_applicable;
    ext4.name_root = input.root;
    return ext4_image_scan::scan(device, ext4, deliver, message);
}

// A reader of one kind of file system's own metadata: a new one is a
// folder under sources/ and a line here.
struct Source {
    long type;           // statfs's f_type
    const char* read_as; // how its records were read, in words for the user
    // Whether a scan left to choose reads it. Measured on 100,000-file
    // trees, warm: the btrfs tree is read in well under the per-file walk's
    // time, but the XFS and ext4 readers hand their records over only once
    // they have read their maps, on one thread, so a scan that writes the
    // records out (shardtally scan) took 1.2 times as long through them as
    // file by file. They are read when demanded.
    bool chosen;
    Outcome (*read)(const SourceInput& input, const metadata_records::Deliver& deliver, std::string* message);
};

constexpr Source kSources[] = {
    {BTRFS_SUPER_MAGIC, "from the btrfs tree", true, read_btrfs},
    {XFS_SUPER_MAGIC, "from the XFS reverse mapping", false, read_xfs},
    {EXT4_SUPER_MAGIC, "from the ext4 metadata", false, read_ext4},
};

const Source* source_for(long type)
{
    for (const Source& source : kSources)
        if (source.type == type)
            return &source;
    return nullptr;
}

} // namespace

bool read_only_ext4_source(const std::string& root, const mount_table::Table& table, std::string* device,
                           std::string* inside, std::string* why_not)
{
    const std::string path = canonical_path(root);
    const mount_table::Mount* mount = mount_table::mount_of(table, root);
    if (mount == nullptr || path.empty()) {
        *why_not = root + ": its mount is not known";
        return false;
    }
    if (mount->fstype != "ext4" && mount->fstype != "ext3" && mount->fstype != "ext2") {
        *why_not = root + ": not on ext2/3/4";
        return false;
    }
    if (!mount->read_only) {
        *why_not = root + ": ext4 mounted read-write, whose device may change under a reader";
        return false;
    }
    if (!mount_table::points_below(table, path).empty()) {
        *why_not = root + ": other file systems are mounted below it";
        return false;
    }
    // The mount table names the mount point without symbolic links, as
    // realpath does.
    const std::string below = mount->target == "/" ? path : path.substr(std::min(path.size(), mount->target.size()));
    // The device the mount names, if it is still the device mounted there.
    struct stat device_status;
    if (stat(mount->source.c_str(), &device_status) != 0 || !S_ISBLK(device_status.st_mode) ||
        device_status.st_rdev != mount->device) {
        *why_not = root + ": the device of its mount is not at " + mount->source;
        return false;
    }
    *device = mount->source;
    *inside = mount->root == "/" ? (below.empty() ? "/" : below) : mount->root + below;
    return true;
}

bool walk_metadata(const std::string& root, Consumer& consumer, Progress& progress, const Options& options,
                   const placement::FileSystem& placement, uint64_t unit, Summary* summary)
{
    struct statfs64 fs;
    if (statfs64(root.c_str(), &fs) != 0) {
        summary->why_not_metadata = root + ": no file system";
        return false;
    }
    const Source* source = source_for(fs.f_type);
    if (source == nullptr) {
        summary->why_not_metadata = root + ": no metadata reader for this kind of file system";
        return false;
    }
    // Left to choose, the metadata is read only where its reader was
    // measured faster, and only for a whole file system (or subvolume): for
    // a part of one, reading all of its metadata can cost more than reading
    // the part file by file.
    if (options.reading == Reading::choose && !source->chosen) {
        summary->why_not_metadata = root + ": its metadata is read more slowly than its files one by one";
        return false;
    }
    MountsOnce mounts;
    if (options.reading == Reading::choose && !is_top_of_its_metadata(root, fs.f_type, mounts)) {
        summary->why_not_metadata = root + ": only a part of its file system, whose metadata is read whole";
        return false;
    }
    progress.enter_directory(root);
    return run_reader(Placed{placement, unit}, source->read_as, consumer, progress, summary,
                      [&](const metadata_records::Deliver& deliver, std::string* message) {
                          return source->read(SourceInput{root, options, mounts}, deliver, message);
                      });
}

Summary walk(const std::string& root, Consumer& consumer, Progress& progress, const Options& options)
{
    // The chunk map is read once, before the first record.
    return walk_placed(root, consumer, progress, options, placement::FileSystem::of_path(root));
}

Summary walk_placed(const std::string& root, Consumer& consumer, Progress& progress, const Options& options,
                    const placement::FileSystem& placement)
{
    Summary summary;
    summary.addresses = placement.layout();
    progress.start();
    struct ProgressEnd {
        Progress& progress;
        ~ProgressEnd() { progress.finish(); }
    } progress_end{progress};

    struct stat64 root_status;
    struct statfs64 fs;
    if (stat64(root.c_str(), &root_status) != 0 || statfs64(root.c_str(), &fs) != 0) {
        summary.outcome = scan::Outcome::failed;
        return summary;
    }
    consumer.begin(std::max<uint64_t>(fs.f_blocks, 1), int64_t(root_status.st_blksize));
    if (options.reading != Reading::files) {
        if (walk_metadata(root, consumer, progress, options, placement, uint64_t(root_status.st_blksize), &summary))
            return summary;
        if (options.reading == Reading::metadata) {
            summary.outcome = scan::Outcome::failed;
            return summary;
        }
    }
    walk_file_by_file(root, consumer, progress, options, placement, summary);
    return summary;
}

} // namespace scan
