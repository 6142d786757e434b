// SPDX-License-Identifier: GPL-2.0-or-later
// Which producer a walk uses: the file system's metadata where a reader
// for it can be used, else the per-file pipeline; the same records either
// way; a clear failure when the metadata is demanded and cannot be read;
// stop and refusal through the metadata path as through the pipeline.
#include "scan/scan.h"

#include "loopfs.h"
#include "record_comparison.h"

#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using testsupport::LoopFs;

class Collect : public scan::Consumer {
public:
    explicit Collect(scan::Progress* stop_after_three = nullptr) : progress_(stop_after_three) {}
    bool take(Clusters::f_info&& record) override
    {
        records.push_back(std::move(record));
        if (progress_ && records.size() == 3)
            progress_->request_stop();
        return true;
    }
    std::vector<Clusters::f_info> records;

private:
    scan::Progress* progress_;
};

scan::Summary walk(const std::string& root, scan::Reading reading, Collect& consumer, scan::Progress& progress)
{
    scan::Options options;
    options.threads = 2;
    options.reading = reading;
    return scan::walk(root, consumer, progress, options);
}

struct FileSystemCase {
    const char* name;
    const char* fstype;
    const char* mkfs_options;
    bool read_only;
    const char* read_as; // when the metadata is demanded; "file by file" when no reader applies
    const char* chosen;  // when the walk may choose: only where the reader was measured faster
};

const FileSystemCase kFileSystems[] = {
    {"btrfs", "btrfs", "", false, "from the btrfs tree", "from the btrfs tree"},
    {"xfs_rmapbt", "xfs", "-m rmapbt=1", false, "from the XFS reverse mapping", "file by file"},
    {"xfs_plain", "xfs", "-m rmapbt=0", false, "file by file", "file by file"},
    {"ext4_read_only", "ext4", "", true, "from the ext4 metadata", "from the ext4 metadata"},
    {"ext4_read_write", "ext4", "", false, "file by file", "file by file"},
    {"tmpfs", "tmpfs", "", false, "file by file", "file by file"},
};

class ScanChoiceTest : public testing::TestWithParam<FileSystemCase> {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_FS(GetParam().fstype);
        fs_ = std::make_unique<LoopFs>(GetParam().fstype, GetParam().fstype == std::string("xfs") ? 300 : 200,
                                       GetParam().mkfs_options);
        ASSERT_TRUE(fs_->ok()) << fs_->error();
        std::vector<testsupport::ShapedFile> shapes;
        std::string error;
        ASSERT_EQ(mkdir(fs_->path("d").c_str(), 0755), 0);
        ASSERT_TRUE(testsupport::write_shapes(fs_->path("d"), 4096, &shapes, &error)) << error;
        for (int i = 0; i < 20; ++i)
            ASSERT_TRUE(testsupport::write_contiguous(fs_->path("f" + std::to_string(i)), 4096 * (i + 1)));
        if (GetParam().read_only) {
            ASSERT_TRUE(fs_->remount_readonly()) << fs_->error();
        }
        ASSERT_EQ(testsupport::run_command("sync"), 0);
    }
    std::unique_ptr<LoopFs> fs_;
};

// Left to choose, the walk reads the metadata where its reader is the
// faster way and says so, and its records are the per-file pipeline's.
TEST_P(ScanChoiceTest, ChosenReadingGivesThePerFileRecords)
{
    const std::vector<Clusters::f_info> expected = per_file_records(fs_->mountpoint());
    ASSERT_GE(expected.size(), GetParam().fstype == std::string("tmpfs") ? 1u : 20u);
    Collect consumer;
    scan::Progress progress;
    scan::Summary summary = walk(fs_->mountpoint(), scan::Reading::choose, consumer, progress);
    EXPECT_EQ(summary.outcome, scan::Outcome::done);
    EXPECT_EQ(summary.read_as, GetParam().chosen) << summary.why_not_metadata;
    EXPECT_EQ(summary.from_metadata, summary.read_as != "file by file");
    EXPECT_EQ(summary.records, expected.size());
    EXPECT_EQ(progress.entries(), expected.size());
    expect_same_records(expected, consumer.records);
}

