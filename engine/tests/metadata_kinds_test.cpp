// SPDX-License-Identifier: GPL-2.0-or-later
// Every metadata reader against the per-file scan of the same aged image:
// interleaved appends, a rewrite in the middle, deletions, fallocated
// unwritten ranges, punched holes in the middle and at the end, reflinks to
// other files and within one file, and on btrfs snapshots (one kept, one
// deleted) with files changed on both sides. The records must be identical,
// run kinds included, and each file's shared, unwritten and hole kinds must
// be what filefrag's flags and offsets say.
#include "sources/btrfs-scan.h"
#include "sources/ext4-image-scan.h"
#include "sources/xfs-fsmap-scan.h"

#include "loopfs.h"
#include "placement/placement.h"
#include "record_comparison.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using testsupport::LoopFs;
using testsupport::shell_quote;

constexpr uint64_t kBlock = 4096;
constexpr uint64_t K = 1024;

bool sh(const std::string& command)
{
    std::string output;
    int status = testsupport::run_command(command, &output);
    if (status != 0)
        ADD_FAILURE() << command << ": " << output;
    return status == 0;
}

bool xfs_io(const LoopFs& fs, const std::string& name, const std::string& commands)
{
    return sh("xfs_io -f " + commands + " -c fsync " + shell_quote(fs.path(name)));
}

struct Reader {
    const char* name;
    const char* fstype;
    const char* mkfs_options;
    const char* mount_options; // remounted with these first; empty for none
    bool reflinks;
    bool snapshots;
};

constexpr Reader kReaders[] = {
    {"btrfs", "btrfs", "", "", true, true},
    {"btrfs_compressed", "btrfs", "", "compress=zstd", true, true},
    {"xfs", "xfs", "-m rmapbt=1,reflink=1", "", true, false},
    {"ext4", "ext4", "", "", false, false},
};

// Files of every shape whose kinds differ: written in pieces, rewritten in
// the middle, with unwritten ranges and holes, reflinked.
void age(const LoopFs& fs, const std::string& dir, bool reflinks)
{
    const std::string d = dir + "/";
    ASSERT_EQ(mkdir(fs.path(dir).c_str(), 0755), 0);
    ASSERT_EQ(mkdir(fs.path(d + "many").c_str(), 0755), 0);
    for (int i = 0; i < 400; ++i)
        ASSERT_TRUE(testsupport::write_contiguous(fs.path(d + "many/an-entry-with-a-longer-name-" + std::to_string(i)),
                                                  i % 4 ? 3000 : 0));
    std::vector<std::string> interleaved;
    for (const char* name : {"appended-a", "appended-b", "appended-c"})
        interleaved.push_back(fs.path(d + name));
    ASSERT_TRUE(testsupport::write_interleaved(interleaved, 1 << 20));
    ASSERT_TRUE(xfs_io(fs, d + "rewritten", "-c 'pwrite -b 64k 0 1m' -c fsync -c 'pwrite 300k 8k'"));
    ASSERT_TRUE(xfs_io(fs, d + "unwritten-inside", "-c 'falloc 0 1m' -c 'pwrite 256k 64k' -c 'pwrite 900k 4k'"));
    ASSERT_TRUE(xfs_io(fs, d + "unwritten-past-end", "-c 'pwrite 0 64k' -c 'falloc -k 64k 192k'"));
    ASSERT_TRUE(xfs_io(fs, d + "punched", "-c 'pwrite -b 1m 0 1m' -c 'fpunch 256k 128k' -c 'fpunch 960k 64k'"));
    ASSERT_TRUE(xfs_io(fs, d + "truncated-up", "-c 'pwrite 0 40k' -c 'truncate 400k'"));
    ASSERT_TRUE(xfs_io(fs, d + "starts-late", "-c 'pwrite 512k 64k'"));
    ASSERT_TRUE(sh("rm " + shell_quote(fs.path(d + "appended-b"))));
    if (!reflinks)
        return;
    ASSERT_TRUE(sh("cp --reflink=always " + shell_quote(fs.path(d + "appended-a")) + " " +
                   shell_quote(fs.path(d + "reflinked-whole"))));
    ASSERT_TRUE(xfs_io(fs, d + "reflinked-part", "-c 'pwrite -b 256k 0 256k' -c 'reflink " +
                               fs.path(d + "appended-c") + " 128k 64k 128k'"));
    ASSERT_TRUE(xfs_io(fs, d + "reflinked-in-itself", "-c 'pwrite -b 256k 0 256k' -c fsync -c 'reflink " +
                               fs.path(d + "reflinked-in-itself") + " 0 512k 64k'"));
}

