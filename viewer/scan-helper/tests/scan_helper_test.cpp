// The scan helper as the viewer runs it, a child process whose stream is
// decoded as it arrives, on real loop-mounted file systems: it hands over
// exactly the records an in-process walk makes, in the same order; it
// refuses every argument list but one absolute directory; and it ends when
// its reader stops or goes away.
#include "scan/helper-scan.h"
#include "stream/scan-stream.h"

#include "btrfs-layout.h"
#include "loopfs.h"
#include "scoped-env.h"
#include "stream_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using testsupport::LoopFs;

const HelperCommand kDirect = {"", SCAN_HELPER_PROGRAM};

bool make_file(const std::string& path, size_t bytes)
{
    return testsupport::write_contiguous(path, bytes);
}

// Shapes of every kind the extent reader meets, a directory of many small
// files, a deep one, names that are not text, and entries that are no
// records (a link, a FIFO).
void fill_tree(const LoopFs& fs)
{
    ASSERT_TRUE(fs.ok()) << fs.error();
    std::string error;
    std::vector<testsupport::ShapedFile> shaped;
    ASSERT_EQ(mkdir(fs.path("shapes").c_str(), 0755), 0);
    ASSERT_TRUE(testsupport::write_shapes(fs.path("shapes"), 4096, &shaped, &error)) << error;
    ASSERT_EQ(mkdir(fs.path("many").c_str(), 0755), 0);
    for (int i = 0; i < 300; ++i)
        ASSERT_TRUE(make_file(fs.path("many/f" + std::to_string(i)), size_t(i) * 100));
    std::string deep = fs.mountpoint();
    for (int level = 0; level < 12; ++level) {
        deep += "/d";
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    ASSERT_TRUE(make_file(deep + "/bottom", 5000));
    ASSERT_TRUE(make_file(fs.path("\xff\xfe name\nwith newline"), 9000));
    ASSERT_EQ(symlink("shapes", fs.path("link").c_str()), 0);
    ASSERT_EQ(mkfifo(fs.path("fifo").c_str(), 0600), 0);
}

TEST(ScanHelper, HandsOverWhatAnInProcessWalkFindsInItsOrder)
{
    SKIP_WITHOUT_LOOP();
    for (const char* fstype : {"ext4", "xfs", "btrfs"}) {
        SCOPED_TRACE(fstype);
        if (!testsupport::fs_unavailable_reason(fstype).empty()) {
            ADD_FAILURE() << testsupport::fs_unavailable_reason(fstype);
            continue;
        }
        LoopFs fs(fstype, 300);
        fill_tree(fs);
        if (HasFatalFailure())
            return;

        Collected local;
        scan::Progress local_progress;
        scan::Options options;
        options.threads = scan::default_thread_count();
        scan::Summary local_summary = scan::walk(fs.mountpoint(), local, local_progress, options);

        Collected streamed;
        scan::Progress progress;
        HelperScanResult result = scan_through_helper(kDirect, fs.mountpoint(), streamed, progress);
        EXPECT_TRUE(result.message.empty()) << result.message;
        EXPECT_TRUE(result.began);
        EXPECT_EQ(result.summary.outcome, scan::Outcome::done);
        EXPECT_EQ(result.summary.records, local_summary.records);
        EXPECT_EQ(result.summary.unreadable, local_summary.unreadable);
        EXPECT_EQ(streamed.device_blocks, local.device_blocks);
        EXPECT_EQ(streamed.block_size, local.block_size);
        EXPECT_GT(local.records.size(), 300u);
        expect_same_records(streamed.records, local.records);
        EXPECT_EQ(progress.entries(), local_progress.entries());
        EXPECT_EQ(progress.bytes(), local_progress.bytes());
        EXPECT_FALSE(progress.running());

        // A link given as the root is followed: the same records, under
        // the name given.
        char link_dir[] = "/tmp/scan-helper-link-XXXXXX";
        ASSERT_NE(mkdtemp(link_dir), nullptr);
        const std::string link = std::string(link_dir) + "/top";
        ASSERT_EQ(symlink(fs.mountpoint().c_str(), link.c_str()), 0);
        Collected linked;
        scan::Progress linked_progress;
        HelperScanResult linked_result = scan_through_helper(kDirect, link, linked, linked_progress);
        unlink(link.c_str());
        rmdir(link_dir);
        EXPECT_EQ(linked_result.summary.outcome, scan::Outcome::done) << linked_result.message;
        for (Clusters::f_info& record : local.records)
            record.name.replace(0, fs.mountpoint().size(), link);
        expect_same_records(linked.records, local.records);
    }
}

// The helper reads a btrfs subvolume as an in-process scan left to choose
// does: from the btrfs tree. With FIEMAP and FIBMAP gone from its process
// (a per-file read would find no extents at all) it still hands over every
// record of the metadata reader, whole, and nothing unreadable; asking it
// for per-file reading through the environment changes nothing, since the
// helper drops what it inherits.
TEST(ScanHelper, ChoosesTheMetadataReaderAsAnInProcessScanDoes)
{
    SKIP_WITHOUT_FS("btrfs");
    LoopFs fs("btrfs", 300);
    fill_tree(fs);
    if (HasFatalFailure())
        return;

    Collected local;
    scan::Progress local_progress;
    scan::Options options;
    options.reading = scan::Reading::metadata;
    const scan::Summary local_summary = scan::walk(fs.mountpoint(), local, local_progress, options);
    ASSERT_TRUE(local_summary.from_metadata) << local_summary.why_not_metadata;

    Collected streamed;
    scan::Progress progress;
    HelperScanResult result;
    {
        const std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") + std::string(":") : "";
        // A sanitized helper loads its runtime after the preload; it may.
        testsupport::ScopedEnv sanitizer("ASAN_OPTIONS", asan + "verify_asan_link_order=0");
        testsupport::ScopedEnv preload("LD_PRELOAD", NO_FIEMAP_PRELOAD);
        testsupport::ScopedEnv forced("SHARDLENS_SCAN", "files");
        result = scan_through_helper(kDirect, fs.mountpoint(), streamed, progress);
    }
    EXPECT_TRUE(result.message.empty()) << result.message;
    EXPECT_EQ(result.summary.outcome, scan::Outcome::done);
    EXPECT_EQ(result.summary.unreadable, 0u);
    EXPECT_EQ(result.summary.records, local_summary.records);
    EXPECT_GT(streamed.records.size(), 300u);
    expect_same_records(streamed.records, local.records);
}

const Clusters::f_info* named(const std::vector<Clusters::f_info>& records, const std::string& name)
{
    for (const Clusters::f_info& record : records)
        if (record.name == name)
            return &record;
    return nullptr;
}

// On a btrfs whose data lies away from its own addresses, in chunks next to
// each other there but apart on the device: the stream carries the runs
// where the device holds the files, as filefrag and the chunk dump place
// them, and says so; the engine takes them as they come, and forgets what
// the scan before said of itself.
TEST(ScanHelper, StreamsDevicePositions)
{
    SKIP_WITHOUT_FS("btrfs");
    LoopFs fs("btrfs", testsupport::kSplitChunksMiB);
    ASSERT_TRUE(fs.ok()) << fs.error();
    std::string error;
    ASSERT_TRUE(testsupport::build_split_chunks(fs, &error)) << error;
    const std::string root = fs.mountpoint();

    Collected local;
    scan::Progress local_progress;
    scan::walk(root, local, local_progress, scan::Options());
    Collected streamed;
    scan::Progress progress;
    HelperScanResult result = scan_through_helper(kDirect, root, streamed, progress);
    ASSERT_TRUE(result.message.empty()) << result.message;
    EXPECT_EQ(result.summary.addresses, placement::Layout::chunk_tree);
    expect_same_records(streamed.records, local.records);

    std::vector<std::pair<std::vector<testsupport::Run>, uint32_t>> placed; // runs with offsets, and the stamp
    for (const auto& [name, seed] : {std::pair<const char*, uint32_t>{"across", 2}, {"keep", 1}}) {
        SCOPED_TRACE(name);
        const std::vector<testsupport::Run> expected = testsupport::device_runs(fs.path(name), 4096, &error);
        ASSERT_FALSE(expected.empty()) << error;
        const Clusters::f_info* record = named(streamed.records, fs.path(name));
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(record->extents.size(), expected.size());
        std::vector<testsupport::Run> runs;
        uint64_t logical = 0;
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(record->extents[i].start, expected[i].physical) << "run " << i;
            EXPECT_EQ(record->extents[i].length, expected[i].length) << "run " << i;
            runs.push_back({logical, record->extents[i].start, record->extents[i].length});
            logical += record->extents[i].length;
        }
        placed.emplace_back(runs, seed);
    }

    // A local scan of another file system first, then the helper's: the
    // summary is the helper scan's alone, and nothing is moved twice.
    Clusters engine;
    LoopFs other("ext4", 64);
    ASSERT_TRUE(other.ok()) << other.error();
    testing::internal::CaptureStdout();
    engine.collect_fragments(root);
    EXPECT_EQ(engine.addresses(), Clusters::address_layout::chunk_tree);
    result = scan_into_engine(kDirect, other.mountpoint(), engine, nullptr);
    EXPECT_EQ(engine.addresses(), Clusters::address_layout::as_reported);
    EXPECT_TRUE(engine.scan_read_as().empty()) << engine.scan_read_as();
    result = scan_into_engine(kDirect, root, engine, nullptr);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(engine.addresses(), Clusters::address_layout::chunk_tree);
    expect_same_records(engine.files, local.records);

    ASSERT_TRUE(fs.unmount());
    for (const auto& [runs, seed] : placed)
        EXPECT_TRUE(testsupport::image_holds_stamped(fs.image(), runs, seed, &error)) << error;
}

