// SPDX-License-Identifier: GPL-2.0-or-later
// Extents read from real, loop-mounted file systems, checked against an
// independent reader (filefrag), the block-by-block fallback against the
// extent ioctl, and entries that must be refused without being driven.
#include "view/clusters.h"
#include "btrfs-layout.h"
#include "loopfs.h"
#include "runs_printing.h"

#include <fcntl.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned kBlock = 4096;

struct stat64 status_of(const std::string& path)
{
    struct stat64 st;
    EXPECT_EQ(lstat64(path.c_str(), &st), 0) << path << ": " << std::strerror(errno);
    return st;
}

// The file system's block size, the unit FIBMAP and filefrag count in.
unsigned fs_block_size(const std::string& path)
{
    struct statfs64 fs;
    EXPECT_EQ(statfs64(path.c_str(), &fs), 0) << path;
    return unsigned(fs.f_bsize);
}

// filefrag's extents converted the way the engine converts the kernel's:
// bytes to blocks of `bs` (start rounded down, length up), physically
// touching runs joined.
Runs reference_runs(const std::string& path, uint64_t bs, size_t* raw_count = nullptr)
{
    const uint64_t unit = fs_block_size(path);
    std::string error;
    std::vector<testsupport::Run> raw = testsupport::filefrag_runs(path, unsigned(unit), &error);
    EXPECT_EQ(error, "") << path;
    if (raw_count) *raw_count = raw.size();
    Runs runs;
    // On btrfs, where the chunk tree puts filefrag's addresses on the device.
    for (const testsupport::Run& r : testsupport::placed_extents(path, raw, unsigned(unit), &error)) {
        Clusters::tuple run{r.physical * unit / bs, (r.length * unit - 1) / bs + 1};
        if (!runs.empty() && runs.back().start + runs.back().length == run.start)
            runs.back().length += run.length;
        else
            runs.push_back(run);
    }
    return runs;
}

// Walks `fibmap_fallback` the way the engine walks FS_IOC_FIEMAP, asking
// for at most `per_call` extents each time. False if a call failed.
bool runs_through_fibmap(Clusters& engine, const std::string& path, uint32_t per_call, Runs* runs,
                         unsigned* calls)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat64 st = status_of(path);
    std::vector<uint64_t> storage(16384 / sizeof(uint64_t));
    struct fiemap* request = reinterpret_cast<struct fiemap*>(storage.data());
    bool good = true;
    for (*calls = 1;; ++*calls) {
        request->fm_extent_count = per_call;
        if (engine.fibmap_fallback(fd, path.c_str(), &st, request) != 0) {
            good = false;
            break;
        }
        uint32_t n = request->fm_mapped_extents;
        EXPECT_LE(n, per_call);
        if (n == 0) break;
        for (uint32_t e = 0; e < n; ++e) {
            const struct fiemap_extent& x = request->fm_extents[e];
            Clusters::tuple run{x.fe_physical / st.st_blksize, (x.fe_length - 1) / st.st_blksize + 1};
            if (!runs->empty() && runs->back().start + runs->back().length == run.start)
                runs->back().length += run.length;
            else
                runs->push_back(run);
        }
        request->fm_start = request->fm_extents[n - 1].fe_logical + request->fm_extents[n - 1].fe_length;
    }
    close(fd);
    return good;
}

// The one-block runs at every `stride`th block of the merged run list
// `whole`, which must hold `count` * `stride` blocks.
Runs written_blocks(const Runs& whole, unsigned stride, unsigned count)
{
    Runs blocks;
    uint64_t logical = 0;
    for (const Clusters::tuple& run : whole)
        for (uint64_t b = 0; b < run.length; ++b, ++logical)
            if (logical % stride == 0 && logical / stride < count) blocks.push_back({run.start + b, 1});
    return blocks;
}

struct FsCase {
    const char* name;
    const char* type;
    unsigned size_mib;
    const char* mkfs_options;
    bool appends_fragment; // interleaved appends with fsync leave pieces
};

void PrintTo(const FsCase& c, std::ostream* out)
{
    *out << c.name;
}

class RealFileSystem : public ::testing::TestWithParam<FsCase> {};

