// SPDX-License-Identifier: GPL-2.0-or-later
// The btrfs metadata scan against the engine's per-file walk on real
// loop-mounted btrfs: the same records, entry for entry and in order, on
// plain and compressed file systems, with reflinks, snapshots, nested
// subvolumes and a mount below the root.
#include "sources/btrfs-scan.h"
#include "kernel/btrfs-file-extents.h"
#include "kernel/btrfs-tree-search.h"
#include "view/clusters.h"
#include "placement/placement.h"

#include "loopfs.h"
#include "record_comparison.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using testsupport::LoopFs;
using testsupport::run_command;
using testsupport::shell_quote;

std::vector<Clusters::f_info> fast_records(const std::string& root, unsigned threads,
                                           btrfs_scan::Outcome expected = btrfs_scan::Outcome::done)
{
    btrfs_scan::Options options;
    options.threads = threads;
    std::vector<Clusters::f_info> records;
    std::string message;
    EXPECT_EQ(btrfs_scan::scan(root, options, &records, &message), expected) << message;
    EXPECT_EQ(message.empty(), expected == btrfs_scan::Outcome::done) << message;
    // Placed as a scan places them, so they compare with the walk's.
    const placement::FileSystem placement = placement::FileSystem::of_path(root);
    struct stat64 status;
    if (stat64(root.c_str(), &status) == 0) // a root that is not there has no records
        for (Clusters::f_info& record : records)
            placement.place_rated(record, uint64_t(status.st_blksize));
    return records;
}

bool sh(const std::string& command)
{
    std::string output;
    int status = run_command(command, &output);
    if (status != 0)
        ADD_FAILURE() << command << ": " << output;
    return status == 0;
}

bool make_dir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0; }

// Appends `pieces` chunks of `chunk` bytes to `path` with an fsync after
// each, and rewrites a block in the middle: extents that stop and start,
// split compressed extents among them.
bool write_and_patch(const std::string& path, unsigned pieces, unsigned chunk, bool text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    std::string data(chunk, 'a');
    for (unsigned i = 0; i < chunk; ++i)
        data[i] = text ? char('a' + (i / 7) % 26) : char((i * 2654435761u) >> 24);
    bool ok = true;
    for (unsigned i = 0; ok && i < pieces; ++i)
        ok = write(fd, data.data(), chunk) == ssize_t(chunk) && fsync(fd) == 0;
    ok = ok && pwrite(fd, data.data(), 4096, off_t(pieces) * chunk / 2 + 4096) == 4096 && fsync(fd) == 0;
    close(fd);
    return ok;
}

// The common tree: every shape the fixtures write, directories deep and
// empty, a hard link, entries no walk records, odd names, files with holes
// and preallocation past their end, inline data.
bool build_tree(const LoopFs& fs)
{
    using namespace testsupport;
    std::vector<ShapedFile> shapes;
    std::string error;
    if (!make_dir(fs.path("shapes")) || !write_shapes(fs.path("shapes"), 4096, &shapes, &error))
        return false;
    return make_dir(fs.path("a")) && make_dir(fs.path("a/b")) && make_dir(fs.path("a/b/c")) &&
           make_dir(fs.path("empty")) && write_contiguous(fs.path("a/b/c/deep"), 300000) &&
           write_contiguous(fs.path("a/tiny"), 100) && write_contiguous(fs.path("a/inline"), 2000) &&
           write_and_patch(fs.path("a/patched-text"), 40, 65536, true) &&
           write_and_patch(fs.path("a/patched-random"), 20, 65536, false) &&
           write_contiguous(fs.path("odd \xff name\nline"), 8192) &&
           link(fs.path("a/tiny").c_str(), fs.path("hard").c_str()) == 0 &&
           symlink("a", fs.path("link").c_str()) == 0 && mkfifo(fs.path("fifo").c_str(), 0644) == 0 &&
           sh("xfs_io -f -c 'pwrite 0 64k' -c 'falloc -k 64k 256k' -c fsync " +
              shell_quote(fs.path("past-end"))) &&
           sh("xfs_io -f -c 'pwrite 1m 8k' -c 'truncate 3m' -c fsync " + shell_quote(fs.path("holes")));
}

struct Layout {
    const char* name;
    const char* mount_options; // remount with these first; empty for none
    bool snapshots;            // reflinks, nested subvolumes and snapshots as well
};

constexpr Layout kLayouts[] = {
    {"plain", "", false},
    {"compressed", "compress=zstd", false},
    {"compressed-lzo", "compress-force=lzo", false},
    {"subvolumes", "", true},
};

