// SPDX-License-Identifier: GPL-2.0-or-later
#include "kernel/mount-table.h"

#include <dirent.h>
#include <fcntl.h>
#include <libmount.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>

namespace mount_table {

namespace {

struct TableDeleter {
    void operator()(libmnt_table* table) const { mnt_unref_table(table); }
};
struct IterDeleter {
    void operator()(libmnt_iter* iter) const { mnt_free_iter(iter); }
};
struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

std::string text_or_empty(const char* text)
{
    return text != nullptr ? std::string(text) : std::string();
}

bool has_option(const char* options, const char* name)
{
    return options != nullptr && mnt_optstr_get_option(options, name, nullptr, nullptr) == 0;
}

Mount mount_from(libmnt_fs* fs)
{
    Mount mount;
    mount.id = mnt_fs_get_id(fs) > 0 ? mnt_fs_get_id(fs) : 0;
    mount.device = mnt_fs_get_devno(fs);
    mount.source = text_or_empty(mnt_fs_get_source(fs));
    mount.target = text_or_empty(mnt_fs_get_target(fs));
    mount.fstype = text_or_empty(mnt_fs_get_fstype(fs));
    if (const char* root = mnt_fs_get_root(fs))
        mount.root = root;
    // Mountinfo keeps the super options apart; the older format has one
    // list, where "ro" stands for either.
    const char* super = mnt_fs_get_fs_options(fs);
    mount.read_only = has_option(mount.id > 0 && super != nullptr ? super : mnt_fs_get_vfs_options(fs), "ro");
    return mount;
}

std::string prefix_of(const std::string& dir)
{
    return !dir.empty() && dir.back() == '/' ? dir : dir + "/";
}

// What a loop device or image file is backed by: a file, by device and
// inode.
struct Backing {
    dev_t device = 0;
    ino_t inode = 0;
    bool known = false;
    bool operator==(const Backing& other) const
    {
        return known && other.known && device == other.device && inode == other.inode;
    }
};

struct LoopDevice {
    dev_t device = 0;
    Backing backing;
    dev_t backing_device = 0; // the backing file is this block device; 0 when not
};

// LOOP_GET_STATUS64 reports the backing file's device in the kernel's
// "huge" encoding, not in glibc's dev_t.
dev_t from_kernel_encoding(uint64_t encoded)
{
    return makedev(unsigned((encoded >> 8) & 0xfff), unsigned((encoded & 0xff) | ((encoded >> 12) & 0xfff00)));
}

std::string first_line(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

bool parse_device_number(const std::string& text, dev_t* device)
{
    unsigned major_number = 0, minor_number = 0;
    if (std::sscanf(text.c_str(), "%u:%u", &major_number, &minor_number) != 2)
        return false;
    *device = makedev(major_number, minor_number);
    return true;
}

// The kernel's answer where the device can be opened; otherwise the path
// sysfs shows, which a rename or deletion may have made stale.
void read_backing(const std::string& name, const std::string& block_class, LoopDevice* loop)
{
    const std::string path = first_line(block_class + "/" + name + "/loop/backing_file");
    struct stat st;
    if (!path.empty() && stat(path.c_str(), &st) == 0) {
        loop->backing = {st.st_dev, st.st_ino, true};
        if (S_ISBLK(st.st_mode))
            loop->backing_device = st.st_rdev;
    }
    const int fd = open(("/dev/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        loop_info64 info;
        if (ioctl(fd, LOOP_GET_STATUS64, &info) == 0)
            loop->backing = {from_kernel_encoding(info.lo_device), ino_t(info.lo_inode), true};
        close(fd);
    }
}

std::vector<LoopDevice> attached_loop_devices(const std::string& block_class)
{
    std::vector<LoopDevice> loops;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(block_class.c_str()), closedir);
    if (!dir)
        return loops;
    while (dirent* entry = readdir(dir.get())) {
        const std::string name = entry->d_name;
        LoopDevice loop;
        if (name.compare(0, 4, "loop") != 0 ||
            !parse_device_number(first_line(block_class + "/" + name + "/dev"), &loop.device))
            continue;
        read_backing(name, block_class, &loop);
        if (loop.backing.known)
            loops.push_back(loop);
    }
    return loops;
}

// What the kernel reads `source`'s bytes through: block devices, and files
// loop devices are backed by.
struct Holders {
    std::set<dev_t> devices;
    std::vector<Backing> files;

    bool holds(const Backing& file) const { return std::find(files.begin(), files.end(), file) != files.end(); }
    bool holds(dev_t device) const { return device != 0 && devices.count(device) != 0; }
    // Takes in a loop device tied to what is held already, with what it is
    // tied to; false when it adds nothing.
    bool take_in(const LoopDevice& loop)
    {
        const bool device = holds(loop.device), file = holds(loop.backing);
        const bool backing_device = loop.backing_device == 0 || holds(loop.backing_device);
        if ((!device && !file && !(loop.backing_device != 0 && backing_device)) ||
            (device && file && backing_device))
            return false;
        devices.insert(loop.device);
        if (!file)
            files.push_back(loop.backing);
        if (loop.backing_device != 0)
            devices.insert(loop.backing_device);
        return true;
    }
};

// The devices through which the kernel reads what `source` holds: itself,
// its twins over the same backing file, and loop devices stacked on either.
std::set<dev_t> devices_over(const std::string& source, const std::string& block_class)
{
    Holders holders;
    struct stat st;
    if (stat(source.c_str(), &st) != 0)
        return holders.devices;
    if (S_ISBLK(st.st_mode))
        holders.devices.insert(st.st_rdev);
    else
        holders.files.push_back({st.st_dev, st.st_ino, true});
    const std::vector<LoopDevice> loops = attached_loop_devices(block_class);
    for (bool grew = true; grew;) {
        grew = false;
        for (const LoopDevice& loop : loops)
            grew = holders.take_in(loop) || grew;
    }
    return holders.devices;
}

} // namespace

bool read(const std::string& path, Table* table, std::string* error)
{
    std::unique_ptr<FILE, FileCloser> file(std::fopen(path.c_str(), "re"));
    if (!file) {
        *error = std::strerror(errno);
        return false;
    }
    std::unique_ptr<libmnt_table, TableDeleter> parsed(mnt_new_table());
    if (!parsed) {
        *error = std::strerror(ENOMEM);
        return false;
    }
    errno = 0;
    const int rc = mnt_table_parse_stream(parsed.get(), file.get(), path.c_str());
    // A failed read says why in errno; libmount's own code is vaguer.
    const int failure = std::ferror(file.get()) && errno != 0 ? errno : -rc;
    std::unique_ptr<libmnt_iter, IterDeleter> iter(mnt_new_iter(MNT_ITER_FORWARD));
    libmnt_fs* fs = nullptr;
    while (iter && mnt_table_next_fs(parsed.get(), iter.get(), &fs) == 0)
        table->push_back(mount_from(fs));
    if (rc < 0 || std::ferror(file.get())) {
        *error = std::strerror(failure > 0 ? failure : EIO);
        return false;
    }
    return true;
}

const Mount* find_by_id(const Table& table, int id)
{
    for (const Mount& mount : table)
        if (mount.id == id)
            return &mount;
    return nullptr;
}

const Mount* mount_of(const Table& table, const std::string& path)
{
    struct statx status;
    if (statx(AT_FDCWD, path.c_str(), 0, STATX_MNT_ID, &status) != 0 || !(status.stx_mask & STATX_MNT_ID))
        return nullptr;
    return find_by_id(table, int(status.stx_mnt_id));
}

const Mount* find_by_device(const Table& table, dev_t device)
{
    for (const Mount& mount : table)
        if (mount.device == device)
            return &mount;
    return nullptr;
}

std::vector<std::string> points_below(const Table& table, const std::string& root)
{
    const std::string prefix = prefix_of(root);
    std::vector<std::string> below;
    for (const Mount& mount : table)
        if (mount.target.size() > prefix.size() && mount.target.compare(0, prefix.size(), prefix) == 0)
            below.push_back(mount.target.substr(prefix.size()));
    return below;
}

std::vector<std::string> points_below(const std::string& path, const std::string& root)
{
    Table table;
    std::string error;
    read(path, &table, &error);
    return points_below(table, root);
}

const Mount* writable_mount_over(const Table& table, const std::string& source, const std::string& block_class)
{
    const std::set<dev_t> devices = devices_over(source, block_class);
    for (const Mount& mount : table)
        if (!mount.read_only && mount.device != 0 && devices.count(mount.device) != 0)
            return &mount;
    return nullptr;
}

} // namespace mount_table
