// SPDX-License-Identifier: GPL-2.0-or-later
// The directory walk on real loop-mounted trees: which entries become
// records, in which order, and what the engine knows of the device after it.
#include "view/clusters.h"

#include "loopfs.h"
#include "record_checks.h"
#include "record_collector.h"
#include "scan/scan.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using testsupport::LoopFs;

const Clusters::f_info* find_record(const Clusters& engine, const std::string& name)
{
    for (const Clusters::f_info& record : engine.files)
        if (record.name == name)
            return &record;
    return nullptr;
}

// Runs the walk and returns what it printed on standard output.
std::string scan_capturing(Clusters& engine, const std::string& root)
{
    testing::internal::CaptureStdout();
    engine.collect_fragments(root);
    return testing::internal::GetCapturedStdout();
}

bool make_dir(const std::string& path, mode_t mode = 0755)
{
    return mkdir(path.c_str(), mode) == 0 && chmod(path.c_str(), mode) == 0;
}

// A unix socket bound at `path`; the socket file stays after the close.
bool make_socket(const std::string& path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    if (fd < 0 || path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// `pieces` one-block pieces, each `stride` blocks after the previous one, so
// every jump between them is a seek: a file that counts as fragmented.
bool write_spread_pieces(const std::string& path, unsigned pieces, unsigned stride)
{
    const off_t kBlock = 4096;
    if (!testsupport::write_contiguous(path, uint64_t(pieces) * stride * kBlock))
        return false;
    int fd = open(path.c_str(), O_WRONLY);
    bool ok = fd >= 0;
    for (unsigned i = 0; ok && i < pieces; ++i)
        ok = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t(i) * stride + 1) * kBlock,
                       off_t(stride - 1) * kBlock) == 0;
    ok = fd >= 0 && fsync(fd) == 0 && ok;
    if (fd >= 0)
        close(fd);
    return ok;
}

// Bind-mounts another file system into the tree and unmounts it again
// before the file systems themselves go away.
class NestedMount {
public:
    NestedMount(const std::string& source, const std::string& target) : target_(target)
    {
        mounted_ = testsupport::run_command("mount --bind " + testsupport::shell_quote(source) + " " +
                                            testsupport::shell_quote(target)) == 0;
    }
    ~NestedMount()
    {
        if (mounted_)
            testsupport::run_command("umount " + testsupport::shell_quote(target_));
    }
    bool ok() const { return mounted_; }

private:
    std::string target_;
    bool mounted_ = false;
};

// One ext4 tree with every kind of entry, scanned once for the whole suite.
class WalkTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!testsupport::loop_unavailable_reason().empty())
            return;
        fs_ = new LoopFs("ext4", 64);
        inner_ = new LoopFs("ext4", 16);
        if (!fs_->ok() || !inner_->ok() || !build_tree())
            return;
        nested_ = new NestedMount(inner_->mountpoint(), fs_->path("sub/mnt"));
        if (!nested_->ok())
            return;
        engine_ = new Clusters;
        output_ = scan_capturing(*engine_, root());
    }

    static void TearDownTestSuite()
    {
        delete engine_;
        delete nested_;
        delete inner_;
        delete fs_;
        engine_ = nullptr;
        nested_ = nullptr;
        inner_ = nullptr;
        fs_ = nullptr;
    }

    void SetUp() override
    {
        SKIP_WITHOUT_LOOP();
        ASSERT_TRUE(fs_ && fs_->ok()) << (fs_ ? fs_->error() : "");
        ASSERT_TRUE(inner_ && inner_->ok()) << (inner_ ? inner_->error() : "");
        ASSERT_TRUE(engine_) << "building the tree or mounting into it failed";
    }

    static std::string root() { return fs_->mountpoint(); }
    static std::string at(const std::string& name) { return fs_->path(name); }

    // Names that the tree holds in non-UTF-8 and with white space.
    static std::string odd_name() { return "odd \xff\xfe name\nwith newline"; }

    static bool build_tree()
    {
        using namespace testsupport;
        std::string inner_file = inner_->path("inside");
        return make_dir(at("sub")) && make_dir(at("sub/deeper")) && make_dir(at("sub/mnt")) &&
               make_dir(at("empty dir")) && write_contiguous(at("sub/plain"), 256 << 10) &&
               write_empty(at("sub/deeper/empty")) &&
               write_spread_pieces(at("sub/deeper/pieces"), 40, 20) &&
               write_contiguous(at(odd_name()), 8192) && write_contiguous(inner_file, 4096) &&
               link(at("sub/plain").c_str(), at("hardlink").c_str()) == 0 &&
               symlink("sub/plain", at("symlink").c_str()) == 0 &&
               mkfifo(at("fifo").c_str(), 0644) == 0 && make_socket(at("socket")) &&
               mknod(at("device").c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0;
    }

    static LoopFs* fs_;
    static LoopFs* inner_;
    static NestedMount* nested_;
    static Clusters* engine_;
    static std::string output_;
};