void add_subvolumes(const LoopFs& fs)
{
    std::string root = shell_quote(fs.mountpoint());
    ASSERT_TRUE(sh("cp --reflink=always " + shell_quote(fs.path("a/b/c/deep")) + " " +
                   shell_quote(fs.path("a/reflinked"))));
    ASSERT_TRUE(sh("btrfs -q subvolume create " + shell_quote(fs.path("a/nested"))));
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("a/nested/inside"), 50000));
    ASSERT_TRUE(sh("btrfs -q subvolume create " + shell_quote(fs.path("a/nested/deeper"))));
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("a/nested/deeper/file"), 9000));
    // The snapshot holds a placeholder directory where `a/nested` was.
    ASSERT_TRUE(sh("btrfs -q subvolume snapshot " + root + " " + shell_quote(fs.path("snap"))));
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("snap/after-snapshot"), 70000));
    ASSERT_TRUE(sh("sync"));
}

class BtrfsScanTest : public testing::TestWithParam<Layout> {};

// Roots at the top, in a subdirectory, in a nested subvolume and in a
// snapshot: the metadata scan with one and with several threads gives the
// per-file walk's records.
TEST_P(BtrfsScanTest, RecordsEqualThePerFileWalk)
{
    SKIP_WITHOUT_FS("btrfs");
    const Layout& layout = GetParam();
    LoopFs fs("btrfs", 300);
    ASSERT_TRUE(fs.ok()) << fs.error();
    if (*layout.mount_options) {
        ASSERT_TRUE(sh(std::string("mount -o remount,") + layout.mount_options + " " +
                       shell_quote(fs.mountpoint())));
    }
    ASSERT_TRUE(build_tree(fs));
    std::vector<std::string> roots = {fs.mountpoint(), fs.mountpoint() + "/", fs.path("a")};
    if (layout.snapshots) {
        add_subvolumes(fs);
        if (HasFatalFailure())
            return;
        roots.push_back(fs.path("a/nested"));
        roots.push_back(fs.path("snap"));
    }
    ASSERT_TRUE(sh("sync"));
    for (const std::string& root : roots) {
        SCOPED_TRACE(root);
        std::vector<Clusters::f_info> expected = per_file_records(root);
        ASSERT_GT(expected.size(), 0u);
        for (unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            expect_same_records(expected, fast_records(root, threads));
            if (HasFatalFailure())
                return;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, BtrfsScanTest, testing::ValuesIn(kLayouts),
                         [](const testing::TestParamInfo<Layout>& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

// A file system mounted below the root and a directory bind-mounted from
// the same subvolume: the walk stays on its own mount and enters neither,
// though the tree holds what lies under both mount points.
TEST(BtrfsScanMounts, MountsBelowTheRootAreLeftOut)
{
    SKIP_WITHOUT_FS("btrfs");
    LoopFs fs("btrfs", 200);
    LoopFs other("ext4", 16);
    ASSERT_TRUE(fs.ok()) << fs.error();
    ASSERT_TRUE(other.ok()) << other.error();
    ASSERT_TRUE(make_dir(fs.path("covered")) && make_dir(fs.path("bound")) && make_dir(fs.path("src")));
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("covered/hidden"), 4096));
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("bound/hidden"), 4096));
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("src/seen-twice"), 12288));
    ASSERT_TRUE(sh("mount --bind " + shell_quote(other.mountpoint()) + " " + shell_quote(fs.path("covered"))));
    bool bound = sh("mount --bind " + shell_quote(fs.path("src")) + " " + shell_quote(fs.path("bound")));
    ASSERT_TRUE(sh("sync"));
    std::vector<Clusters::f_info> expected = per_file_records(fs.mountpoint());
    std::vector<Clusters::f_info> got = fast_records(fs.mountpoint(), 2);
    if (bound)
        run_command("umount " + shell_quote(fs.path("bound")));
    run_command("umount " + shell_quote(fs.path("covered")));
    expect_same_records(expected, got);
}

