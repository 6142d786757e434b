// SPDX-License-Identifier: GPL-2.0-or-later
// shardtally save run as a process on loop-mounted trees: the file it
// writes reads back as the records, device and facts of an in-process walk
// of the same tree, their positions as filefrag finds them; a damaged,
// truncated or foreign file is refused whole; a save that fails leaves
// whatever had the file's name as it was; and only the saver may read a
// scan saved in another user's directory.
#include "record_checks.h"
#include "record_collector.h"
#include "stream/saved-scan.h"

#include "loopfs.h"
#include "space-map/space-map.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using testsupport::LoopFs;
using testsupport::shell_quote;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

Outcome save(const std::string& dir, const std::string& file)
{
    sync(); // what the test wrote is placed before the walk reads it
    Outcome got;
    got.status = testsupport::run_process(std::string(SHARDTALLY_PATH) + " save " + shell_quote(dir) + " " +
                                              shell_quote(file),
                                          &got.out, &got.err);
    return got;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

void write_file(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The names in `dir`, sorted.
std::vector<std::string> entries_of(const std::string& dir)
{
    std::vector<std::string> names;
    if (DIR* listing = opendir(dir.c_str())) {
        while (const dirent* entry = readdir(listing))
            if (std::string(entry->d_name) != "." && std::string(entry->d_name) != "..")
                names.push_back(entry->d_name);
        closedir(listing);
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct Read {
    bool ok = false;
    scan_stream::SavedScan scan;
    std::string error;
};

Read read_saved(const std::string& path)
{
    Read got;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        got.error = "cannot open " + path;
        return got;
    }
    scan::Progress progress;
    got.ok = scan_stream::read_saved(fd, got.scan, progress, got.error);
    close(fd);
    return got;
}

// An in-process walk as shardtally's own, kept whole.
struct Walk : RecordCollector {
    scan::Summary summary;
};

void walk(const std::string& root, Walk& into)
{
    scan::Options options;
    options.reading = scan::Reading::choose;
    scan::Progress progress;
    into.summary = scan::walk(root, into, progress, options);
}

void make_tree(const LoopFs& fs)
{
    ASSERT_EQ(mkdir(fs.path("dir").c_str(), 0755), 0);
    ASSERT_TRUE(testsupport::write_empty(fs.path("dir/empty")));
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("one piece"), 256 << 10));
    ASSERT_TRUE(testsupport::write_interleaved({fs.path("dir/x"), fs.path("dir/y")}, 1 << 20));
    ASSERT_TRUE(testsupport::write_separate_pieces(fs.path("dir/many"), 300, 4096));
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("odd \xff\xfe\nname"), 4096));
}

class SaveScan : public testing::TestWithParam<const char*> {};

