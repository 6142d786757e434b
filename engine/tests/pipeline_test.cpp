// SPDX-License-Identifier: GPL-2.0-or-later
// The scan as a pipeline on real loop-mounted trees: a run on many reader
// threads hands over exactly what a one-thread run does, in the order an
// independent fts walk visits the entries; a stop keeps a prefix; depth and
// a bind mount of the tree's own file system do not change what is
// recorded; files vanishing under the readers do no harm.
#include "view/clusters.h"
#include "scan/scan.h"

#include "loopfs.h"
#include "record_checks.h"

#include <fcntl.h>
#include <fts.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using testsupport::LoopFs;
using testsupport::shell_quote;

// SHARDLENS_THREADS for the life of the object.
class ThreadsSetting {
public:
    explicit ThreadsSetting(unsigned threads) { setenv("SHARDLENS_THREADS", std::to_string(threads).c_str(), 1); }
    ~ThreadsSetting() { unsetenv("SHARDLENS_THREADS"); }
};

struct Scan {
    std::vector<Clusters::f_info> files;
    std::string out;
    uint64_t device_blocks = 0;
};

Scan scan_with(unsigned threads, const std::string& root, bool quiet = true)
{
    ThreadsSetting setting(threads);
    Clusters engine;
    engine.quiet_open_errors = quiet;
    engine.quiet_fiemap_errors = quiet;
    testing::internal::CaptureStdout();
    engine.collect_fragments(root);
    Scan scan;
    scan.out = testing::internal::GetCapturedStdout();
    scan.files = engine.files.records_since(0);
    scan.device_blocks = engine.device_blocks;
    return scan;
}

// The regular files and directories of `root`'s file system in the order
// glibc's fts visits them with the options the scan has always used.
std::vector<std::string> fts_order(const std::string& root)
{
    std::vector<std::string> names;
    struct stat64 root_status;
    if (stat64(root.c_str(), &root_status) != 0)
        return names;
    char* roots[] = {const_cast<char*>(root.c_str()), nullptr};
    FTS* walk = fts_open(roots, FTS_NOCHDIR | FTS_NOSTAT | FTS_PHYSICAL | FTS_XDEV, nullptr);
    while (FTSENT* entry = fts_read(walk)) {
        if (entry->fts_info != FTS_D && entry->fts_info != FTS_F && entry->fts_info != FTS_NSOK)
            continue;
        struct stat64 status;
        if (lstat64(entry->fts_path, &status) == 0 && status.st_dev == root_status.st_dev &&
            (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)))
            names.push_back(entry->fts_path);
    }
    fts_close(walk);
    return names;
}

// A tree with more entries than a batch, nested directories, shaped files,
// odd names, and entries that make no record.
bool build_tree(const LoopFs& fs)
{
    std::string error;
    for (const char* dir : {"a", "a/b", "a/b/c", "d", "names"})
        if (mkdir(fs.path(dir).c_str(), 0755) != 0)
            return false;
    for (int i = 0; i < 150; ++i)
        if (!testsupport::write_contiguous(fs.path("a/b/f" + std::to_string(i)), 4096 * (i % 5 + 1), &error))
            return false;
    if (!testsupport::write_interleaved({fs.path("d/x"), fs.path("d/y"), fs.path("a/b/c/z")}, 1 << 20, &error))
        return false;
    std::vector<std::string> odd_names = {"line\nbreak", "sp ace"};
    if (fs.fstype() != "ntfs")
        odd_names.push_back("\xff\xfe"); // NTFS keeps names in UTF-16
    for (const std::string& name : odd_names)
        if (!testsupport::write_contiguous(fs.path("names/" + name), 5000, &error))
            return false;
    return symlink("a", fs.path("link").c_str()) == 0 && mkfifo(fs.path("d/fifo").c_str(), 0644) == 0 &&
           testsupport::write_empty(fs.path("empty"), &error);
}

class PipelineOnFs : public testing::TestWithParam<const char*> {};

