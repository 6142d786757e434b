// SPDX-License-Identifier: GPL-2.0-or-later
// Placement on a real btrfs whose data chunks lie away from their own
// addresses, two of them next to each other in btrfs's addresses but apart
// on the device: every way the engine reads a file gives the same runs,
// the runs btrfs-progs' chunk dump and filefrag put on the device, and the
// image holds the file's bytes there.
#include "view/clusters.h"
#include "placement/placement.h"
#include "scan/scan.h"
#include "record/severity.h"

#include "btrfs-layout.h"
#include "loopfs.h"
#include "record_comparison.h"
#include "runs_printing.h"

#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using testsupport::LoopFs;

struct Collect : scan::Consumer {
    bool take(Clusters::f_info&& record) override
    {
        records.push_back(std::move(record));
        return true;
    }
    std::vector<Clusters::f_info> records;
};

// Walks `root` with four threads and the chosen reading. `*summary` is replaced whole by each
// call, so a caller that reuses one summary has to check it before walking again.
std::vector<Clusters::f_info> walked(const std::string& root, scan::Reading reading, scan::Summary* summary)
{
    Collect collect;
    scan::Options options;
    options.threads = 4;
    options.reading = reading;
    scan::Progress progress;
    *summary = scan::walk(root, collect, progress, options);
    return collect.records;
}

// Keeps only the device position and length of each run, in file order; the offset within the file
// is dropped and can be rebuilt by with_offsets.
Runs as_runs(const std::vector<testsupport::Run>& runs)
{
    Runs out;
    for (const testsupport::Run& run : runs)
        out.push_back({run.physical, run.length});
    return out;
}

// The runs of a file without holes, each with the block of the file it begins at.
std::vector<testsupport::Run> with_offsets(const Runs& runs)
{
    std::vector<testsupport::Run> out;
    // Each run is taken to begin where the one before it ended, so lengths 10, 100 and 10 give the
    // file blocks 0, 10 and 110. A hole in the file would shift every later offset.
    uint64_t logical = 0;
    for (const Clusters::tuple& run : runs) {
        out.push_back({logical, run.start, run.length});
        logical += run.length;
    }
    return out;
}

// The result points into `records`, so it holds only while that vector lives and is not changed.
const Clusters::f_info* named(const std::vector<Clusters::f_info>& records, const std::string& name)
{
    for (const Clusters::f_info& record : records)
        if (record.name == name)
            return &record;
    return nullptr;
}

class SplitChunks : public testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_FS("btrfs");
        fs_ = std::make_unique<LoopFs>("btrfs", testsupport::kSplitChunksMiB);
        // A fatal failure or a skip in SetUp keeps the test body from running, so the body can use
        // fs_ and expected_ without checking them again.
        ASSERT_TRUE(fs_->ok()) << fs_->error();
        std::string error;
        ASSERT_TRUE(testsupport::build_split_chunks(*fs_, &error)) << error;
        for (const char* name : {"keep", "across"}) {
            const std::string path = fs_->path(name);
            // Keyed by the full path, since that is the name the records carry, and counted in
            // blocks of kStampBlock bytes.
            expected_[path] = as_runs(testsupport::device_runs(path, testsupport::kStampBlock, &error));
            ASSERT_FALSE(expected_[path].empty()) << error;
        }
        // With a single run the file would not show whether a reader splits at the chunk boundary.
        ASSERT_GE(expected_[fs_->path("across")].size(), 2u) << "the chunk boundary parts the file";
    }

    // Each expected file in `records`, with the expected runs, rated from them.
    void expect_placed(const std::vector<Clusters::f_info>& records)
    {
        // Only the files built in SetUp are looked up; other records of the walk, such as
        // directories, are left alone.
        for (const auto& [path, runs] : expected_) {
            SCOPED_TRACE(path);
            const Clusters::f_info* record = named(records, path);
            ASSERT_NE(record, nullptr);
            EXPECT_EQ(record->extents, runs);
            // Rated anew from the expected runs, so a severity worked out from btrfs's own
            // addresses would show up when it differs.
            EXPECT_EQ(record->severity, severity::of_runs(runs, testsupport::kStampBlock));
        }
    }

    std::unique_ptr<LoopFs> fs_;
    std::map<std::string, Runs> expected_;
};