LoopFs* WalkTest::fs_ = nullptr;
LoopFs* WalkTest::inner_ = nullptr;
NestedMount* WalkTest::nested_ = nullptr;
Clusters* WalkTest::engine_ = nullptr;
std::string WalkTest::output_;

// Exactly the directories and regular files of the root's own file system,
// each hard-linked path once, names byte for byte.
TEST_F(WalkTest, RecordsDirectoriesAndFilesOfTheRootFileSystemOnly)
{
    std::vector<std::string> names = names_of(engine_->files);
    std::multiset<std::string> got(names.begin(), names.end());
    std::multiset<std::string> expected = {
        root(),           at("lost+found"),       at("sub"),
        at("sub/deeper"), at("sub/deeper/empty"), at("sub/deeper/pieces"),
        at("sub/plain"),  at("hardlink"),         at("empty dir"),
        at(odd_name()),
    };
    EXPECT_EQ(got, expected) << "symlink, FIFO, socket, device node and the mounted "
                                "file system at sub/mnt must be left out";
    EXPECT_EQ(output_, "files.size = " + std::to_string(expected.size()) + "\n");
}

// The root comes first and every record after it has its directory earlier.
TEST_F(WalkTest, DirectoryComesBeforeItsContents)
{
    std::vector<std::string> names = names_of(engine_->files);
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.front(), root());
    for (size_t i = 1; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        std::string parent = names[i].substr(0, names[i].rfind('/'));
        auto where = std::find(names.begin(), names.end(), parent);
        ASSERT_NE(where, names.end());
        EXPECT_LT(size_t(where - names.begin()), i);
    }
}

// Type, size and the fragmented flag come from the entry's own status and
// runs; both paths of a hard link describe the same data.
TEST_F(WalkTest, RecordFieldsDescribeTheEntry)
{
    struct Expect {
        const char* name;
        int is_dir;
        int64_t size;
        size_t fragments;
        int fragmented;
    };
    const Expect kExpected[] = {
        {"sub", 1, -1, 1, 0},
        {"sub/plain", 0, 256 << 10, 1, 0},
        {"sub/deeper/empty", 0, 0, 0, 0},
        {"sub/deeper/pieces", 0, 40 * 20 * 4096, 40, 1},
    };
    for (const Expect& e : kExpected) {
        SCOPED_TRACE(e.name);
        const Clusters::f_info* record = find_record(*engine_, at(e.name));
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->is_dir, e.is_dir);
        if (e.size >= 0) {
            EXPECT_EQ(record->size, e.size);
        }
        EXPECT_EQ(record->extents.size(), e.fragments);
        EXPECT_EQ(record->fragmented, e.fragmented);
        EXPECT_EQ(record->fragmented, record->severity >= 2.0 ? 1 : 0);
    }

    const Clusters::f_info* plain = find_record(*engine_, at("sub/plain"));
    const Clusters::f_info* link = find_record(*engine_, at("hardlink"));
    ASSERT_TRUE(plain && link);
    ASSERT_EQ(plain->extents.size(), link->extents.size());
    for (size_t i = 0; i < plain->extents.size(); ++i) {
        EXPECT_EQ(plain->extents[i].start, link->extents[i].start);
        EXPECT_EQ(plain->extents[i].length, link->extents[i].length);
    }
}

// The device description follows the scanned file system, stretched to the
// furthest extent where data lies beyond the reported block count.
TEST_F(WalkTest, DeviceGeometryFollowsTheFileSystem)
{
    struct statfs64 fs;
    struct stat64 st;
    ASSERT_EQ(statfs64(root().c_str(), &fs), 0);
    ASSERT_EQ(stat64(root().c_str(), &st), 0);
    uint64_t data_end = 0;
    for (const Clusters::f_info& record : engine_->files)
        for (const Clusters::tuple& run : record.extents)
            data_end = std::max(data_end, run.start + run.length);
    EXPECT_EQ(engine_->device_blocks, std::max<uint64_t>(fs.f_blocks, data_end));
    EXPECT_EQ(engine_->block_size, int64_t(st.st_blksize));
    EXPECT_EQ(engine_->cluster_count, (engine_->device_blocks - 1) / engine_->cluster_size + 1);
}