// Files written and not yet synced: the scan commits the file system first,
// so what the per-file walk sees of them is in the trees it reads.
TEST(BtrfsScanLive, UnsyncedWritesAreCommittedFirst)
{
    SKIP_WITHOUT_FS("btrfs");
    LoopFs fs("btrfs", 200);
    ASSERT_TRUE(fs.ok()) << fs.error();
    ASSERT_TRUE(sh("sync"));
    ASSERT_TRUE(make_dir(fs.path("fresh")));
    for (int i = 0; i < 20; ++i) {
        int fd = open(fs.path("fresh/f" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        std::string data(size_t(i + 1) * 5000, 'x');
        ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
        close(fd);
    }
    std::vector<Clusters::f_info> got = fast_records(fs.mountpoint(), 2);
    expect_same_records(per_file_records(fs.mountpoint()), got);
}

// Where the fast path has nothing to read it says so and delivers nothing.
TEST(BtrfsScanApplicability, OtherFileSystemsAndNonDirectoriesAreNotApplicable)
{
    SKIP_WITHOUT_FS("btrfs");
    LoopFs ext4("ext4", 16);
    LoopFs btrfs("btrfs", 200);
    ASSERT_TRUE(ext4.ok() && btrfs.ok()) << ext4.error() << btrfs.error();
    ASSERT_TRUE(testsupport::write_contiguous(btrfs.path("file"), 4096));
    for (const std::string& root : {ext4.mountpoint(), btrfs.path("file"), btrfs.path("missing")}) {
        SCOPED_TRACE(root);
        EXPECT_TRUE(fast_records(root, 2, btrfs_scan::Outcome::not_applicable).empty());
    }
}

// One EXTENT_DATA item as `btrfs inspect-internal dump-tree` prints it.
struct DumpedExtent {
    uint64_t file_offset, disk_bytenr, disk_num_bytes, extent_offset, num_bytes;
    unsigned compression;
};

bool operator==(const DumpedExtent& a, const DumpedExtent& b)
{
    return a.file_offset == b.file_offset && a.disk_bytenr == b.disk_bytenr &&
           a.disk_num_bytes == b.disk_num_bytes && a.extent_offset == b.extent_offset &&
           a.num_bytes == b.num_bytes && a.compression == b.compression;
}

void PrintTo(const DumpedExtent& e, std::ostream* out)
{
    *out << "(at " << e.file_offset << ": disk " << e.disk_bytenr << "+" << e.disk_num_bytes << " from "
         << e.extent_offset << ", " << e.num_bytes << " bytes, compression " << e.compression << ")";
}

// The regular extent items of inode `ino` in the top subvolume's tree, read
// from the device by btrfs-progs.
std::vector<DumpedExtent> dumped_extents(const std::string& device, uint64_t ino)
{
    std::string dump;
    EXPECT_EQ(run_command("btrfs inspect-internal dump-tree -t 5 " + shell_quote(device) + " 2>/dev/null", &dump), 0);
    std::vector<DumpedExtent> extents;
    std::istringstream lines(dump);
    const std::string key = "key (" + std::to_string(ino) + " EXTENT_DATA ";
    DumpedExtent e{};
    bool inside = false;
    for (std::string line; std::getline(lines, line);) {
        if (line.find(" key (") != std::string::npos) {
            inside = line.find(key) != std::string::npos;
            if (inside)
                e = DumpedExtent{std::stoull(line.substr(line.find(key) + key.size())), 0, 0, 0, 0, 0};
        } else if (inside && sscanf(line.c_str(), " extent data disk byte %" SCNu64 " nr %" SCNu64, &e.disk_bytenr,
                                    &e.disk_num_bytes) == 2) {
        } else if (inside && sscanf(line.c_str(), " extent data offset %" SCNu64 " nr %" SCNu64, &e.extent_offset,
                                    &e.num_bytes) == 2) {
        } else if (inside && sscanf(line.c_str(), " extent compression %u", &e.compression) == 1) {
            extents.push_back(e);
            inside = false;
        }
    }
    return extents;
}

// The on-disk extent of every piece of a compressed, partly rewritten file,
// as the tree holds it: what FIEMAP cannot tell (the compressed length).
TEST(BtrfsFileExtents, OnDiskExtentsOfACompressedFileAreTheTreesOwn)
{
    SKIP_WITHOUT_FS("btrfs");
    LoopFs fs("btrfs", 200);
    ASSERT_TRUE(fs.ok()) << fs.error();
    ASSERT_TRUE(sh("mount -o remount,compress=zstd " + shell_quote(fs.mountpoint())));
    ASSERT_TRUE(write_and_patch(fs.path("text"), 40, 65536, true));
    ASSERT_TRUE(sh("sync"));
    int fd = open(fs.path("text").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    std::vector<btrfs_items::FileExtent> extents;
    std::string error;
    btrfs_search::SearchBuffer buffer;
    EXPECT_EQ(btrfs_file::read_file_extents(fd, buffer, &extents, &error), 0) << error;
    close(fd);

    std::vector<DumpedExtent> got;
    for (const btrfs_items::FileExtent& e : extents)
        got.push_back({e.file_offset, e.disk_bytenr, e.disk_num_bytes, e.extent_offset, e.num_bytes, e.compression});
    const std::vector<DumpedExtent> expected = dumped_extents(fs.device(), st.st_ino);
    ASSERT_GT(expected.size(), 10u);
    EXPECT_EQ(got, expected);
    size_t compressed = 0;
    for (const DumpedExtent& e : expected)
        compressed += e.compression != 0 && e.disk_num_bytes < e.num_bytes;
    EXPECT_GT(compressed, 10u) << "the fixture should hold compressed extents";
}

} // namespace