// What each shape must look like, beyond matching filefrag, so that a
// comparison of two wrong answers cannot pass unnoticed.
void expect_shape(const FsCase& fs, const testsupport::ShapedFile& file, const Runs& runs,
                  double severity, size_t raw_count)
{
    if (file.shape == "empty" || file.shape == "one-piece" || file.shape == "tiny") {
        EXPECT_EQ(runs.size(), file.shape == "empty" ? 0u : 1u);
        EXPECT_EQ(severity, 1.0);
    } else if (file.shape == "separate-pieces") {
        EXPECT_EQ(runs.size(), 300u); // more than one request holds
    } else if (file.shape == "split-extents") {
        EXPECT_GT(raw_count, 292u) << "the kernel should report extents over several requests";
        EXPECT_LT(runs.size(), raw_count / 10) << "touching extents must merge, across requests too";
    } else if (file.shape == "interleaved" && fs.appends_fragment) {
        EXPECT_GT(runs.size(), 1u) << "interleaved appends should have fragmented the file";
    } else if (file.shape == "sparse") {
        EXPECT_GE(runs.size(), 1u);
    }
    EXPECT_GE(severity, 1.0);
}

} // namespace

// Every file of every shape: the engine's runs are filefrag's, joined where
// they touch.
TEST_P(RealFileSystem, RunsMatchFilefrag)
{
    const FsCase& c = GetParam();
    SKIP_WITHOUT_FS(c.type);
    testsupport::LoopFs fs(c.type, c.size_mib, c.mkfs_options);
    ASSERT_TRUE(fs.ok()) << fs.error();
    std::vector<testsupport::ShapedFile> files;
    std::string error;
    ASSERT_TRUE(testsupport::write_shapes(fs.mountpoint(), fs_block_size(fs.mountpoint()), &files, &error))
        << error;
    sync();

    Clusters engine;
    for (const testsupport::ShapedFile& file : files) {
        SCOPED_TRACE(file.path);
        struct stat64 st = status_of(file.path);
        Clusters::f_info record;
        ASSERT_TRUE(engine.get_file_extents(file.path.c_str(), &st, &record));
        size_t raw_count = 0;
        EXPECT_EQ(record.extents, reference_runs(file.path, st.st_blksize, &raw_count));
        expect_shape(c, file, record.extents, record.severity, raw_count);
    }
}