// Small roots: a symlink to a directory, a single file, an empty directory.
TEST_F(WalkTest, SmallRoots)
{
    struct Case {
        const char* root;
        std::vector<std::string> names;
    };
    const Case kCases[] = {
        {"symlink", {}},
        {"sub/plain", {at("sub/plain")}},
        {"empty dir", {at("empty dir")}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.root);
        Clusters engine;
        std::string output = scan_capturing(engine, at(c.root));
        EXPECT_EQ(names_of(engine.files), c.names);
        EXPECT_EQ(output, "files.size = " + std::to_string(c.names.size()) + "\n");
        EXPECT_EQ(engine.device_blocks, engine_->device_blocks);
    }
}

// A later scan keeps nothing of the earlier one: records and caches go.
TEST_F(WalkTest, SecondScanReplacesTheFirst)
{
    Clusters engine;
    scan_capturing(engine, at("sub"));
    ASSERT_GT(engine.files.size(), 1u);
    engine.cluster_cache[3].files.push_back(0);
    engine.cached_ranges.add(boost::icl::interval<uint64_t>::right_open(0, 3500));

    scan_capturing(engine, at("empty dir"));
    EXPECT_EQ(names_of(engine.files), std::vector<std::string>{at("empty dir")});
    EXPECT_TRUE(engine.cluster_cache.empty());
    EXPECT_TRUE(engine.cached_ranges.empty());
}

// Run as an unprivileged user, a directory it may not read is skipped with
// its contents and the walk carries on with everything else.
TEST_F(WalkTest, UnreadableDirectoryIsSkippedWithoutStoppingTheWalk)
{
    const uid_t kNobody = 65534;
    ASSERT_TRUE(make_dir(at("perm")) && make_dir(at("perm/locked"), 0700) &&
                make_dir(at("perm/open")));
    ASSERT_TRUE(testsupport::write_contiguous(at("perm/locked/secret"), 4096) &&
                testsupport::write_contiguous(at("perm/open/visible"), 4096) &&
                testsupport::write_contiguous(at("perm/after"), 4096));
    // The fixture's own directory above the mount point is private to root.
    std::string above = root().substr(0, root().rfind('/'));
    ASSERT_EQ(chmod(above.c_str(), 0755), 0);

    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipe_fds[0]);
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
            _exit(2);
        Clusters engine;
        engine.collect_fragments(at("perm"));
        for (const Clusters::f_info& record : engine.files)
            if (write(pipe_fds[1], record.name.c_str(), record.name.size() + 1) < 0)
                _exit(3);
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string received;
    char buffer[4096];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        received.append(buffer, size_t(n));
    close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    std::set<std::string> names;
    for (size_t start = 0, end; (end = received.find('\0', start)) != std::string::npos; start = end + 1)
        names.insert(received.substr(start, end - start));
    std::set<std::string> expected = {at("perm"), at("perm/open"), at("perm/open/visible"),
                                      at("perm/after")};
    EXPECT_EQ(names, expected);
}

// A pseudo file system reports no blocks; the engine still describes one
// block in one cluster.
TEST(WalkWithoutBlocks, PseudoFileSystemGivesOneBlockAndOneCluster)
{
    struct statfs64 fs;
    ASSERT_EQ(statfs64("/proc/version", &fs), 0);
    if (fs.f_blocks != 0)
        GTEST_SKIP() << "/proc reports blocks here";
    Clusters engine;
    scan_capturing(engine, "/proc/version");
    EXPECT_EQ(engine.device_blocks, 1u);
    EXPECT_EQ(engine.cluster_count, 1u);
}

} // namespace

