// SPDX-License-Identifier: GPL-2.0-or-later
// The mount-table reader: both formats of the table as files (escapes,
// optional fields, lines that are no mounts, unreadable tables), and the
// kernel's own table for mount points whose names hold the characters it
// escapes, checked against stat and statx of the mount points.
#include "kernel/mount-table.h"

#include "loopfs.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using testsupport::run_command;
using testsupport::shell_quote;

std::string temp_dir()
{
    char name[] = "/tmp/mount-table-test-XXXXXX";
    return mkdtemp(name) != nullptr ? std::string(name) : std::string();
}

std::string write_table(const std::string& dir, const std::string& text)
{
    const std::string path = dir + "/table";
    std::ofstream(path) << text;
    return path;
}

class MountTableFiles : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(dir_ = temp_dir(), ""); }
    void TearDown() override { run_command("rm -rf " + shell_quote(dir_)); }

    mount_table::Table read_text(const std::string& text)
    {
        mount_table::Table table;
        std::string error;
        EXPECT_TRUE(mount_table::read(write_table(dir_, text), &table, &error)) << error;
        return table;
    }

    std::string dir_;
};

struct Expected {
    int id;
    unsigned major_number, minor_number;
    const char* source;
    const char* target;
    const char* fstype;
    const char* root;
    bool read_only;
};

void expect_table(const mount_table::Table& table, const std::vector<Expected>& expected)
{
    ASSERT_EQ(table.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(expected[i].target);
        EXPECT_EQ(table[i].id, expected[i].id);
        EXPECT_EQ(table[i].device, makedev(expected[i].major_number, expected[i].minor_number));
        EXPECT_EQ(table[i].source, expected[i].source);
        EXPECT_EQ(table[i].target, expected[i].target);
        EXPECT_EQ(table[i].fstype, expected[i].fstype);
        EXPECT_EQ(table[i].root, expected[i].root);
        EXPECT_EQ(table[i].read_only, expected[i].read_only);
    }
}

// Optional fields before the separator, octal escapes in every path field,
// the file system's own read-only state rather than the mount's, and lines
// that are no mounts (no separator, garbage) left out.
TEST_F(MountTableFiles, ReadsMountinfo)
{
    const mount_table::Table table = read_text(
        "21 1 0:20 / /proc rw - proc proc rw\n"
        "40 21 7:3 / /mnt/a rw shared:5 master:2 - ext4 /dev/loop3 ro\n"
        "bad line\n"
        "42 21 253:1 /sub\\040dir /mnt/my\\040disk ro,relatime - xfs /dev/mapper/vg\\040data\\134x rw\n"
        "43 21 8:1 / /mnt/d rw\n"
        "44 21 0:40 / /a\\011b\\012c\\134d rw - btrfs /dev/loop0 rw,ssd\n"
        "45 21 0:41 / /not\\089 rw - tmpfs tmpfs rw\n");
    expect_table(table, {
                            {21, 0, 20, "proc", "/proc", "proc", "/", false},
                            {40, 7, 3, "/dev/loop3", "/mnt/a", "ext4", "/", true},
                            {42, 253, 1, "/dev/mapper/vg data\\x", "/mnt/my disk", "xfs", "/sub dir", false},
                            {44, 0, 40, "/dev/loop0", "/a\tb\nc\\d", "btrfs", "/", false},
                            {45, 0, 41, "tmpfs", "/not\\089", "tmpfs", "/", false},
                        });
    EXPECT_EQ(mount_table::find_by_id(table, 42), &table[2]);
    EXPECT_EQ(mount_table::find_by_id(table, 43), nullptr);
    EXPECT_EQ(mount_table::find_by_device(table, makedev(7, 3)), &table[1]);
    EXPECT_EQ(mount_table::find_by_device(table, makedev(8, 1)), nullptr);
}

// The format of /proc/mounts: fields split by blanks or tabs, empty and
// short lines left out, a last line without its newline still read; no ids
// or device numbers, and "ro" among the options.
TEST_F(MountTableFiles, ReadsTheOlderFormat)
{
    const mount_table::Table table = read_text("/dev/sda1 / ext4 rw,relatime 0 0\n"
                                               "\n"
                                               "server:/x\t/mnt/a\\040b\tnfs4 rw 0 0\n"
                                               "lonely\n"
                                               "/dev/sdb /last xfs ro,noatime 0 0");
    expect_table(table, {
                            {0, 0, 0, "/dev/sda1", "/", "ext4", "/", false},
                            {0, 0, 0, "server:/x", "/mnt/a b", "nfs4", "/", false},
                            {0, 0, 0, "/dev/sdb", "/last", "xfs", "/", true},
                        });
}

