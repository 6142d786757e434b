// SPDX-License-Identifier: GPL-2.0-or-later
#include "scan-metadata.h"

#include "btrfs-scan.h"
#include "ext4-image-scan.h"
#include "scan-jobs.h"
#include "xfs-fsmap-scan.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>

namespace scan {

namespace {

using metadata_records::Outcome;

constexpr const char* kMountinfo = "/proc/self/mountinfo";
// Btrfs gives the root directory of a subvolume this inode number, so the number alone tells a
// subvolume's top from a directory inside it.
constexpr uint64_t kBtrfsSubvolumeRoot = 256;

// Given a null buffer, realpath allocates the result with malloc, hence free as the deleter. An
// unresolvable path comes back empty, which read_only_ext4_source treats as an unknown mount.
std::string canonical_path(const std::string& path)
{
    std::unique_ptr<char, decltype(&free)> resolved(realpath(path.c_str(), nullptr), &free);
    return resolved ? std::string(resolved.get()) : std::string();
}

// The mountinfo line of mount `id`, split: mount root, mount point, type,
// source, super options.
struct MountLine {
    // devno is "major:minor" as text, such as 8:1, and is compared as text with the numbers of the
    // device node.
    std::string root, point, type, source, super_options, devno;
};

// Each line tried overwrites parts of *line, so its contents mean something only when this returns
// true. False covers an id that is not listed as well as a matching line without its separator or
// its last three fields.
bool find_mount(const std::string& mountinfo, uint64_t id, MountLine* line)
{
    std::istringstream lines(mountinfo);
    for (std::string text; std::getline(lines, text);) {
        std::istringstream fields(text);
        std::string mount_id, parent;
        if (!(fields >> mount_id >> parent >> line->devno >> line->root >> line->point) ||
            mount_id != std::to_string(id))
            continue;
        // The number of optional fields before the separator varies, so the tail is found by " - "
        // and not by counting. From "36 25 8:1 / /data rw shared:1 - ext4 /dev/sda1 ro" come root
        // "/", point "/data", type "ext4" and super options "ro".
        const size_t dash = text.find(" - ");
        if (dash == std::string::npos)
            return false;
        std::istringstream tail(text.substr(dash + 3));
        // Unescaped only after the split: a space inside a path is written as an escape, and
        // decoding it earlier would break the path into two fields.
        line->root = metadata_records::unescape_mount_path(line->root);
        line->point = metadata_records::unescape_mount_path(line->point);
        return bool(tail >> line->type >> line->source >> line->super_options);
    }
    return false;
}

// Compares whole options, so "ro" is not found in "errors=remount-ro".
bool has_option(const std::string& options, const std::string& wanted)
{
    std::istringstream list(options);
    for (std::string option; std::getline(list, option, ',');)
        if (option == wanted)
            return true;
    return false;
}

// Runs one reader with a delivery that counts, reports progress, and ends
// at a stop request or when the consumer refuses.
template <typename Reader>
bool run_reader(const char* read_as, Consumer& consumer, Progress& progress, Summary* summary, Reader reader)
{
    // A stop request and a refusal both end the reader by a false return from deliver; this flag
    // tells them apart afterwards.
    bool refused = false;
    metadata_records::Deliver deliver = [&](Clusters::f_info&& record) {
        if (progress.stop_requested())
            return false;
        // Counted before the consumer answers, so a refused record is included; one that arrives
        // after a stop request is not.
        ++summary->records;
        // A negative size is raised to 0, since the conversion to unsigned would turn it into a
        // huge byte count.
        progress.count(uint64_t(std::max<int64_t>(record.size, 0)));
        refused = !consumer.take(std::move(record));
        return !refused;
    };
    std::string message;
    const Outcome outcome = reader(deliver, &message);
    // A failure before the first record is treated like a reader that does not apply, as the
    // consumer has received nothing. Once a record has gone out the result is true with a failed
    // outcome, so that the records are not taken for undelivered. This relies on summary->records
    // being 0 on entry.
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

// Whether `root` is the top of what its reader reads: a btrfs subvolume's
// root directory, or the root directory of an XFS or ext4 file system.
// Each reader reads all of it, whatever part the walk is asked for.
bool is_top_of_its_metadata(const std::string& root, long type)
{
    struct statx status;
    if (statx(AT_FDCWD, root.c_str(), 0, STATX_INO | STATX_MNT_ID, &status) != 0) // a link as root is followed
        return false;
    if (type == BTRFS_SUPER_MAGIC)
        return status.stx_ino == kBtrfsSubvolumeRoot;
    MountLine mount;
    // The mask bit says whether the kernel reports the attribute at all; without it the answer is
    // no. Being a mount's root is not enough: a bind mount of /srv is one too, but its mountinfo
    // root is "/srv" and not "/".
    return (status.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (status.stx_attributes & STATX_ATTR_MOUNT_ROOT) &&
           (status.stx_mask & STATX_MNT_ID) &&
           find_mount(metadata_records::read_text(kMountinfo), status.stx_mnt_id, &mount) && mount.root == "/";
}

} // namespace

// *device and *inside are written only after every check has passed; a failed check sets *why_not
// and returns false.
bool read_only_ext4_source(const std::string& root, const std::string& mountinfo, std::string* device,
                           std::string* inside, std::string* why_not)
{
    struct statx status;
    if (statx(AT_FDCWD, root.c_str(), 0, STATX_MNT_ID, &status) != 0 || !(status.stx_mask & STATX_MNT_ID)) {
        *why_not = root + ": its mount is not known";
        return false;
    }
    MountLine mount;
    const std::string path = canonical_path(root);
    if (!find_mount(mountinfo, status.stx_mnt_id, &mount) || path.empty()) {
        *why_not = root + ": its mount is not known";
        return false;
    }
    // The three types share one magic number in statfs, so the type name from mountinfo is what is
    // compared here.
    if (mount.type != "ext4" && mount.type != "ext3" && mount.type != "ext2") {
        *why_not = root + ": not on ext2/3/4";
        return false;
    }
    // These are the options of the file system and not of the one mount: a read-only bind mount of
    // a file system that is writable elsewhere still shows "rw" here.
    if (!has_option(mount.super_options, "ro")) {
        *why_not = root + ": ext4 mounted read-write, whose device may change under a reader";
        return false;
    }
    // The device holds only its own file system, so files on anything mounted below the path would
    // be absent from the result.
    if (!metadata_records::mounts_below(mountinfo, path).empty()) {
        *why_not = root + ": other file systems are mounted below it";
        return false;
    }
    // Mountinfo names the mount point without symbolic links, as realpath does.
    const std::string below = mount.point == "/" ? path : path.substr(std::min(path.size(), mount.point.size()));
    // The device the mount names, if it is still the device mounted there.
    struct stat device_status;
    const std::string expected = mount.devno;
    if (stat(mount.source.c_str(), &device_status) != 0 || !S_ISBLK(device_status.st_mode) ||
        std::to_string(major(device_status.st_rdev)) + ":" + std::to_string(minor(device_status.st_rdev)) !=
            expected) {
        *why_not = root + ": the device of its mount is not at " + mount.source;
        return false;
    }
    *device = mount.source;
    *inside = mount.root == "/" ? (below.empty() ? "/" : below) : mount.root + below;
    // With root /data/a on mount point /data, `below` is "/a"; *inside is then "/a" for mount root
    // "/" and "/srv/a" for mount root "/srv". When the path is the mount point itself, `below` is
    // empty and *inside is "/" or the mount root.
    return true;
}

// False leaves the reason in why_not_metadata. True does not mean a complete scan: the reader may
// have failed partway, been stopped or been refused, which summary->outcome tells.
bool walk_metadata(const std::string& root, Consumer& consumer, Progress& progress, const Options& options,
                   Summary* summary)
{
    struct statfs64 fs;
    if (statfs64(root.c_str(), &fs) != 0) {
        summary->why_not_metadata = root + ": no file system";
        return false;
    }
    // Left to choose, the metadata is read only for a whole file system (or
    // subvolume): for a part of one, reading all of its metadata can cost
    // more than reading the part file by file.
    if (options.reading == Reading::choose && !is_top_of_its_metadata(root, fs.f_type)) {
        summary->why_not_metadata = root + ": only a part of its file system, whose metadata is read whole";
        return false;
    }
    progress.enter_directory(root);
    switch (fs.f_type) {
    case BTRFS_SUPER_MAGIC:
        return run_reader("from the btrfs tree", consumer, progress, summary,
                          [&](const metadata_records::Deliver& deliver, std::string* message) {
                              btrfs_scan::Options btrfs;
                              btrfs.threads = options.threads;
                              return btrfs_scan::scan(root, btrfs, deliver, message);
                          });
    case XFS_SUPER_MAGIC:
        return run_reader("from the XFS reverse mapping", consumer, progress, summary,
                          [&](const metadata_records::Deliver& deliver, std::string* message) {
                              xfs_fsmap_scan::Options xfs;
                              xfs.threads = options.threads;
                              return xfs_fsmap_scan::scan(root, xfs, deliver, message);
                          });
    case EXT4_SUPER_MAGIC: {
        std::string device, inside;
        // Checked under every reading option, not only when left to choose; the reason for a
        // refusal lands directly in the summary.
        if (!read_only_ext4_source(root, metadata_records::read_text(kMountinfo), &device, &inside,
                                   &summary->why_not_metadata))
            return false;
        return run_reader("from the ext4 metadata", consumer, progress, summary,
                          [&](const metadata_records::Deliver& deliver, std::string* message) {
                              // The reader is handed the device and not the path, so it also needs
                              // the place of root within that file system and the name the caller
                              // knows it by.
                              ext4_image_scan::Options ext4;
                              ext4.inside = inside;
                              ext4.name_root = root;
                              return ext4_image_scan::scan(device, ext4, deliver, message);
                          });
    }
    default:
        summary->why_not_metadata = root + ": no metadata reader for this kind of file system";
        return false;
    }
}

} // namespace scan