namespace {

// A nearly full ext4 puts data above its reported block count (the count
// leaves out the group metadata); the device must reach that data so the
// map can draw it.
TEST(WalkGeometry, DeviceReachesDataAboveTheBlockCount)
{
    SKIP_WITHOUT_LOOP();
    testsupport::LoopFs fs("ext4", 64, "-b 4096 -m 0");
    ASSERT_TRUE(fs.ok()) << fs.error();
    std::string error;
    ASSERT_TRUE(testsupport::write_contiguous(fs.mountpoint() + "/fill", 54 << 20, &error)) << error;
    testsupport::run_command("sync");

    struct statfs64 st;
    ASSERT_EQ(statfs64(fs.mountpoint().c_str(), &st), 0);
    std::vector<testsupport::Run> runs = testsupport::filefrag_runs(fs.mountpoint() + "/fill", 4096, &error);
    ASSERT_EQ(error, "");
    uint64_t data_end = 0;
    for (const testsupport::Run& run : runs)
        data_end = std::max(data_end, run.physical + run.length);
    ASSERT_GT(data_end, uint64_t(st.f_blocks)) << "the fixture no longer reaches above the count";

    Clusters engine;
    testing::internal::CaptureStdout();
    engine.collect_fragments(fs.mountpoint());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(engine.device_blocks, data_end);
    EXPECT_EQ(engine.cluster_count, (data_end - 1) / engine.cluster_size + 1);
}

} // namespace

namespace {

// The directories of an unmounted NTFS volume that keep index blocks of
// their own outside the MFT, as ntfsinfo lists their attributes.
bool has_index_blocks(const std::string& image, const std::string& path)
{
    std::string out, err;
    EXPECT_EQ(testsupport::run_process("ntfsinfo -F " + testsupport::shell_quote(path) + " " + image, &out, &err), 0)
        << err;
    return out.find("$INDEX_ALLOCATION") != std::string::npos;
}

} // namespace

// ntfs-3g maps no directory's blocks, by extent or block by block: a
// directory whose index lies outside the MFT is still a record, with no
// runs and marked unmeasured, without a line of its own on standard error;
// the scan counts them. ntfsinfo on the unmounted volume names those with
// index blocks; an empty directory reports nothing to map and is a plain
// record with no runs.
TEST(WalkUnmappedDirectories, NtfsDirectoriesWithIndexBlocksAreUnmeasuredRecords)
{
    SKIP_WITHOUT_FS("ntfs");
    LoopFs fs("ntfs", 64);
    ASSERT_TRUE(fs.ok()) << fs.error();
    for (const char* dir : {"big", "small", "big/nested"})
        ASSERT_EQ(mkdir(fs.path(dir).c_str(), 0755), 0);
    for (int i = 0; i < 600; ++i)
        ASSERT_TRUE(testsupport::write_empty(fs.path("big/an-entry-with-a-longer-name-" + std::to_string(i))));
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("small/file"), 100000));
    sync();

    RecordCollector collect;
    scan::Progress progress;
    scan::Options options;
    options.threads = 2;
    testing::internal::CaptureStderr();
    const scan::Summary summary = scan::walk(fs.mountpoint(), collect, progress, options);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("fibmap fallback failed"), std::string::npos) << err;

    std::vector<std::pair<std::string, bool>> directories; // path below the mount, unmeasured
    uint64_t unmeasured = 0;
    for (const Clusters::f_info& r : collect.records) {
        unmeasured += r.unmeasured;
        if (r.unmeasured) {
            EXPECT_EQ(r.is_dir, 1) << r.name;
            EXPECT_TRUE(r.extents.empty()) << r.name;
            EXPECT_EQ(r.severity, 1.0) << r.name;
        }
        if (r.is_dir)
            directories.push_back({r.name.substr(fs.mountpoint().size()), r.unmeasured});
    }
    EXPECT_EQ(summary.unmeasured_entries, unmeasured);
    EXPECT_EQ(collect.records.size(), 605u) << "every directory and file is a record";
    ASSERT_TRUE(fs.unmount()) << fs.error();
    bool big_seen = false;
    for (const auto& [path, unmeasured_dir] : directories) {
        SCOPED_TRACE(path);
        if (has_index_blocks(fs.image(), path.empty() ? "/" : path)) {
            EXPECT_TRUE(unmeasured_dir);
        }
        if (path == "/big/nested") {
            EXPECT_FALSE(unmeasured_dir) << "an empty directory has nothing to map";
        }
        big_seen |= path == "/big" && unmeasured_dir;
    }
    EXPECT_TRUE(big_seen) << "the directory of 600 entries keeps its index outside the MFT";
    EXPECT_EQ(scan::unmeasured_note(2), "2 directories are listed without runs: the file system maps their blocks "
                                        "neither by extent (FIEMAP) nor block by block (FIBMAP), so where they lie "
                                        "and how fragmented they are is unknown");
    EXPECT_EQ(scan::unmeasured_note(0), "");
}