// Demanded, the metadata is read where a reader applies; elsewhere the walk
// fails with the reason and hands over nothing.
TEST_P(ScanChoiceTest, DemandedMetadataIsReadOrFailsClearly)
{
    Collect consumer;
    scan::Progress progress;
    scan::Summary summary = walk(fs_->mountpoint(), scan::Reading::metadata, consumer, progress);
    if (GetParam().read_as == std::string("file by file")) {
        EXPECT_EQ(summary.outcome, scan::Outcome::failed);
        EXPECT_FALSE(summary.why_not_metadata.empty());
        EXPECT_TRUE(summary.read_as.empty());
        EXPECT_TRUE(consumer.records.empty());
    } else {
        EXPECT_EQ(summary.outcome, scan::Outcome::done) << summary.why_not_metadata;
        EXPECT_TRUE(summary.from_metadata);
        EXPECT_FALSE(consumer.records.empty());
    }
}

// A stop request through the metadata path ends the walk with the records
// handed over so far: a prefix of the per-file records.
TEST_P(ScanChoiceTest, StopKeepsAPrefix)
{
    if (GetParam().read_as == std::string("file by file"))
        GTEST_SKIP() << "read file by file: the pipeline's own tests stop it";
    const std::vector<Clusters::f_info> expected = per_file_records(fs_->mountpoint());
    scan::Progress progress;
    Collect consumer(&progress);
    scan::Summary summary = walk(fs_->mountpoint(), scan::Reading::metadata, consumer, progress);
    EXPECT_EQ(summary.outcome, scan::Outcome::stopped);
    ASSERT_GE(consumer.records.size(), 3u);
    ASSERT_LT(consumer.records.size(), expected.size());
    expect_same_records(std::vector<Clusters::f_info>(expected.begin(), expected.begin() + long(consumer.records.size())),
                        consumer.records);
}

// A part of a file system is read file by file when the walk may choose,
// since the readers read the metadata of the whole; demanded, the metadata
// gives the part's records all the same.
TEST_P(ScanChoiceTest, PartOfAFileSystemIsReadFileByFileUnlessDemanded)
{
    const std::string part = fs_->path("d");
    const std::vector<Clusters::f_info> expected = per_file_records(part);
    for (scan::Reading reading : {scan::Reading::choose, scan::Reading::metadata}) {
        SCOPED_TRACE(reading == scan::Reading::choose ? "choose" : "metadata");
        Collect consumer;
        scan::Progress progress;
        scan::Summary summary = walk(part, reading, consumer, progress);
        if (reading == scan::Reading::metadata && GetParam().read_as == std::string("file by file")) {
            EXPECT_EQ(summary.outcome, scan::Outcome::failed);
            continue;
        }
        EXPECT_EQ(summary.read_as, reading == scan::Reading::choose ? "file by file" : GetParam().read_as)
            << summary.why_not_metadata;
        expect_same_records(expected, consumer.records);
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, ScanChoiceTest, testing::ValuesIn(kFileSystems),
                         [](const testing::TestParamInfo<FileSystemCase>& info) { return std::string(info.param.name); });

// SHARDLENS_SCAN: two words and unset; anything else is an error that says
// what is allowed.
TEST(ScanChoice, ReadingFromTheEnvironment)
{
    struct Case {
        const char* value; // null: unset
        bool ok;
        scan::Reading reading;
    };
    const Case kCases[] = {
        {nullptr, true, scan::Reading::choose},   {"files", true, scan::Reading::files},
        {"metadata", true, scan::Reading::metadata}, {"", false, scan::Reading::choose},
        {"Files", false, scan::Reading::choose},  {"metadata ", false, scan::Reading::choose},
    };
    const char* before = getenv("SHARDLENS_SCAN");
    const std::string saved = before ? before : "";
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            setenv("SHARDLENS_SCAN", c.value, 1);
        else
            unsetenv("SHARDLENS_SCAN");
        scan::Reading reading = scan::Reading::files;
        std::string error;
        EXPECT_EQ(scan::reading_from_environment(&reading, &error), c.ok);
        if (c.ok) {
            EXPECT_EQ(reading, c.reading);
        } else {
            EXPECT_NE(error.find("SHARDLENS_SCAN must be"), std::string::npos) << error;
        }
    }
    if (before)
        setenv("SHARDLENS_SCAN", saved.c_str(), 1);
    else
        unsetenv("SHARDLENS_SCAN");
}

} // namespace