struct Refusal {
    const char* what;
    std::string arguments; // for /bin/sh
    const char* message;
};

TEST(ScanHelper, RefusesAllButOneAbsoluteDirectory)
{
    char dir_pattern[] = "/tmp/scan-helper-XXXXXX";
    ASSERT_NE(mkdtemp(dir_pattern), nullptr);
    const std::string dir = dir_pattern;
    ASSERT_TRUE(make_file(dir + "/file", 10));
    const Refusal refusals[] = {
        {"no argument", "", "exactly one argument"},
        {"two directories", dir + " " + dir, "exactly one argument"},
        {"an option", "--help", "must be absolute"},
        {"a relative path", "tmp", "must be absolute"},
        {"a missing path", dir + "/missing", "no such directory"},
        {"a file", dir + "/file", "not a directory"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        std::string out, err;
        int status = testsupport::run_process(std::string(SCAN_HELPER_PROGRAM) + " " + r.arguments, &out, &err);
        EXPECT_EQ(status, 2);
        EXPECT_NE(err.find(r.message), std::string::npos) << err;
        // The stream says the same, so the viewer can show it.
        Collected got;
        scan::Progress progress;
        scan_stream::Decoder decoder(got, progress);
        decoder.feed(reinterpret_cast<const uint8_t*>(out.data()), out.size());
        ASSERT_EQ(decoder.finish(), scan_stream::Decoder::State::ended) << decoder.error();
        EXPECT_FALSE(decoder.began());
        EXPECT_EQ(decoder.ending().summary.outcome, scan::Outcome::failed);
        EXPECT_NE(decoder.ending().message.find(r.message), std::string::npos);
    }
    unlink((dir + "/file").c_str());
    rmdir(dir.c_str());
}

// Takes `limit` records, then refuses or asks for a stop.
struct StopsEarly : Collected {
    StopsEarly(size_t limit, scan::Progress* stop) : limit(limit), stop(stop) {}
    bool take(Clusters::f_info&& record) override
    {
        Collected::take(std::move(record));
        if (records.size() < limit)
            return true;
        if (stop == nullptr)
            return false;
        stop->request_stop();
        return true;
    }
    size_t limit;
    scan::Progress* stop;
};

TEST(ScanHelper, EndsWhenItsReaderStopsOrGoesAway)
{
    // Each returns only once the helper has ended; a helper that went on
    // with a reader gone would hold the test until its time-out.
    SKIP_WITHOUT_LOOP();
    LoopFs fs("ext4", 300);
    fill_tree(fs);
    if (HasFatalFailure())
        return;
    Collected whole;
    scan::Progress whole_progress;
    scan_through_helper(kDirect, fs.mountpoint(), whole, whole_progress);

    scan::Progress progress;
    StopsEarly refusing(3, nullptr);
    HelperScanResult refused = scan_through_helper(kDirect, fs.mountpoint(), refusing, progress);
    EXPECT_EQ(refused.summary.outcome, scan::Outcome::refused);
    EXPECT_EQ(refusing.records.size(), 3u);

    StopsEarly stopping(5, &progress);
    HelperScanResult stopped = scan_through_helper(kDirect, fs.mountpoint(), stopping, progress);
    EXPECT_EQ(stopped.summary.outcome, scan::Outcome::stopped);
    EXPECT_TRUE(stopped.message.empty());
    ASSERT_GE(stopping.records.size(), 5u);
    ASSERT_LT(stopping.records.size(), whole.records.size());
    // What a stopped scan kept is the start of the whole one.
    expect_same_records(stopping.records,
                        std::vector<Clusters::f_info>(whole.records.begin(),
                                                      whole.records.begin() + long(stopping.records.size())));
}

// A launcher keeps its standard error for the reason it refused, yet passes
// it all on: one that writes plenty there after the stream, more than a pipe
// holds, still ends, and the scan with it.
TEST(ScanHelper, ALaunchersStandardErrorIsPassedOnWithoutHoldingTheScan)
{
    SKIP_WITHOUT_LOOP();
    LoopFs fs("ext4", 300);
    ASSERT_TRUE(fs.ok()) << fs.error();
    ASSERT_TRUE(make_file(fs.path("file"), 100000));
    char dir_pattern[] = "/tmp/shardlens-launcher-XXXXXX";
    ASSERT_NE(mkdtemp(dir_pattern), nullptr);
    const std::string launcher = std::string(dir_pattern) + "/talkative";
    std::ofstream(launcher) << "#!/bin/sh\n\"$@\"\nhead -c 300000 /dev/zero | tr '\\0' x >&2\n";
    ASSERT_EQ(chmod(launcher.c_str(), 0755), 0);

    Collected got;
    scan::Progress progress;
    testing::internal::CaptureStderr();
    HelperScanResult result = scan_through_helper({launcher, SCAN_HELPER_PROGRAM}, fs.mountpoint(), got, progress);
    const std::string passed_on = testing::internal::GetCapturedStderr();
    unlink(launcher.c_str());
    rmdir(dir_pattern);
    EXPECT_EQ(result.summary.outcome, scan::Outcome::done);
    EXPECT_TRUE(result.message.empty()) << result.message;
    EXPECT_FALSE(got.records.empty());
    EXPECT_EQ(passed_on, std::string(300000, 'x'));
}

TEST(ScanHelper, AMissingLauncherOrHelperIsNamed)
{
    Collected got;
    scan::Progress progress;
    HelperScanResult result =
        scan_through_helper({"/nonexistent/pkexec", SCAN_HELPER_PROGRAM}, "/", got, progress);
    EXPECT_EQ(result.summary.outcome, scan::Outcome::failed);
    EXPECT_FALSE(result.began);
    EXPECT_NE(result.message.find("polkit is not installed"), std::string::npos) << result.message;
}

} // namespace
