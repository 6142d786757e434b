// SPDX-License-Identifier: GPL-2.0-or-later
// The extent reader when the kernel's answers are made to fail: how many
// extent requests a file costs, the fallback taken when FIEMAP fails, and
// the messages when the fallback fails as well. The failures come from this
// program's own ioctl() (ioctl_interposer.c); the files are real ext4 files.
#include "view/clusters.h"
#include "ioctl_faults.h"
#include "loopfs.h"
#include "runs_printing.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr unsigned kBlock = 4096;

struct stat64 status_of(const std::string& path)
{
    struct stat64 st;
    EXPECT_EQ(stat64(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
    return st;
}

// An ext4 image holding every standard shape, for all tests of this file.
class Faults : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_LOOP();
        fs_.reset(new testsupport::LoopFs("ext4", 64));
        ASSERT_TRUE(fs_->ok()) << fs_->error();
        std::string error;
        ASSERT_TRUE(testsupport::write_shapes(fs_->mountpoint(), kBlock, &files_, &error)) << error;
        sync();
    }
    void TearDown() override { ioctl_faults = {}; }

    // The engine's answer for `path` with the faults currently set.
    bool measure(const std::string& path, Clusters::f_info* record, struct stat64* st = nullptr)
    {
        struct stat64 own = status_of(path);
        return engine_.get_file_extents(path.c_str(), st ? st : &own, record);
    }

    std::unique_ptr<testsupport::LoopFs> fs_;
    std::vector<testsupport::ShapedFile> files_;
    Clusters engine_;
};

} // namespace

// A file costs one request per 292 extents the kernel holds for it, the
// last of them ending with the extent the kernel marks as the last: a file
// in one piece one, an empty file one that finds nothing.
TEST_F(Faults, OneRequestPer292Extents)
{
    for (const testsupport::ShapedFile& file : files_) {
        SCOPED_TRACE(file.path);
        std::string error;
        size_t held = testsupport::filefrag_runs(file.path, kBlock, &error).size();
        ASSERT_EQ(error, "");
        ioctl_faults.fiemap_calls = 0;
        Clusters::f_info record;
        ASSERT_TRUE(measure(file.path, &record));
        EXPECT_EQ(ioctl_faults.fiemap_calls, held == 0 ? 1L : long((held + 291) / 292)) << held << " extents";
    }
}

// With FIEMAP failing, every shape is read through FIBMAP, silently, with
// the runs FIEMAP gives.
TEST_F(Faults, FailingFiemapFallsBackToTheSameRuns)
{
    for (const testsupport::ShapedFile& file : files_) {
        SCOPED_TRACE(file.path);
        Clusters::f_info direct;
        ASSERT_TRUE(measure(file.path, &direct));

        ioctl_faults.fiemap_errno = EOPNOTSUPP;
        ioctl_faults.fibmap_calls = 0;
        Clusters::f_info fallback;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        bool measured = measure(file.path, &fallback);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ioctl_faults.fiemap_errno = 0;

        ASSERT_TRUE(measured);
        if (file.shape == "split-extents") {
            // FIBMAP sees preallocated blocks as holes: only the written
            // block of every 16 remains, each apart from the next.
            EXPECT_EQ(fallback.extents.size(), 300u);
        } else {
            EXPECT_EQ(fallback.extents, direct.extents);
            EXPECT_EQ(fallback.severity, direct.severity);
        }
        if (file.shape != "empty") {
            EXPECT_GT(ioctl_faults.fibmap_calls, 0);
        }
    }
}

namespace {

struct MessageCase {
    const char* what;
    int figetbsz_errno;
    int fibmap_errno;
    long fibmap_fail_after;
    const char* out; // after the path
    bool fallback_failed_line;
};

const MessageCase kMessageCases[] = {
    {"FIGETBSZ fails", EIO, 0, 0, " FIGETBSZ unavailable, 5\n", true},
    {"FIGETBSZ fails with ENOTTY", ENOTTY, 0, 0, " FIGETBSZ unavailable, 25\n", false},
    {"FIBMAP fails on the first block", 0, EIO, 0, "", true},
    {"FIBMAP fails on the first block with ENOTTY", 0, ENOTTY, 0, "", false},
    {"FIBMAP fails on a later block", 0, EIO, 1, " FIBMAP unavailable, 5, Input/output error\n", true},
    {"FIBMAP fails on a later block with ENOTTY", 0, ENOTTY, 1, "", false},
};

} // namespace