// The per-file walk is first held against the device runs, then becomes the reference for the
// metadata walk and the engine. The remaining readers return no full record list and are compared
// with expected_ directly.
TEST_F(SplitChunks, EveryReaderGivesTheRunsWhereTheImageHoldsTheFile)
{
    const std::string root = fs_->mountpoint();
    scan::Summary summary;
    const std::vector<Clusters::f_info> per_file = walked(root, scan::Reading::files, &summary);
    EXPECT_EQ(summary.addresses, placement::Layout::chunk_tree);
    expect_placed(per_file);

    const std::vector<Clusters::f_info> from_tree = walked(root, scan::Reading::metadata, &summary);
    // Without this check, a walk that fell back to reading file by file would match per_file and
    // prove nothing about the metadata reader.
    EXPECT_TRUE(summary.from_metadata) << summary.why_not_metadata;
    EXPECT_EQ(summary.addresses, placement::Layout::chunk_tree);
    expect_same_records(per_file, from_tree);

    // collect_fragments prints its file count; the capture keeps that out of the test output, and
    // the text is dropped.
    testing::internal::CaptureStdout();
    Clusters engine;
    engine.collect_fragments(root);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(engine.addresses(), Clusters::address_layout::chunk_tree);
    expect_same_records(per_file, engine.files.records_since(0));

    // Results are matched to `paths` by order of arrival, not by the index passed in. A null
    // record still adds an empty entry, which keeps the two lists in step and then fails against
    // the non-empty expected runs.
    struct Operands : scan::OperandConsumer {
        void take(size_t, const Clusters::f_info* record, int) override
        {
            runs.push_back(record ? record->extents : Runs());
        }
        std::vector<Runs> runs;
    } operands;
    std::vector<std::string> paths;
    for (const auto& entry : expected_)
        paths.push_back(entry.first);
    scan::Options options;
    scan::measure(paths, operands, options);
    ASSERT_EQ(operands.runs.size(), paths.size());
    for (size_t i = 0; i < paths.size(); ++i)
        EXPECT_EQ(operands.runs[i], expected_[paths[i]]) << paths[i];

    std::map<std::string, std::vector<uint64_t>> offsets;
    for (const auto& [path, runs] : expected_) {
        SCOPED_TRACE(path);
        struct stat64 st;
        ASSERT_EQ(lstat64(path.c_str(), &st), 0);
        Clusters::f_info one{};
        ASSERT_TRUE(engine.get_file_extents(path.c_str(), &st, &one));
        EXPECT_EQ(one.extents, runs);
        Runs placed;
        int64_t unit = 0;
        ASSERT_TRUE(Clusters::get_placed_runs(path.c_str(), placed, offsets[path], &unit));
        EXPECT_EQ(unit, int64_t(testsupport::kStampBlock));
        EXPECT_EQ(placed, runs);
        // Summing the lengths gives the right offsets only because these files have no holes.
        std::vector<testsupport::Run> expected_offsets = with_offsets(runs);
        ASSERT_EQ(offsets[path].size(), expected_offsets.size());
        for (size_t i = 0; i < expected_offsets.size(); ++i)
            EXPECT_EQ(offsets[path][i], expected_offsets[i].logical) << "run " << i;
    }

    // Unmounting writes out what the file system still holds, so the image can then be read
    // directly.
    ASSERT_TRUE(fs_->unmount());
    std::string error;
    EXPECT_TRUE(testsupport::image_holds_stamped(fs_->image(), with_offsets(expected_[fs_->path("keep")]), 1, &error))
        << error;
    EXPECT_TRUE(
        testsupport::image_holds_stamped(fs_->image(), with_offsets(expected_[fs_->path("across")]), 2, &error))
        << error;
}

// Runs split at a chunk's end, and joined again where the pieces meet on
// the device, whatever btrfs's own addresses say.
TEST(PlacementStage, SplitsAtChunkEndsAndJoinsWhatTouchesOnTheDevice)
{
    constexpr uint64_t kUnit = 4096;
    // Chunk a holds blocks 100..199 at device block 500; b, next to it in
    // btrfs's addresses, lies at device block 10; c, next to b, lies right
    // after a on the device.
    const placement::FileSystem fs({{100 * kUnit, 100 * kUnit, 500 * kUnit},
                                    {200 * kUnit, 100 * kUnit, 10 * kUnit},
                                    {300 * kUnit, 100 * kUnit, 600 * kUnit}});
    struct Case {
        const char* what;
        Runs runs;
        std::vector<uint64_t> offsets;
        Runs placed;
        std::vector<uint64_t> placed_offsets;
        // The expected return of place(): true in the rows where a run is split, joined or outside
        // every chunk, false where runs only shift or have no position.
        bool moved_apart;
    };
    // For {190, 20}, blocks 190..199 lie in a and go to 500 + 90 = 590, while 200..209 lie in b
    // and go to 10; the second piece begins at file block 10. In the row through b into c, the
    // pieces at 590 and 600 touch on the device but stay apart, because b's piece comes between
    // them in the file.
    const Case cases[] = {
        {"within one chunk", {{120, 10}, {150, 5}}, {0, 10}, {{520, 10}, {550, 5}}, {0, 10}, false},
        {"across a into b", {{190, 20}}, {0}, {{590, 10}, {10, 10}}, {0, 10}, true},
        {"a's end meets c's start on the device", {{195, 5}, {300, 4}}, {0, 5}, {{595, 9}}, {0}, true},
        {"through b into c", {{190, 120}}, {0}, {{590, 10}, {10, 100}, {600, 10}}, {0, 10, 110}, true},
        {"beyond every chunk", {{120, 1}, {5000, 2}}, {0, 1}, {{520, 1}, {5000, 2}}, {0, 1}, true},
        {"no position", {{0, 3, Clusters::unplaced}, {250, 2}}, {0, 3}, {{0, 3}, {60, 2}}, {0, 3}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // place() rewrites the runs and offsets it is given, so each case works on copies.
        Runs runs = c.runs;
        std::vector<uint64_t> offsets = c.offsets;
        EXPECT_EQ(fs.place(runs, kUnit, &offsets), c.moved_apart);
        EXPECT_EQ(runs, c.placed);
        EXPECT_EQ(offsets, c.placed_offsets);
    }

    // These land at 595..599 and 600..603 and become one run. The kinds need a check of their own
    // because comparing runs leaves them out.
    Runs kinds = {{195, 5, Clusters::shared}, {300, 4, Clusters::after_hole}};
    fs.place(kinds, kUnit);
    ASSERT_EQ(kinds.size(), 1u);
    EXPECT_EQ(kinds[0].kind, Clusters::shared | Clusters::after_hole) << "a joined run keeps the kinds of its parts";

    // A FileSystem without chunks has nothing to translate by, so the run that `fs` would split
    // into 590 and 10 stays whole at 190.
    Runs untouched = {{190, 20}};
    placement::FileSystem().place(untouched, kUnit);
    EXPECT_EQ(untouched, Runs({{190, 20}})) << "positions as reported stay";
}

} // namespace