// ext4 read file by file with positions as reported, btrfs read from its
// tree with positions placed through the chunk tree: the saved scan holds
// the walk's records and says how they were read and placed.
TEST_P(SaveScan, ReadsBackAsTheWalkOfTheSameTree)
{
    SKIP_WITHOUT_LOOP();
    const std::string fstype = GetParam();
    const std::string unavailable = testsupport::fs_unavailable_reason(fstype);
    if (!unavailable.empty())
        GTEST_SKIP() << unavailable;
    LoopFs fs(fstype, fstype == "btrfs" ? 160 : 64);
    ASSERT_TRUE(fs.ok()) << fs.error();
    make_tree(fs);
    LoopFs out("tmpfs", 8); // the saved file off the tree it describes
    ASSERT_TRUE(out.ok()) << out.error();
    const std::string file = out.path("tree.slscan");

    const Outcome got = save(fs.mountpoint(), file);
    ASSERT_EQ(got.status, 0) << got.err;
    Walk reference;
    walk(fs.mountpoint(), reference);
    EXPECT_EQ(got.out, "scanning \"" + fs.mountpoint() + "\" ... files.size = " +
                           std::to_string(reference.records.size()) + "\ndone.\nsaving the scan to \"" + file +
                           "\" ... done.\n");
    EXPECT_EQ(entries_of(out.mountpoint()), std::vector<std::string>{"tree.slscan"}) << "no file left beside it";

    const Read saved = read_saved(file);
    ASSERT_TRUE(saved.ok) << saved.error;
    expect_same_records(saved.scan.records, reference.records);
    for (size_t i = 0; i < std::min(saved.scan.records.size(), reference.records.size()); ++i)
        EXPECT_EQ(saved.scan.records[i].unmeasured, reference.records[i].unmeasured);
    // The device as the viewer on the scanned machine draws it: lengthened
    // to the file system's own map of it.
    SpaceMap map;
    const uint64_t mapped = map.read(fs.mountpoint()) == SpaceMap::Status::ok
                                ? (map.device_bytes() + uint64_t(reference.block_size) - 1) / reference.block_size
                                : 0;
    EXPECT_EQ(saved.scan.device_blocks, std::max(reference.device_blocks, mapped));
    // And that map itself, for a viewer that has no file system to ask.
    if (fstype == "ext4") {
        EXPECT_TRUE(map.available()) << "ext4 gives its space map";
    }
    EXPECT_EQ(saved.scan.space_map.filesystem(), map.filesystem());
    EXPECT_EQ(saved.scan.space_map.block_size(), map.block_size());
    ASSERT_EQ(saved.scan.space_map.intervals().size(), map.intervals().size());
    for (size_t i = 0; i < map.intervals().size(); ++i) {
        const SpaceMap::Interval &kept = saved.scan.space_map.intervals()[i], &read = map.intervals()[i];
        EXPECT_TRUE(kept.start == read.start && kept.length == read.length && kept.kind == read.kind &&
                    kept.sort == read.sort && kept.owner == read.owner)
            << "interval " << i;
    }
    EXPECT_EQ(saved.scan.block_size, reference.block_size);
    const scan::Summary& summary = saved.scan.ending.summary;
    EXPECT_EQ(summary.outcome, scan::Outcome::done);
    EXPECT_EQ(summary.records, reference.records.size());
    EXPECT_EQ(summary.addresses, reference.summary.addresses);
    EXPECT_EQ(summary.from_metadata, reference.summary.from_metadata);
    EXPECT_EQ(summary.read_as, reference.summary.read_as);
    EXPECT_EQ(summary.unplaced_files, reference.summary.unplaced_files);
    if (fstype == "btrfs") {
        EXPECT_EQ(summary.addresses, placement::Layout::chunk_tree);
        return; // filefrag reports btrfs's logical addresses, not device positions
    }

    // Device positions as an independent reader finds them.
    for (const record::Record& record : saved.scan.records) {
        if (record.is_dir)
            continue;
        SCOPED_TRACE(record.name);
        std::string error;
        const std::vector<testsupport::Run> runs =
            testsupport::merge_touching(testsupport::filefrag_runs(record.name, 4096, &error));
        ASSERT_EQ(error, "");
        ASSERT_EQ(record.extents.size(), runs.size());
        for (size_t k = 0; k < runs.size(); ++k) {
            EXPECT_EQ(record.extents[k].start, runs[k].physical);
            EXPECT_EQ(uint64_t(record.extents[k].length), runs[k].length);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, SaveScan, testing::Values("ext4", "btrfs"));

// A saved scan of a small tree, for the cases that damage it.
class SavedFile : public testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_LOOP();
        fs = std::make_unique<LoopFs>("ext4", 32);
        ASSERT_TRUE(fs->ok()) << fs->error();
        ASSERT_TRUE(testsupport::write_separate_pieces(fs->path("a"), 5, 4096));
        ASSERT_TRUE(testsupport::write_contiguous(fs->path("b"), 8192));
        file = fs->path("saved.slscan");
        const Outcome got = save(fs->path("."), file);
        ASSERT_EQ(got.status, 0) << got.err;
        whole = read_file(file);
        ASSERT_GT(whole.size(), 64u);
    }
    std::unique_ptr<LoopFs> fs;
    std::string file;
    std::string whole;
};