// When FIEMAP and the fallback both fail the file is dropped; the fallback's
// own messages go to standard output, its failure to standard error.
TEST_F(Faults, MessagesWhenBothFail)
{
    const std::string path = fs_->path("one-piece");
    for (const MessageCase& c : kMessageCases) {
        SCOPED_TRACE(c.what);
        ioctl_faults = {};
        ioctl_faults.fiemap_errno = EOPNOTSUPP;
        ioctl_faults.figetbsz_errno = c.figetbsz_errno;
        ioctl_faults.fibmap_errno = c.fibmap_errno;
        ioctl_faults.fibmap_fail_after = c.fibmap_fail_after;
        Clusters::f_info record;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(measure(path, &record));
        std::string err = testing::internal::GetCapturedStderr();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out, *c.out ? path + c.out : "");
        EXPECT_EQ(err, c.fallback_failed_line ? path + ", fibmap fallback failed.\n" : "");
    }
}

// A status without a block size falls back to the file system's; when that
// is unknown too the entry is skipped rather than divided by zero.
TEST_F(Faults, BlockSizeZeroWithoutFileSystemBlockSize)
{
    const std::string path = fs_->path("one-piece");
    struct stat64 st = status_of(path);
    st.st_blksize = 0;
    ioctl_faults.figetbsz_errno = ENOTTY;
    Clusters::f_info record;
    EXPECT_FALSE(measure(path, &record, &st));
    EXPECT_TRUE(record.extents.empty());
}

namespace {

struct BlockMapCase {
    const char* what;
    std::vector<int> map; // physical block of each logical block, 0 for a hole
    Runs expected;
};

// `count` blocks, each two physical blocks after the previous one.
std::vector<int> spread_blocks(int count)
{
    std::vector<int> map;
    for (int i = 0; i < count; ++i) map.push_back(1000 + 2 * i);
    return map;
}

Runs single_blocks(int count)
{
    Runs runs;
    for (int i = 0; i < count; ++i) runs.push_back({uint64_t(1000 + 2 * i), 1});
    return runs;
}

template <typename T>
std::vector<T> operator+(std::vector<T> a, const std::vector<T>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<BlockMapCase> block_map_cases()
{
    return {
        {"holes only", {0, 0, 0}, {}},
        {"holes at start and end", {0, 0, 50, 51, 52, 0, 0}, {{50, 3}}},
        {"neighbours on the device across a hole", {100, 0, 101}, {{100, 2}}},
        {"runs in reverse order", {300, 301, 100, 101}, {{300, 2}, {100, 2}}},
        {"600 separate blocks", spread_blocks(600), single_blocks(600)},
        {"a run going on past a full request", spread_blocks(292) + std::vector<int>{1583, 1584, 1585},
         single_blocks(291) + Runs{{1582, 4}}},
        {"a full request ending in a hole-joined block", spread_blocks(292) + std::vector<int>{0, 1583},
         single_blocks(291) + Runs{{1582, 2}}},
        {"a hole-joined block after a full request", spread_blocks(293) + std::vector<int>{0, 1585},
         single_blocks(292) + Runs{{1584, 2}}},
    };
}

} // namespace

// FIBMAP answering from made-up block maps: holes skipped wherever they
// are, neighbours on the device joined, requests of 292 extents continued
// where the last one ended, and every block counted once.
TEST(FibmapFallback, MadeUpBlockMaps)
{
    char name[] = "/tmp/fibmap-map-XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    Clusters engine;
    for (const BlockMapCase& c : block_map_cases()) {
        SCOPED_TRACE(c.what);
        ioctl_faults = {};
        ioctl_faults.fiemap_errno = EOPNOTSUPP;
        ioctl_faults.figetbsz_value = 4096;
        ioctl_faults.fibmap_map = c.map.data();
        ioctl_faults.fibmap_map_blocks = long(c.map.size());
        struct stat64 st = status_of(name);
        st.st_size = int64_t(c.map.size()) * 4096 - 100; // a partial last block
        st.st_blksize = 4096;
        Clusters::f_info record;
        ASSERT_TRUE(engine.get_file_extents(name, &st, &record));
        EXPECT_EQ(record.extents, c.expected);
    }
    ioctl_faults = {};
    unlink(name);
}

// An entry swapped for a FIFO or a device after the caller's status was
// taken is closed again without a single extent request reaching it, and
// without blocking on the FIFO (the child is killed if it hangs).
TEST(Swapped, NoRequestReachesFifoOrDevice)
{
    char dir_template[] = "/tmp/swapped-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    const std::string dir = dir_template, fifo = dir + "/fifo", device = dir + "/null";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    std::vector<std::string> paths = {fifo};
    if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) paths.push_back(device);

    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        pid_t pid = fork();
        if (pid == 0) {
            alarm(10);
            struct stat64 st{};
            st.st_mode = S_IFREG | 0644; // what the walk saw before the swap
            st.st_blksize = 4096;
            Clusters engine;
            Clusters::f_info record;
            bool measured = engine.get_file_extents(path.c_str(), &st, &record);
            _exit(measured ? 2 : ioctl_faults.fiemap_calls + ioctl_faults.fibmap_calls > 0 ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "hung or crashed";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "1: an extent request reached it, 2: it was measured";
    }
    for (const std::string& path : paths) unlink(path.c_str());
    rmdir(dir.c_str());
}