// Two snapshots of the top: one kept with files changed on both sides after
// it, one deleted and cleaned up, so data older than the last snapshot is
// shared through its leaves with one and with the other no more; then a
// reflink and a split extent newer than both.
void add_snapshots(const LoopFs& fs)
{
    const std::string top = shell_quote(fs.mountpoint());
    ASSERT_TRUE(sh("btrfs -q subvolume snapshot " + top + " " + shell_quote(fs.path("kept"))));
    ASSERT_TRUE(xfs_io(fs, "aged/appended-c", "-c 'pwrite 64k 8k'"));
    ASSERT_TRUE(xfs_io(fs, "kept/aged/rewritten", "-c 'pwrite 0 4k'"));
    ASSERT_TRUE(xfs_io(fs, "between-snapshots", "-c 'pwrite 0 128k'"));
    ASSERT_TRUE(sh("btrfs -q subvolume snapshot " + top + " " + shell_quote(fs.path("gone"))));
    ASSERT_TRUE(xfs_io(fs, "after-snapshots", "-c 'pwrite 0 128k'"));
    ASSERT_TRUE(sh("btrfs -q subvolume delete --commit-after " + shell_quote(fs.path("gone"))));
    ASSERT_TRUE(sh("btrfs -q subvolume sync " + top));
    // Newer than every snapshot: shared only by references of their own.
    ASSERT_TRUE(sh("cp --reflink=always " + shell_quote(fs.path("after-snapshots")) + " " +
                   shell_quote(fs.path("after-snapshots-reflinked"))));
    ASSERT_TRUE(xfs_io(fs, "after-snapshots-rewritten", "-c 'pwrite -b 64k 0 1m' -c fsync -c 'pwrite 300k 8k'"));
}

std::vector<Clusters::f_info> metadata_records(const Reader& reader, const LoopFs& fs, const std::string& root)
{
    std::vector<Clusters::f_info> records;
    auto collect = [&records](Clusters::f_info&& record) {
        records.push_back(std::move(record));
        return true;
    };
    std::string message;
    metadata_records::Outcome outcome;
    const std::string type = reader.fstype;
    if (type == "btrfs") {
        outcome = btrfs_scan::scan(root, {}, collect, &message);
    } else if (type == "xfs") {
        outcome = xfs_fsmap_scan::scan(root, {}, collect, &message);
    } else {
        ext4_image_scan::Options options;
        options.name_root = root;
        options.inside = root.substr(fs.mountpoint().size());
        if (options.inside.empty())
            options.inside = "/";
        outcome = ext4_image_scan::scan(fs.device(), options, collect, &message);
    }
    EXPECT_EQ(outcome, metadata_records::Outcome::done) << message;
    // Placed as a scan places them (btrfs addresses through its chunks), so
    // they compare with the walk's.
    const placement::FileSystem placement = placement::FileSystem::of_path(root);
    struct stat64 status;
    EXPECT_EQ(stat64(root.c_str(), &status), 0) << root;
    for (Clusters::f_info& record : records)
        placement.place_rated(record, uint64_t(status.st_blksize));
    return records;
}

struct FileKinds {
    bool shared = false, unwritten = false, hole = false;
};

bool operator==(const FileKinds& a, const FileKinds& b)
{
    return a.shared == b.shared && a.unwritten == b.unwritten && a.hole == b.hole;
}