INSTANTIATE_TEST_SUITE_P(Types, RealFileSystem,
                         ::testing::Values(FsCase{"ext4", "ext4", 64, "", true},
                                           FsCase{"ext4_1k_blocks", "ext4", 64, "-b 1024", true},
                                           FsCase{"xfs", "xfs", 300, "", true},
                                           FsCase{"btrfs", "btrfs", 256, "", true},
                                           FsCase{"ntfs", "ntfs", 64, "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ext4 directories answer the extent ioctl: a directory of several blocks is
// measured like a file.
TEST(Ext4, DirectoryRunsMatchFilefrag)
{
    SKIP_WITHOUT_LOOP();
    testsupport::LoopFs fs("ext4", 32);
    ASSERT_TRUE(fs.ok()) << fs.error();
    std::string dir = fs.path("dir");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(testsupport::write_empty(dir + "/entry-with-a-long-name-" + std::to_string(i)));
    sync();
    struct stat64 st = status_of(dir);
    Clusters engine;
    Clusters::f_info record;
    ASSERT_TRUE(engine.get_file_extents(dir.c_str(), &st, &record));
    EXPECT_FALSE(record.extents.empty());
    EXPECT_EQ(record.extents, reference_runs(dir, st.st_blksize));
}

// NTFS through ntfs-3g has no extent ioctl but answers FIBMAP, so files
// there are read through the fallback for real: a sparse one and one
// written into the holes of a full file system.
TEST(Ntfs, FallbackIsTakenForReal)
{
    SKIP_WITHOUT_FS("ntfs");
    testsupport::LoopFs fs("ntfs", 32);
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string sparse = fs.path("sparse"), pieces = fs.path("pieces");
    std::string error;
    ASSERT_TRUE(testsupport::write_sparse(sparse, 1 << 20, 512 << 10, 1 << 20, &error)) << error;
    ASSERT_TRUE(testsupport::write_into_holes(fs.mountpoint(), pieces, 64 << 10, 6 << 20, &error))
        << error;
    std::vector<uint64_t> storage(16384 / sizeof(uint64_t));
    struct fiemap* request = reinterpret_cast<struct fiemap*>(storage.data());
    request->fm_length = ~0ULL;
    int fd = open(sparse.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(ioctl(fd, FS_IOC_FIEMAP, request), -1) << "this NTFS answers FIEMAP after all";
    close(fd);

    Clusters engine;
    for (const std::string& path : {sparse, pieces}) {
        SCOPED_TRACE(path);
        struct stat64 st = status_of(path);
        Clusters::f_info record;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        bool measured = engine.get_file_extents(path.c_str(), &st, &record);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_TRUE(measured);
        EXPECT_EQ(record.extents, reference_runs(path, st.st_blksize));
        EXPECT_GE(record.extents.size(), path == pieces ? 4u : 1u);
    }
}

// On ext4 the fallback, walked in small and full-sized requests, gives the
// same runs as FS_IOC_FIEMAP for every shape; a request with room for no
// extent fails.
TEST(Ext4, FibmapFallbackEqualsFiemap)
{
    SKIP_WITHOUT_LOOP();
    testsupport::LoopFs fs("ext4", 64);
    ASSERT_TRUE(fs.ok()) << fs.error();
    std::vector<testsupport::ShapedFile> files;
    std::string error;
    ASSERT_TRUE(testsupport::write_shapes(fs.mountpoint(), kBlock, &files, &error)) << error;
    sync();

    Clusters engine;
    for (const testsupport::ShapedFile& file : files) {
        SCOPED_TRACE(file.path);
        struct stat64 st = status_of(file.path);
        Clusters::f_info record;
        ASSERT_TRUE(engine.get_file_extents(file.path.c_str(), &st, &record));
        // FIBMAP reports preallocated, unwritten blocks as holes: only the
        // written block of every 16 is seen, each apart from the next.
        const Runs expected = file.shape == "split-extents" ? written_blocks(record.extents, 16, 300)
                                                            : record.extents;
        for (uint32_t per_call : {292u, 3u}) {
            SCOPED_TRACE(per_call);
            Runs runs;
            unsigned calls = 0;
            ASSERT_TRUE(runs_through_fibmap(engine, file.path, per_call, &runs, &calls));
            EXPECT_EQ(runs, expected);
            if (file.shape == "separate-pieces") {
                EXPECT_EQ(calls, (300 + per_call - 1) / per_call + 1);
            }
        }
    }

    int fd = open(fs.path("one-piece").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    struct stat64 st = status_of(fs.path("one-piece"));
    std::vector<uint64_t> storage(16384 / sizeof(uint64_t));
    struct fiemap* request = reinterpret_cast<struct fiemap*>(storage.data());
    EXPECT_EQ(engine.fibmap_fallback(fd, "one-piece", &st, request), -1);
    close(fd);
}

// The unit of the runs is the block size the status gives: rounding of
// starts down and lengths up, merging in that unit, 0 replaced by the file
// system's block size, and a block size beyond the 2 MiB window rating every
// file 1.0.
TEST(Ext4, RunsInTheStatusBlockSize)
{
    SKIP_WITHOUT_LOOP();
    testsupport::LoopFs fs("ext4", 64);
    ASSERT_TRUE(fs.ok()) << fs.error();
    std::vector<std::string> paths = {fs.path("a"), fs.path("b")};
    ASSERT_TRUE(testsupport::write_interleaved(paths, 2 << 20));
    sync();

    Clusters engine;
    for (const std::string& path : paths) {
        struct stat64 st = status_of(path);
        Clusters::f_info native;
        ASSERT_TRUE(engine.get_file_extents(path.c_str(), &st, &native));
        for (int64_t bs : {0, 512, 1024, 3000, 8192, 4 << 20}) {
            SCOPED_TRACE("block size " + std::to_string(bs));
            st.st_blksize = bs;
            Clusters::f_info record;
            ASSERT_TRUE(engine.get_file_extents(path.c_str(), &st, &record));
            EXPECT_EQ(record.extents, reference_runs(path, bs == 0 ? fs_block_size(path) : bs));
            if (bs == 0 || bs == 512 || bs == 1024) {
                EXPECT_NEAR(record.severity, native.severity, 1e-9); // the same layout
            }
            if (bs == 4 << 20) {
                EXPECT_EQ(record.severity, 1.0);
            }
        }
    }
}

namespace {

// Calls get_file_extents in a child that is killed if it hangs, so an open
// that blocks fails the test instead of stalling the suite. 1 measured,
// 0 refused, -1 hung or crashed.
int extents_in_child(const std::string& path, const struct stat64& st)
{
    pid_t pid = fork();
    if (pid == 0) {
        alarm(10);
        Clusters engine;
        Clusters::f_info record;
        _exit(engine.get_file_extents(path.c_str(), &st, &record) ? 1 : 0);
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

struct RefusedCase {
    const char* what;
    const char* name;
    bool claim_regular; // status says regular file: swapped after the stat
    bool follow;        // status of the link's target rather than the link
};

} // namespace

// FIFOs, devices and links are refused, also when the status the caller
// took still said "regular file"; nothing blocks on a FIFO without writer.
TEST(Refused, NotMeasuredAndNeverHang)
{
    SKIP_WITHOUT_LOOP(); // mknod needs root
    testsupport::LoopFs fs("ext4", 16);
    ASSERT_TRUE(fs.ok()) << fs.error();
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("target"), 8192));
    ASSERT_EQ(mkfifo(fs.path("fifo").c_str(), 0644), 0);
    ASSERT_EQ(mknod(fs.path("null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    ASSERT_EQ(symlink("target", fs.path("link").c_str()), 0);

    const RefusedCase cases[] = {
        {"FIFO", "fifo", false, false},
        {"FIFO swapped in after the stat", "fifo", true, false},
        {"character device", "null", false, false},
        {"character device swapped in after the stat", "null", true, false},
        {"symbolic link, its own status", "link", false, false},
        {"symbolic link, its target's status", "link", false, true},
    };
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = fs.path(c.name);
        struct stat64 st;
        ASSERT_EQ((c.follow ? stat64 : lstat64)(path.c_str(), &st), 0);
        if (c.claim_regular) st.st_mode = S_IFREG | 0644;
        EXPECT_EQ(extents_in_child(path, st), 0);
    }
}

// With open errors reported, a link names itself; quiet, it says nothing.
TEST(Refused, LinkOpenMessage)
{
    char dir_template[] = "/tmp/extents-link-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string dir = dir_template, link = dir + "/link";
    ASSERT_EQ(symlink("/etc/hostname", link.c_str()), 0);
    struct stat64 st = status_of(link);
    Clusters engine;
    for (bool quiet : {true, false}) {
        engine.quiet_open_errors = quiet;
        Clusters::f_info record;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(engine.get_file_extents(link.c_str(), &st, &record));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), quiet ? "" : "can't open file/dir: " + link + "\n");
    }
    unlink(link.c_str());
    rmdir(dir.c_str());
}

// tmpfs answers neither FIEMAP nor FIBMAP: a file with data is dropped with
// the fallback's message (and the FIEMAP error when asked for), an empty
// file still measures as one piece.
TEST(NoExtentInterface, Tmpfs)
{
    SKIP_WITHOUT_FS("tmpfs");
    testsupport::LoopFs fs("tmpfs", 16);
    ASSERT_TRUE(fs.ok()) << fs.error();
    std::string data = fs.path("data"), empty = fs.path("empty");
    ASSERT_TRUE(testsupport::write_contiguous(data, 10000));
    ASSERT_TRUE(testsupport::write_empty(empty));

    Clusters engine;
    const std::string fallback_failed = data + ", fibmap fallback failed.\n";
    const std::string fiemap_failed = data + ", fiemap get count error " + std::to_string(EOPNOTSUPP) +
                                      ":\"" + std::strerror(EOPNOTSUPP) + "\"\n";
    for (bool quiet : {true, false}) {
        SCOPED_TRACE(quiet ? "quiet" : "fiemap errors reported");
        engine.quiet_fiemap_errors = quiet;
        struct stat64 st = status_of(data);
        Clusters::f_info record;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(engine.get_file_extents(data.c_str(), &st, &record));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), (quiet ? "" : fiemap_failed) + fallback_failed);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    }

    engine.quiet_fiemap_errors = true;
    struct stat64 st = status_of(empty);
    Clusters::f_info record;
    ASSERT_TRUE(engine.get_file_extents(empty.c_str(), &st, &record));
    EXPECT_TRUE(record.extents.empty());
    EXPECT_EQ(record.severity, 1.0);
}
