// SPDX-License-Identifier: GPL-2.0-or-later
// The XFS reverse-mapping reader against the engine's per-file walk on real
// loop-mounted XFS made with the reverse-mapping tree: the same records in
// the same order; without the tree the reader declines.
#include "sources/xfs-fsmap-scan.h"

#include "held_reading.h"
#include "loopfs.h"
#include "record_comparison.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using testsupport::LoopFs;
using testsupport::run_command;
using testsupport::shell_quote;

xfs_fsmap_scan::Outcome fast_records(const std::string& root, std::vector<Clusters::f_info>* records,
                                     std::string* message)
{
    return xfs_fsmap_scan::scan(root, {},
                                [records](Clusters::f_info&& r) {
        records->push_back(std::move(r));
        return true;
    }, message);
}

bool make_dir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0; }

bool build_tree(const LoopFs& fs)
{
    using namespace testsupport;
    std::vector<ShapedFile> shapes;
    std::string error;
    if (!make_dir(fs.path("shapes")) || !write_shapes(fs.path("shapes"), 4096, &shapes, &error) ||
        !make_dir(fs.path("many")))
        return false;
    for (int i = 0; i < 300; ++i)
        if (!write_contiguous(fs.path("many/entry-" + std::to_string(i)), i % 3 ? 5000 : 0))
            return false;
    return make_dir(fs.path("a")) && make_dir(fs.path("a/b")) && make_dir(fs.path("empty")) &&
           write_contiguous(fs.path("a/b/deep"), 300000) && write_contiguous(fs.path("a/tiny"), 30) &&
           write_contiguous(fs.path("odd \xff name\nline"), 8192) &&
           link(fs.path("a/tiny").c_str(), fs.path("hard").c_str()) == 0 &&
           symlink("a", fs.path("link").c_str()) == 0 && mkfifo(fs.path("fifo").c_str(), 0644) == 0 &&
           run_command("cp --reflink=always " + shell_quote(fs.path("a/b/deep")) + " " +
                       shell_quote(fs.path("a/reflinked"))) == 0 &&
           run_command("xfs_io -f -c 'pwrite 0 64k' -c 'falloc -k 64k 256k' -c fsync " +
                       shell_quote(fs.path("past-end"))) == 0;
}

// At the top, in a subdirectory, and with another file system mounted below
// the root: the per-file walk's records.
TEST(XfsFsmapScan, RecordsEqualThePerFileWalk)
{
    SKIP_WITHOUT_FS("xfs");
    LoopFs fs("xfs", 300, "-m rmapbt=1");
    LoopFs other("ext4", 16);
    ASSERT_TRUE(fs.ok()) << fs.error();
    ASSERT_TRUE(other.ok()) << other.error();
    ASSERT_TRUE(build_tree(fs));
    ASSERT_TRUE(make_dir(fs.path("covered")) && testsupport::write_contiguous(fs.path("covered/hidden"), 4096));
    ASSERT_EQ(run_command("mount --bind " + shell_quote(other.mountpoint()) + " " + shell_quote(fs.path("covered"))), 0);
    ASSERT_EQ(run_command("sync"), 0);
    for (const std::string& root : {fs.mountpoint(), fs.path("a")}) {
        SCOPED_TRACE(root);
        std::vector<Clusters::f_info> expected = per_file_records(root);
        ASSERT_GE(expected.size(), root == fs.mountpoint() ? 300u : 3u);
        std::vector<Clusters::f_info> got;
        std::string message;
        EXPECT_EQ(fast_records(root, &got, &message), xfs_fsmap_scan::Outcome::done) << message;
        expect_same_records(expected, got);
    }
    run_command("umount " + shell_quote(fs.path("covered")));
}

// Files written and not synced: the reader commits first, so their
// delayed allocations have places it can read.
TEST(XfsFsmapScan, UnsyncedWritesAreCommittedFirst)
{
    SKIP_WITHOUT_FS("xfs");
    LoopFs fs("xfs", 300, "-m rmapbt=1");
    ASSERT_TRUE(fs.ok()) << fs.error();
    for (int i = 0; i < 10; ++i) {
        int fd = open(fs.path("fresh" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        std::string data(size_t(i + 1) * 7000, 'x');
        ASSERT_EQ(write(fd, data.data(), data.size()), ssize_t(data.size()));
        close(fd);
    }
    std::vector<Clusters::f_info> got;
    std::string message;
    EXPECT_EQ(fast_records(fs.mountpoint(), &got, &message), xfs_fsmap_scan::Outcome::done) << message;
    expect_same_records(per_file_records(fs.mountpoint()), got);
}

// Without the reverse-mapping tree, or on another file system, the reader
// declines with the reason and delivers nothing.
// The records reach the consumer while allocation groups are still unread:
// with every file and its blocks in the first group, the consumer sees most
// of them while the other groups are held back.
TEST(XfsFsmapScan, RecordsArriveBeforeTheMapsAreRead)
{
    SKIP_WITHOUT_FS("xfs");
    LoopFs fs("xfs", 300, "-m rmapbt=1");
    ASSERT_TRUE(fs.ok()) << fs.error();
    constexpr int kFiles = 1000;
    for (int i = 0; i < kFiles; ++i)
        ASSERT_TRUE(testsupport::write_contiguous(fs.path("f" + std::to_string(i)), 4096));
    testsupport::HeldReading held(kFiles / 2);
    xfs_fsmap_scan::Options options;
    options.threads = 1; // groups in order, the first one unheld
    options.before_group = [&](uint32_t group) { held.before_group(group); };
    std::string message;
    const auto outcome =
        xfs_fsmap_scan::scan(fs.mountpoint(), options, [&](Clusters::f_info&&) { return held.take(); }, &message);
    EXPECT_EQ(outcome, xfs_fsmap_scan::Outcome::done) << message;
    EXPECT_FALSE(held.gave_up()) << "no records came while the later groups were unread";
    EXPECT_EQ(held.seen(), size_t(kFiles) + 1); // and the root
}

TEST(XfsFsmapScan, DeclinesWithoutTheReverseMappingTree)
{
    SKIP_WITHOUT_FS("xfs");
    LoopFs plain("xfs", 300, "-m rmapbt=0");
    LoopFs ext4("ext4", 16);
    ASSERT_TRUE(plain.ok() && ext4.ok()) << plain.error() << ext4.error();
    struct Case {
        std::string root;
        const char* reason;
    };
    for (const Case& c : {Case{plain.mountpoint(), "reverse-mapping"}, Case{ext4.mountpoint(), "not on XFS"}}) {
        SCOPED_TRACE(c.root);
        std::vector<Clusters::f_info> got;
        std::string message;
        EXPECT_EQ(fast_records(c.root, &got, &message), xfs_fsmap_scan::Outcome::not_applicable);
        EXPECT_NE(message.find(c.reason), std::string::npos) << message;
        EXPECT_TRUE(got.empty());
    }
}

} // namespace