std::ostream& operator<<(std::ostream& out, const FileKinds& k)
{
    return out << "{shared " << k.shared << ", unwritten " << k.unwritten << ", hole " << k.hole << "}";
}

FileKinds kinds_of_record(const Clusters::f_info& record)
{
    FileKinds kinds;
    for (const Clusters::tuple& run : record.extents) {
        kinds.shared |= (run.kind & Clusters::shared) != 0;
        kinds.unwritten |= (run.kind & Clusters::unwritten) != 0;
        kinds.hole |= (run.kind & Clusters::after_hole) != 0;
    }
    return kinds;
}

bool has_flag(const std::string& list, const std::string& flag)
{
    return ("," + list + ",").find("," + flag + ",") != std::string::npos;
}

// What filefrag says of the file: its flags, and a hole wherever its
// extents skip part of the file or end before it does.
FileKinds filefrag_kinds(const std::string& path, uint64_t size)
{
    std::string error;
    const std::vector<testsupport::Run> extents = testsupport::filefrag_runs(path, kBlock, &error);
    EXPECT_EQ(error, "");
    FileKinds kinds;
    uint64_t mapped_to = 0; // in blocks
    for (const testsupport::Run& e : extents) {
        kinds.shared |= has_flag(e.flags, "shared");
        kinds.unwritten |= has_flag(e.flags, "unwritten");
        kinds.hole |= e.logical > mapped_to;
        mapped_to = std::max(mapped_to, e.logical + e.length);
    }
    kinds.hole |= !extents.empty() && mapped_to * kBlock < size;
    return kinds;
}

class MetadataKinds : public testing::TestWithParam<Reader> {};

TEST_P(MetadataKinds, RecordsAndKindsEqualThePerFileScanAndFilefrag)
{
    const Reader& reader = GetParam();
    SKIP_WITHOUT_FS(reader.fstype);
    LoopFs fs(reader.fstype, 400, reader.mkfs_options);
    ASSERT_TRUE(fs.ok()) << fs.error();
    if (*reader.mount_options) {
        ASSERT_TRUE(sh(std::string("mount -o remount,") + reader.mount_options + " " + shell_quote(fs.mountpoint())));
    }
    age(fs, "aged", reader.reflinks);
    std::vector<std::string> roots = {fs.mountpoint()};
    if (reader.snapshots) {
        add_snapshots(fs);
        roots.push_back(fs.path("kept"));
    }
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(sh("sync"));
    if (std::string(reader.fstype) == "ext4") {
        ASSERT_TRUE(fs.remount_readonly());
    }

    FileKinds seen;
    bool seen_past_end = false; // blocks allocated past a file's end, a kind filefrag has no flag for
    for (const std::string& root : roots) {
        SCOPED_TRACE(root);
        const std::vector<Clusters::f_info> expected = per_file_records(root);
        ASSERT_GT(expected.size(), 400u);
        expect_same_records(expected, metadata_records(reader, fs, root));
        if (HasFatalFailure())
            return;
        for (const Clusters::f_info& record : expected) {
            if (record.is_dir)
                continue;
            SCOPED_TRACE(record.name);
            const FileKinds kinds = kinds_of_record(record);
            EXPECT_EQ(kinds, filefrag_kinds(record.name, uint64_t(record.size)));
            seen.shared |= kinds.shared;
            seen.unwritten |= kinds.unwritten;
            seen.hole |= kinds.hole;
            for (const Clusters::tuple& run : record.extents)
                seen_past_end |= (run.kind & Clusters::past_eof) != 0;
        }
    }
    // The image holds every kind compared, so none of them passes unseen.
    EXPECT_EQ(seen, (FileKinds{reader.reflinks, true, true}));
    EXPECT_TRUE(seen_past_end);
}

INSTANTIATE_TEST_SUITE_P(Readers, MetadataKinds, testing::ValuesIn(kReaders),
                         [](const testing::TestParamInfo<Reader>& info) { return std::string(info.param.name); });

} // namespace