// Whatever is wrong with it, the file gives no records at all and a reason
// that says what is wrong.
TEST_F(SavedFile, DamagedTruncatedAndForeignFilesAreRefused)
{
    std::string newer = whole;
    newer[6] = 9;
    std::string bad_run = whole;
    bad_run[bad_run.size() / 2] = char(0xff); // inside a record: its fields no longer fit
    struct Case {
        const char* what;
        std::string bytes;
        const char* says;
    } cases[] = {
        {"an empty file", "", "the file is empty"},
        {"a picture", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR", "not a saved scan"},
        {"a line of text", "hello\n", "not a saved scan"},
        {"half the header", whole.substr(0, 4), "cut short"},
        {"the header alone", whole.substr(0, 8), "cut short"},
        {"cut in a record", whole.substr(0, whole.size() / 2), "cut short"},
        {"one byte short", whole.substr(0, whole.size() - 1), "cut short"},
        {"bytes after the end", whole + "R", "after the end"},
        {"a newer version", newer, "version 9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(file, c.bytes);
        const Read got = read_saved(file);
        EXPECT_FALSE(got.ok);
        EXPECT_NE(got.error.find(c.says), std::string::npos) << got.error;
        EXPECT_TRUE(got.scan.records.empty());
        EXPECT_EQ(got.scan.device_blocks, 0u);
    }
    // A byte changed in the middle: refused, or read as a whole scan of
    // records that keep the stream's rules, never half of one.
    write_file(file, bad_run);
    const Read damaged = read_saved(file);
    EXPECT_TRUE(damaged.ok ? damaged.scan.records.size() == damaged.scan.ending.summary.records
                           : damaged.scan.records.empty())
        << damaged.error;
    write_file(file, whole);
    EXPECT_TRUE(read_saved(file).ok) << "the intact file reads";
}

// A save that cannot scan, or cannot write, leaves the file that had the
// name as it was and nothing beside it; a link planted under the name is
// replaced, never followed.
TEST_F(SavedFile, AFailedSaveLeavesTheFileAndALinkIsReplaced)
{
    const Outcome unscannable = save(fs->path("no such dir"), file);
    EXPECT_EQ(unscannable.status, 1);
    EXPECT_NE(unscannable.err.find("can't scan"), std::string::npos) << unscannable.err;
    EXPECT_EQ(read_file(file), whole);

    LoopFs full("tmpfs", 1);
    ASSERT_TRUE(full.ok()) << full.error();
    write_file(full.path("old.slscan"), "kept");
    // Filled to the last page, so the saved scan cannot be written.
    testsupport::run_command("dd if=/dev/zero of=" + shell_quote(full.path("filler")) + " bs=4k 2>/dev/null");
    const Outcome no_room = save(fs->mountpoint(), full.path("old.slscan"));
    EXPECT_EQ(no_room.status, 1);
    EXPECT_NE(no_room.err.find("can't save the scan to"), std::string::npos) << no_room.err;
    EXPECT_EQ(read_file(full.path("old.slscan")), "kept");
    EXPECT_EQ(entries_of(full.mountpoint()), (std::vector<std::string>{"filler", "old.slscan"}));

    const std::string victim = fs->path("victim");
    write_file(victim, "untouched");
    ASSERT_EQ(unlink(file.c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), file.c_str()), 0);
    const Outcome over_link = save(fs->path("."), file);
    ASSERT_EQ(over_link.status, 0) << over_link.err;
    struct stat status;
    ASSERT_EQ(lstat(file.c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(read_file(victim), "untouched");
    EXPECT_TRUE(read_saved(file).ok);
}

// The saved scan lists every path the walk saw: readable by anyone (as the
// umask allows) in the saver's own directory, by the saver alone in
// someone else's.
TEST_F(SavedFile, OnlyTheSaverReadsItInAnotherUsersDirectory)
{
    const std::string theirs = fs->path("theirs");
    ASSERT_EQ(mkdir(theirs.c_str(), 0777), 0);
    ASSERT_EQ(chown(theirs.c_str(), geteuid() + 1, getegid()), 0);
    const mode_t mask = umask(0);
    umask(mask);
    struct Case {
        std::string file;
        mode_t mode;
    } cases[] = {{file, 0644 & ~mask}, {theirs + "/saved.slscan", 0600 & ~mask}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const Outcome got = save(fs->path("."), c.file);
        ASSERT_EQ(got.status, 0) << got.err;
        struct stat status;
        ASSERT_EQ(lstat(c.file.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 07777, c.mode);
    }
}

TEST(SaveCommandLine, MissingOperandsAreNamed)
{
    for (const auto& [args, says] : std::vector<std::pair<std::string, std::string>>{
             {"save", "error: no path specified\n"}, {"save /tmp", "error: no file specified\n"}}) {
        SCOPED_TRACE(args);
        std::string out, err;
        EXPECT_EQ(testsupport::run_process(std::string(SHARDTALLY_PATH) + " " + args, &out, &err), 2);
        EXPECT_EQ(err, says);
        EXPECT_EQ(out, "");
    }
}

} // namespace
