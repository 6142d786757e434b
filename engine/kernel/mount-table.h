// SPDX-License-Identifier: GPL-2.0-or-later
// The kernel's mount table, read through libmount: the mounts of this
// process's namespace with their escapes, optional fields and propagation
// already handled, and the questions the readers and the mount dialog ask
// of it. Nothing here prints; failures come back as text.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace mount_table {

// This process's own view, with mount ids and device numbers.
constexpr const char* kOwnMountinfo = "/proc/self/mountinfo";

struct Mount {
    int id = 0;             // the kernel's mount id; 0 in a table without ids
    dev_t device = 0;       // major:minor of the mounted file system; 0 when unknown
    std::string source;     // the device, or what names the file system in its place
    std::string target;     // the mount point
    std::string fstype;
    std::string root = "/"; // the directory of the file system mounted there
    // The file system itself is read-only (its super options, where the
    // table has them), not merely this mount of it.
    bool read_only = false;
};

using Table = std::vector<Mount>;

// Every mount of the table at `path`, in its order: a mountinfo file or one
// in the format of /proc/mounts. Lines that are not mounts are left out.
// False with `*error` set when the file cannot be read; the mounts read
// before a failure stay in `*table`.
bool read(const std::string& path, Table* table, std::string* error);

const Mount* find_by_id(const Table& table, int id);
// The mount `path` lies on (symbolic links followed), by its mount id.
const Mount* mount_of(const Table& table, const std::string& path);
// The first mount of the file system on device `device`.
const Mount* find_by_device(const Table& table, dev_t device);

// Mount points strictly below `root` (an absolute path without symbolic
// links), relative to it.
std::vector<std::string> points_below(const Table& table, const std::string& root);
// The same from the table at `path`; none when it cannot be read.
std::vector<std::string> points_below(const std::string& path, const std::string& root);

// A mount through which the kernel may write what `source` holds, or null:
// a read-write mount of the block device itself, or of any loop device
// whose backing file is the one `source` is or is backed by (the same
// device and inode), so a twin loop device of one image is found too.
// Loop devices are listed in `block_class` (normally /sys/block).
const Mount* writable_mount_over(const Table& table, const std::string& source, const std::string& block_class);

} // namespace mount_table