// Mount points below the root, relative to it; the root itself, its
// parents and look-alike prefixes are not below it.
TEST_F(MountTableFiles, MountPointsBelowARoot)
{
    const std::string path = write_table(dir_, "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n"
                                               "30 22 0:40 / /mnt/b rw - btrfs /dev/loop0 rw\n"
                                               "31 30 7:1 / /mnt/b/sub/mnt rw - ext4 /dev/loop1 rw\n"
                                               "32 30 0:40 /src /mnt/b/with\\040blank rw - btrfs /dev/loop0 rw\n"
                                               "33 22 0:41 / /mnt/bb rw - tmpfs tmpfs rw\n");
    const std::vector<std::string> expected = {"sub/mnt", "with blank"};
    EXPECT_EQ(mount_table::points_below(path, "/mnt/b"), expected);
    EXPECT_EQ(mount_table::points_below(path, "/mnt/b/"), expected);
    EXPECT_TRUE(mount_table::points_below(path, "/mnt/b/sub/mnt").empty());
    EXPECT_TRUE(mount_table::points_below(dir_ + "/missing", "/").empty());
}

// A missing table and one that fails on read (a directory) say why.
TEST_F(MountTableFiles, UnreadableTablesSayWhy)
{
    const struct {
        std::string path;
        const char* error;
    } cases[] = {{dir_ + "/missing", "No such file or directory"}, {dir_, "Is a directory"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        mount_table::Table table;
        std::string error;
        EXPECT_FALSE(mount_table::read(c.path, &table, &error));
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(table.empty());
    }
}

// Small tmpfs mounts of this test's own, unmounted and removed whatever
// the test's outcome.
class OwnMounts {
public:
    OwnMounts() : dir_(temp_dir()) {}
    ~OwnMounts()
    {
        for (const std::string& point : points_)
            umount(point.c_str());
        if (!dir_.empty())
            run_command("rm -rf " + shell_quote(dir_));
    }
    const std::string& dir() const { return dir_; }
    const std::vector<std::string>& points() const { return points_; }
    bool add(const std::string& name)
    {
        const std::string point = dir_ + "/" + name;
        if (mkdir(point.c_str(), 0755) != 0 || mount("mount-table-test", point.c_str(), "tmpfs", 0, "size=64k") != 0)
            return false;
        points_.push_back(point);
        return true;
    }

private:
    std::string dir_;
    std::vector<std::string> points_;
};

// Mounts on directories whose names hold what the kernel escapes (and text
// that only looks like an escape), found in both of the kernel's tables
// under their true names, with the device number and mount id statx gives.
TEST(MountTableKernel, NamesWithEscapedCharacters)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    OwnMounts mounts;
    ASSERT_NE(mounts.dir(), "");
    for (const char* name : {"with space", "with\ttab", "with\nnewline", "back\\slash", "looks\\040escaped",
                             " \t\n\\ all"})
        ASSERT_TRUE(mounts.add(name)) << name << ": " << std::strerror(errno);
    for (const char* table_path : {mount_table::kOwnMountinfo, "/proc/mounts"}) {
        SCOPED_TRACE(table_path);
        mount_table::Table table;
        std::string error;
        ASSERT_TRUE(mount_table::read(table_path, &table, &error)) << error;
        const bool has_ids = std::string(table_path) == mount_table::kOwnMountinfo;
        for (const std::string& point : mounts.points()) {
            SCOPED_TRACE(point);
            const mount_table::Mount* found = nullptr;
            for (const mount_table::Mount& mount : table)
                if (mount.target == point)
                    found = &mount;
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->fstype, "tmpfs");
            EXPECT_EQ(found->source, "mount-table-test");
            struct statx status;
            ASSERT_EQ(statx(AT_FDCWD, point.c_str(), 0, STATX_MNT_ID, &status), 0);
            if (has_ids) {
                EXPECT_EQ(found->device, makedev(status.stx_dev_major, status.stx_dev_minor));
                EXPECT_EQ(uint64_t(found->id), status.stx_mnt_id);
            }
        }
        if (has_ids) {
            EXPECT_EQ(mount_table::points_below(table, mounts.dir()).size(), mounts.points().size());
        }
    }
}

} // namespace