// One thread and many give the same records and the same standard output
// (on NTFS that includes the fallback's lines), in fts's order, for the
// root spelled in the ways fts keeps in its paths.
TEST_P(PipelineOnFs, ManyReadersHandOverWhatOneReads)
{
    SKIP_WITHOUT_FS(GetParam());
    LoopFs fs(GetParam(), std::string(GetParam()) == "xfs" ? 300 : 128);
    ASSERT_TRUE(fs.ok()) << fs.error();
    ASSERT_TRUE(build_tree(fs));
    sync();
    // ntfs-3g answers a directory's status from a cache that settles only
    // after its first reading; a first walk lets it settle for both runs.
    scan_with(1, fs.mountpoint());
    for (const std::string& root : {fs.mountpoint(), fs.mountpoint() + "/", fs.path("a") + "//"}) {
        SCOPED_TRACE(root);
        const Scan one = scan_with(1, root, false);
        ASSERT_FALSE(one.files.empty());
        std::vector<std::string> expected = fts_order(root);
        std::vector<std::string> recorded = names_of(one.files);
        // Directories without an extent interface (XFS, btrfs) make no
        // record; everything else does, in fts's order.
        std::vector<std::string> files_only;
        std::set<std::string> recorded_set(recorded.begin(), recorded.end());
        for (const std::string& name : expected)
            if (recorded_set.count(name))
                files_only.push_back(name);
        EXPECT_EQ(recorded, files_only);
        for (const Clusters::f_info& record : one.files) {
            if (!record.is_dir) {
                EXPECT_TRUE(std::find(expected.begin(), expected.end(), record.name) != expected.end());
            }
        }
        size_t regular = 0;
        for (const std::string& name : expected) {
            struct stat64 st;
            regular += lstat64(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        }
        size_t regular_recorded = 0;
        for (const Clusters::f_info& record : one.files)
            regular_recorded += !record.is_dir;
        EXPECT_EQ(regular_recorded, regular);

        for (unsigned threads : {2u, 8u}) {
            SCOPED_TRACE(threads);
            const Scan many = scan_with(threads, root, false);
            expect_same_records(one.files, many.files);
            EXPECT_EQ(one.out, many.out);
            EXPECT_EQ(one.device_blocks, many.device_blocks);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, PipelineOnFs, testing::Values("ext4", "xfs", "btrfs", "ntfs"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// Asks for a stop once it has taken `stop_after` records.
class StoppingConsumer : public scan::Consumer {
public:
    StoppingConsumer(scan::Progress& progress, size_t stop_after) : progress_(progress), stop_after_(stop_after) {}
    bool take(Clusters::f_info&& record) override
    {
        names.push_back(record.name);
        if (names.size() == stop_after_)
            progress_.request_stop();
        return true;
    }
    std::vector<std::string> names;

private:
    scan::Progress& progress_;
    size_t stop_after_;
};

class PipelineTree : public testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_LOOP();
        fs_.reset(new LoopFs("ext4", 128, "-N 20000"));
        ASSERT_TRUE(fs_->ok()) << fs_->error();
        for (int d = 0; d < 40; ++d) {
            const std::string dir = fs_->path("d" + std::to_string(d));
            ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
            for (int f = 0; f < 100; ++f)
                ASSERT_TRUE(testsupport::write_empty(dir + "/f" + std::to_string(f)));
        }
        sync();
    }
    std::unique_ptr<LoopFs> fs_;
};

// A stop keeps a prefix of the records in walk order and says it stopped.
TEST_F(PipelineTree, StopKeepsAPrefix)
{
    const Scan whole = scan_with(1, fs_->mountpoint());
    const std::vector<std::string> all = names_of(whole.files);
    for (unsigned threads : {1u, 8u}) {
        SCOPED_TRACE(threads);
        scan::Progress progress;
        StoppingConsumer consumer(progress, 500);
        scan::Options options;
        options.threads = threads;
        scan::Summary summary = scan::walk(fs_->mountpoint(), consumer, progress, options);
        EXPECT_EQ(summary.outcome, scan::Outcome::stopped);
        ASSERT_GE(consumer.names.size(), 500u);
        ASSERT_LT(consumer.names.size(), all.size());
        EXPECT_EQ(consumer.names, std::vector<std::string>(all.begin(), all.begin() + consumer.names.size()));
        EXPECT_EQ(progress.entries(), consumer.names.size());
        EXPECT_FALSE(progress.running());
    }
}

// Files deleted and created while eight readers work: every record is an
// entry that existed, none twice, each directory before its entries.
TEST_F(PipelineTree, EntriesVanishingDuringTheScan)
{
    std::atomic<bool> done{false};
    std::thread churn([&] {
        for (int round = 0; !done && round < 20; ++round)
            for (int d = 0; d < 40; ++d)
                for (int f = round % 2; f < 100; f += 2) {
                    const std::string path = fs_->path("d" + std::to_string(d) + "/f" + std::to_string(f));
                    if (round % 4 < 2)
                        unlink(path.c_str());
                    else
                        testsupport::write_empty(path);
                }
    });
    const Scan scan = scan_with(8, fs_->mountpoint());
    done = true;
    churn.join();
    std::set<std::string> seen;
    for (const Clusters::f_info& record : scan.files) {
        EXPECT_TRUE(seen.insert(record.name).second) << record.name;
        const size_t slash = record.name.rfind('/');
        const std::string parent = record.name.substr(0, slash);
        if (record.name != fs_->mountpoint()) {
            EXPECT_TRUE(seen.count(parent)) << record.name;
        }
    }
}

// A bind mount of the tree's own file system inside the tree is a second
// path to the same entries: it is neither entered nor recorded.
TEST_F(PipelineTree, BindMountOfTheSameFileSystemIsLeftOut)
{
    ASSERT_EQ(mkdir(fs_->path("again").c_str(), 0755), 0);
    ASSERT_EQ(testsupport::run_command("mount --bind " + shell_quote(fs_->path("d0")) + " " +
                                       shell_quote(fs_->path("again"))),
              0);
    const Scan scan = scan_with(4, fs_->mountpoint());
    testsupport::run_command("umount " + shell_quote(fs_->path("again")));
    for (const Clusters::f_info& record : scan.files)
        EXPECT_NE(record.name.rfind(fs_->path("again"), 0), 0u) << record.name;
    // the root, lost+found and the forty directories with their files
    EXPECT_EQ(scan.files.size(), 2u + 40u * 101u);
}

// 2,000 nested directories of 100-character names: paths of 200 KiB, far
// beyond what the kernel resolves in one path, and more levels than the walk
// keeps open. Every level and the file at the bottom are recorded, with
// their whole path, and the walk comes back up to the entries after them.
TEST(PipelineDepth, DeepTreeIsRecordedWhole)
{
    SKIP_WITHOUT_LOOP();
    LoopFs fs("ext4", 64);
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string name(100, 'n');
    int fd = open(fs.mountpoint().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    const int kDepth = 2000;
    for (int level = 0; level < kDepth; ++level) {
        ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
        int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    int file = openat(fd, "bottom", O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(file, 0);
    ASSERT_EQ(write(file, "x", 1), 1);
    close(file);
    close(fd);
    ASSERT_TRUE(testsupport::write_empty(fs.path("zz-after")));
    sync();

    for (unsigned threads : {1u, 8u}) {
        SCOPED_TRACE(threads);
        const Scan scan = scan_with(threads, fs.mountpoint());
        size_t deepest = 0;
        bool bottom = false, after = false;
        for (const Clusters::f_info& record : scan.files) {
            deepest = std::max(deepest, record.name.size());
            bottom = bottom || record.name.size() > 200000;
            after = after || record.name == fs.path("zz-after");
        }
        // root, lost+found, 2000 levels, the file at the bottom, the file after
        EXPECT_EQ(scan.files.size(), size_t(kDepth) + 4);
        EXPECT_EQ(deepest, fs.mountpoint().size() + size_t(kDepth) * 101 + 7);
        EXPECT_TRUE(bottom);
        EXPECT_TRUE(after);
    }
}

// The thread setting: a positive whole number, and nothing else.
TEST(PipelineThreads, EnvironmentSetting)
{
    struct Case {
        const char* value;
        unsigned threads; // 0: refused
    };
    const Case kCases[] = {{"1", 1}, {"8", 8}, {"1024", 1024}, {"0", 0}, {"-2", 0}, {"", 0},
                           {"four", 0}, {"3x", 0}, {"1025", 0}, {"99999999999999999999", 0}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value);
        setenv("SHARDLENS_THREADS", c.value, 1);
        std::string error;
        EXPECT_EQ(scan::thread_count(&error), c.threads);
        EXPECT_EQ(error.empty(), c.threads != 0);
    }
    unsetenv("SHARDLENS_THREADS");
    EXPECT_GE(scan::thread_count(nullptr), 1u);
    EXPECT_EQ(scan::thread_count(nullptr), scan::default_thread_count());
}

} // namespace
