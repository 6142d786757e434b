// SPDX-License-Identifier: GPL-2.0-or-later
// The fixtures themselves: every supported file system mounts, the shape
// writers give the shapes they promise, and teardown leaves nothing behind.
#include "loopfs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <string>

using testsupport::LoopFs;
using Runs = std::vector<testsupport::Run>;

namespace {

bool exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

bool device_attached_to(const std::string& image)
{
    if (image.empty()) return false;
    std::string output;
    testsupport::run_command("losetup -j " + testsupport::shell_quote(image), &output);
    return !output.empty();
}

// A 1 MiB file written on `fs` reads back as 256 blocks through filefrag.
void write_and_read_back(const LoopFs& fs)
{
    std::string error;
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("one"), 1 << 20, &error)) << error;
    if (fs.image().empty()) return; // tmpfs has no extents to read
    Runs runs = testsupport::filefrag_runs(fs.path("one"), 4096, &error);
    ASSERT_FALSE(runs.empty()) << error;
    uint64_t blocks = 0;
    for (const testsupport::Run& run : runs) blocks += run.length;
    EXPECT_EQ(blocks, 256u);
}

class LoopFsTypes : public ::testing::TestWithParam<const char*> {};

} // namespace

// Each type mounts writable, and teardown unmounts, detaches and removes all.
TEST_P(LoopFsTypes, MountsAndCleansUp)
{
    SKIP_WITHOUT_FS(GetParam());
    std::string image, mountpoint;
    {
        LoopFs fs(GetParam(), std::string(GetParam()) == "xfs" ? 300 : 128);
        ASSERT_TRUE(fs.ok()) << fs.error();
        image = fs.image();
        mountpoint = fs.mountpoint();
        EXPECT_EQ(!image.empty(), device_attached_to(image));
        write_and_read_back(fs);
    }
    EXPECT_FALSE(exists(image));
    EXPECT_FALSE(exists(mountpoint));
    EXPECT_FALSE(device_attached_to(image));
}

INSTANTIATE_TEST_SUITE_P(All, LoopFsTypes, ::testing::Values("ext4", "xfs", "btrfs", "ntfs", "tmpfs"),
                         [](const auto& info) { return std::string(info.param); });

// unmount keeps the image (for checksums) and frees the loop device.
TEST(LoopFs, UnmountKeepsImage)
{
    SKIP_WITHOUT_LOOP();
    LoopFs fs("ext4", 32);
    ASSERT_TRUE(fs.ok()) << fs.error();
    ASSERT_TRUE(fs.remount_readonly()) << fs.error();
    EXPECT_FALSE(testsupport::write_empty(fs.path("refused")));
    ASSERT_TRUE(fs.unmount()) << fs.error();
    EXPECT_TRUE(exists(fs.image()));
    EXPECT_FALSE(device_attached_to(fs.image()));
}

// The shape writers on ext4: sizes, holes and piece counts as promised.
TEST(FileShapes, Ext4)
{
    SKIP_WITHOUT_LOOP();
    LoopFs fs("ext4", 64);
    ASSERT_TRUE(fs.ok()) << fs.error();
    std::string error;

    ASSERT_TRUE(testsupport::write_empty(fs.path("empty"), &error)) << error;
    EXPECT_TRUE(testsupport::filefrag_runs(fs.path("empty"), 4096, &error).empty());
    EXPECT_EQ(error, "");

    ASSERT_TRUE(testsupport::write_sparse(fs.path("sparse"), 1 << 20, 256 << 10, 1 << 20, &error))
        << error;
    Runs sparse = testsupport::filefrag_runs(fs.path("sparse"), 4096, &error);
    ASSERT_EQ(sparse.size(), 1u) << error;
    EXPECT_EQ(sparse[0].logical, 256u);
    EXPECT_EQ(sparse[0].length, 64u);

    ASSERT_TRUE(testsupport::write_split_preallocated(fs.path("split"), 4800, 16, 4096, &error))
        << error;
    Runs split = testsupport::filefrag_runs(fs.path("split"), 4096, &error);
    EXPECT_GT(split.size(), 292u);
    EXPECT_LT(testsupport::merge_touching(split).size(), split.size() / 10);

    ASSERT_TRUE(testsupport::write_separate_pieces(fs.path("pieces"), 300, 4096, &error)) << error;
    Runs pieces = testsupport::filefrag_runs(fs.path("pieces"), 4096, &error);
    EXPECT_EQ(testsupport::merge_touching(pieces).size(), 300u);

    ASSERT_TRUE(testsupport::write_interleaved({fs.path("a"), fs.path("b"), fs.path("c")}, 1 << 20,
                                               &error))
        << error;
    struct stat st;
    ASSERT_EQ(stat(fs.path("b").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 1 << 20);
    EXPECT_GT(testsupport::merge_touching(testsupport::filefrag_runs(fs.path("a"), 4096, &error)).size(), 2u);
}

// merge_touching joins physical neighbours only, holes or not.
TEST(MergeTouching, JoinsPhysicalNeighboursOnly)
{
    const Runs runs = {{0, 100, 4}, {10, 104, 2}, {12, 110, 1}, {13, 99, 1}};
    const Runs expected = {{0, 100, 6}, {12, 110, 1}, {13, 99, 1}};
    EXPECT_EQ(testsupport::merge_touching(runs), expected);
}
