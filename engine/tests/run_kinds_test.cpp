// SPDX-License-Identifier: GPL-2.0-or-later
// What kind of data each run is: the decoding of FIEMAP's flags into run
// kinds, compressed btrfs extents joined by what lies on disk, data without
// a position kept off the map, preallocated and shared runs marked, and
// directories of XFS and btrfs. Real images are checked against readers that
// do not go through the engine: btrfs's dump of the unmounted image,
// filefrag's flags, debugfs and xfs_bmap.
#include "view/clusters.h"
#include "kernel/extent-reader.h"
#include "btrfs-layout.h"
#include "loopfs.h"
#include "record_comparison.h"
#include "runs_printing.h"
#include "scan/scan.h"
#include "record/severity.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fiemap.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <tuple>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kBlock = 4096;
constexpr uint64_t K = 1024;

// ---- a FIEMAP reply built by hand -----------------------------------------

struct Extent {
    uint64_t logical, physical, length;
    uint32_t flags;
};

std::vector<uint64_t> reply_of(const std::vector<Extent>& extents, uint64_t start = 0)
{
    std::vector<uint64_t> words((sizeof(struct fiemap) + extents.size() * sizeof(struct fiemap_extent)) / 8 + 1);
    auto* reply = reinterpret_cast<struct fiemap*>(words.data());
    reply->fm_start = start;
    reply->fm_extent_count = reply->fm_mapped_extents = uint32_t(extents.size());
    for (size_t i = 0; i < extents.size(); ++i) {
        reply->fm_extents[i].fe_logical = extents[i].logical;
        reply->fm_extents[i].fe_physical = extents[i].physical;
        reply->fm_extents[i].fe_length = extents[i].length;
        reply->fm_extents[i].fe_flags = extents[i].flags;
    }
    return words;
}

struct Expected {
    uint64_t start, length;
    uint8_t kind;
};

struct DecodeCase {
    const char* name;
    std::vector<Extent> extents;
    extents::OnDiskExtents on_disk;
    bool with_on_disk;
    std::vector<Expected> runs;
};

constexpr uint32_t kEncoded = FIEMAP_EXTENT_ENCODED;
constexpr uint32_t kInline = FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED;
constexpr uint32_t kDelalloc = FIEMAP_EXTENT_DELALLOC | FIEMAP_EXTENT_UNKNOWN;

const DecodeCase kDecodeCases[] = {
    {"plain runs join where they touch, kinds of both kept",
     {{0, 40960, 8192, 0}, {8192, 49152, 4096, FIEMAP_EXTENT_UNWRITTEN}, {12288, 90112, 4096, FIEMAP_EXTENT_SHARED}},
     {}, false,
     {{10, 3, Clusters::unwritten}, {22, 1, Clusters::shared}}},
    {"compressed extents take their on-disk length and join where those touch",
     {{0, 1 << 20, 128 * K, kEncoded}, {128 * K, (1 << 20) + 20 * K, 128 * K, kEncoded},
      {256 * K, (1 << 20) + 44 * K, 128 * K, kEncoded}},
     {{1 << 20, 20 * K}, {(1 << 20) + 20 * K, 24 * K}, {(1 << 20) + 44 * K, 8 * K}}, true,
     {{256, 13, Clusters::compressed}}},
    {"a compressed extent met again after a rewrite joins the run that holds it",
     {{0, 1 << 20, 128 * K, kEncoded}, {128 * K, 8 << 20, 64 * K, 0}, {192 * K, 1 << 20, 64 * K, kEncoded},
      {256 * K, (1 << 20) + 20 * K, 128 * K, kEncoded}},
     {{1 << 20, 20 * K}, {(1 << 20) + 20 * K, 12 * K}}, true,
     {{256, 5, Clusters::compressed}, {2048, 16, 0}, {256, 8, Clusters::compressed}}},
    {"without on-disk lengths: the next extent continues inside the span the last could take",
     {{0, 1 << 20, 128 * K, kEncoded}, {128 * K, (1 << 20) + 20 * K, 128 * K, kEncoded},
      {256 * K, (1 << 20) + 300 * K, 128 * K, kEncoded}},
     {}, false,
     {{256, 37, Clusters::compressed | Clusters::disk_estimated},
      {331, 32, Clusters::compressed | Clusters::disk_estimated}}},
    {"inline data has no position and is one piece",
     {{0, 12345, 4096, kInline | FIEMAP_EXTENT_LAST}}, {}, false,
     {{0, 1, Clusters::inline_data}}},
    {"data not yet placed is one piece apart from the placed runs, whatever the kernel's address",
     {{0, 40960, 4096, 0}, {4096, 0, 8192, kDelalloc}, {12288, 0, 4096, kDelalloc}, {16384, 45056, 4096, 0}},
     {}, false,
     {{10, 1, 0}, {0, 3, Clusters::unplaced}, {11, 1, 0}}},
    {"a hole before a run is told on the run",
     {{0, 40960, 4096, 0}, {65536, 45056, 4096, 0}}, {}, false,
     {{10, 2, Clusters::after_hole}}},
};

// ---- readers independent of the engine ------------------------------------

// The flags column of each extent line of `filefrag -v`.
std::vector<std::string> filefrag_flags(const std::string& path)
{
    std::string out;
    EXPECT_EQ(testsupport::run_command("filefrag -v -b4096 " + testsupport::shell_quote(path), &out), 0) << out;
    std::vector<std::string> flags;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        unsigned index;
        char colon;
        std::istringstream fields(line);
        if (!(fields >> index >> colon) || colon != ':')
            continue;
        std::string last, word;
        while (fields >> word)
            last = word;
        // An extent without flags ends with its length ("8:"), not a flag list.
        flags.push_back(last.empty() || last.back() == ':' ? "" : last);
    }
    return flags;
}

bool has_flag(const std::string& list, const std::string& flag)
{
    std::istringstream parts(list);
    for (std::string part; std::getline(parts, part, ',');)
        if (part == flag) return true;
    return false;
}

// One EXTENT_DATA item as btrfs's own dump of the tree prints it.
struct TreeExtent {
    uint64_t disk_byte = 0, disk_bytes = 0;
    unsigned compression = 0;
    bool inline_data = false;
};

// The EXTENT_DATA items of each inode of the top subvolume of an unmounted
// btrfs image, in file order.
std::map<uint64_t, std::vector<TreeExtent>> dump_tree_extents(const std::string& image)
{
    std::string out, err;
    EXPECT_EQ(testsupport::run_process("btrfs inspect-internal dump-tree -t 5 " + testsupport::shell_quote(image),
                                       &out, &err), 0) << err;
    std::map<uint64_t, std::vector<TreeExtent>> items;
    std::istringstream lines(out);
    TreeExtent* current = nullptr;
    for (std::string line; std::getline(lines, line);) {
        unsigned long long ino, a, b;
        unsigned compression;
        if (line.find(" EXTENT_DATA ") != std::string::npos &&
            sscanf(line.c_str(), " item %*u key (%llu EXTENT_DATA %*u)", &ino) == 1) {
            items[ino].push_back({});
            current = &items[ino].back();
        } else if (line.find(" key (") != std::string::npos) {
            current = nullptr;
        } else if (current && sscanf(line.c_str(), " extent data disk byte %llu nr %llu", &a, &b) == 2) {
            current->disk_byte = a;
            current->disk_bytes = b;
        } else if (current && line.find("type 0 (inline)") != std::string::npos) {
            current->inline_data = true;
        } else if (current && sscanf(line.c_str(), " extent compression %u", &compression) == 1) {
            current->compression = compression;
        }
    }
    return items;
}

// What the disk has to read for a file, from its tree items: the on-disk
// extents in file order, joined where one starts where the last ended or
// is the one just read.
// Where btrfs address `logical` lies on the device by the chunk dump of
// `image`: the engine reports device positions, the tree its own addresses.
uint64_t device_byte(const std::vector<testsupport::DumpedChunk>& chunks, uint64_t logical)
{
    for (const testsupport::DumpedChunk& c : chunks)
        if (logical >= c.logical && logical - c.logical < c.length) return c.offset + logical - c.logical;
    ADD_FAILURE() << "no chunk holds " << logical;
    return logical;
}

Runs disk_runs(const std::vector<TreeExtent>& items, const std::string& image)
{
    std::string error;
    const std::vector<testsupport::DumpedChunk> chunks = testsupport::dump_chunks(image, &error);
    EXPECT_FALSE(chunks.empty()) << error;
    Runs runs;
    for (const TreeExtent& item : items) {
        if (item.inline_data || item.disk_byte == 0) continue;
        // A compressed extent lies whole in one chunk.
        Clusters::tuple run{device_byte(chunks, item.disk_byte) / kBlock, (item.disk_bytes + kBlock - 1) / kBlock};
        if (!runs.empty() && run.start >= runs.back().start && run.start <= runs.back().start + runs.back().length)
            runs.back().length = std::max<uint64_t>(runs.back().length, run.start + run.length - runs.back().start);
        else
            runs.push_back(run);
    }
    return runs;
}

// `xfs_db bmap` of inode `ino` of an unmounted XFS image: one line per
// extent of its data fork, "data offset O startblock B (AG/AGBNO) count N flag F".
std::string xfs_db_bmap(const std::string& image, uint64_t ino)
{
    std::string out, err;
    EXPECT_EQ(testsupport::run_process("xfs_db -r -c 'inode " + std::to_string(ino) + "' -c bmap " +
                                           testsupport::shell_quote(image), &out, &err), 0) << err;
    return out;
}

// One extent of such a listing: file block, linear device block, blocks,
// flag 1 (unwritten).
struct XfsDbExtent {
    uint64_t offset, start, count;
    bool unwritten;
};

// The extents of such a listing in file order.
std::vector<XfsDbExtent> xfs_db_extents(const std::string& image, const std::string& bmap)
{
    std::string out, err;
    EXPECT_EQ(testsupport::run_process("xfs_db -r -c 'sb 0' -c 'p agblocks' " + testsupport::shell_quote(image),
                                       &out, &err), 0) << err;
    unsigned long long ag_blocks = 0;
    EXPECT_EQ(sscanf(out.c_str(), "agblocks = %llu", &ag_blocks), 1) << out;
    std::vector<XfsDbExtent> extents;
    std::istringstream lines(bmap);
    for (std::string line; std::getline(lines, line);) {
        unsigned long long offset, ag, ag_block, count;
        unsigned flag;
        if (sscanf(line.c_str(), "data offset %llu startblock %*u (%llu/%llu) count %llu flag %u", &offset, &ag,
                   &ag_block, &count, &flag) == 5)
            extents.push_back({offset, ag * ag_blocks + ag_block, count, flag != 0});
    }
    return extents;
}

// ---- file writers ----------------------------------------------------------

// Text that compresses well but not to nothing: words drawn from a list.
std::string words(size_t bytes, unsigned seed)
{
    static const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "file", "disk", "block", "run"};
    std::mt19937 random(seed);
    std::string text;
    while (text.size() < bytes) {
        text += kWords[random() % 8];
        text += random() % 12 ? ' ' : '\n';
    }
    text.resize(bytes);
    return text;
}

bool write_at(const std::string& path, const std::string& data, off_t offset, bool sync_it, int flags = 0)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | flags, 0644);
    if (fd < 0) return false;
    bool good = pwrite(fd, data.data(), data.size(), offset) == ssize_t(data.size());
    if (sync_it) good = fsync(fd) == 0 && good;
    return close(fd) == 0 && good;
}

uint64_t inode_of(const std::string& path)
{
    struct stat64 st;
    EXPECT_EQ(lstat64(path.c_str(), &st), 0) << path;
    return st.st_ino;
}

Clusters::f_info measured(const std::string& path)
{
    struct stat64 st;
    EXPECT_EQ(lstat64(path.c_str(), &st), 0) << path;
    Clusters engine;
    Clusters::f_info record{};
    EXPECT_TRUE(engine.get_file_extents(path.c_str(), &st, &record)) << path;
    return record;
}

// What `produce` returns when run in a process without CAP_SYS_ADMIN: the
// btrfs trees are closed to it.
template <typename Produce>
Runs without_admin(Produce produce)
{
    int pipe_fds[2];
    EXPECT_EQ(pipe(pipe_fds), 0);
    pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        struct __user_cap_header_struct header = {_LINUX_CAPABILITY_VERSION_3, 0};
        struct __user_cap_data_struct data[2];
        if (syscall(SYS_capget, &header, data) != 0) _exit(2);
        data[CAP_SYS_ADMIN / 32].effective &= ~(1u << (CAP_SYS_ADMIN % 32));
        data[CAP_SYS_ADMIN / 32].permitted &= ~(1u << (CAP_SYS_ADMIN % 32));
        if (syscall(SYS_capset, &header, data) != 0) _exit(3);
        for (const Clusters::tuple& run : produce()) {
            uint64_t pair[2] = {run.start, run.length | uint64_t(run.kind) << 56};
            if (write(pipe_fds[1], pair, sizeof pair) != ssize_t(sizeof pair)) _exit(4);
        }
        _exit(0);
    }
    close(pipe_fds[1]);
    Runs runs;
    uint64_t pair[2];
    while (read(pipe_fds[0], pair, sizeof pair) == ssize_t(sizeof pair))
        runs.push_back({pair[0], pair[1] & Clusters::kMaxRunLength, uint8_t(pair[1] >> 56)});
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return runs;
}

Runs measured_without_admin(const std::string& path)
{
    return without_admin([&] { return measured(path).extents; });
}

bool remount_with(const testsupport::LoopFs& fs, const std::string& options)
{
    std::string out;
    return testsupport::run_command("mount -o remount," + options + " " + testsupport::shell_quote(fs.mountpoint()),
                                    &out) == 0;
}

uint64_t blocks_of(const Runs& runs)
{
    uint64_t blocks = 0;
    for (const Clusters::tuple& run : runs)
        blocks += run.length;
    return blocks;
}

bool all_runs_have(const Runs& runs, uint8_t kind)
{
    for (const Clusters::tuple& run : runs)
        if ((run.kind & kind) != kind) return false;
    return !runs.empty();
}

} // namespace

// Each case: the runs one reply decodes into, kinds included.
TEST(RunKinds, DecodedFromFiemapFlags)
{
    for (const DecodeCase& c : kDecodeCases) {
        SCOPED_TRACE(c.name);
        std::vector<uint64_t> words = reply_of(c.extents);
        Runs runs;
        extents::append_fiemap_reply(*reinterpret_cast<const struct fiemap*>(words.data()), kBlock, runs,
                                     c.with_on_disk ? &c.on_disk : nullptr);
        ASSERT_EQ(runs.size(), c.runs.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(runs[i].start, c.runs[i].start);
            EXPECT_EQ(runs[i].length, c.runs[i].length);
            EXPECT_EQ(unsigned(runs[i].kind), unsigned(c.runs[i].kind));
        }
    }
}

btrfs_items::FileExtent compressed_item(uint64_t file_offset, uint64_t num_bytes, uint64_t disk_bytenr)
{
    btrfs_items::FileExtent item;
    item.file_offset = file_offset;
    item.num_bytes = num_bytes;
    item.disk_bytenr = disk_bytenr;
    item.disk_num_bytes = 24 * K;
    item.compression = 1;
    return item;
}

// Compressed records cut where the items change extent, and kept whole
// where the items do not account for all of them.
TEST(RunKinds, CompressedRecordsCutByTheFilesItems)
{
    const uint64_t a = 1 << 20, b = a + 24 * K, c = 8 << 20;
    const std::vector<btrfs_items::FileExtent> items = {
        compressed_item(0, 8 * K, a), compressed_item(8 * K, 96 * K, c), compressed_item(104 * K, 24 * K, a),
        compressed_item(128 * K, 128 * K, b)};
    struct Case {
        const char* name;
        std::vector<Extent> records;
        std::vector<Extent> pieces;
    } cases[] = {
        {"a second reference joined to the next extent becomes both, each at its own address",
         {{0, a, 8 * K, kEncoded}, {8 * K, c, 96 * K, kEncoded}, {104 * K, a, 152 * K, kEncoded | FIEMAP_EXTENT_SHARED}},
         {{0, a, 8 * K, kEncoded}, {8 * K, c, 96 * K, kEncoded}, {104 * K, a, 24 * K, kEncoded | FIEMAP_EXTENT_SHARED},
          {128 * K, b, 128 * K, kEncoded | FIEMAP_EXTENT_SHARED}}},
        {"a reply starting inside an extent gives the extent's address",
         {{192 * K, b + 64 * K, 64 * K, kEncoded}}, {{192 * K, b, 64 * K, kEncoded}}},
        {"records the items do not cover, and data not compressed, stay as they came",
         {{200 * K, b, 100 * K, kEncoded}, {300 * K, 9 << 20, 4 * K, 0}},
         {{200 * K, b, 100 * K, kEncoded}, {300 * K, 9 << 20, 4 * K, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint64_t> words = reply_of(c.records, c.records[0].logical);
        std::vector<uint64_t> storage;
        const struct fiemap& split =
            extents::split_compressed_records(*reinterpret_cast<const struct fiemap*>(words.data()), items, storage);
        EXPECT_EQ(split.fm_start, c.records[0].logical);
        ASSERT_EQ(split.fm_mapped_extents, c.pieces.size());
        for (size_t i = 0; i < c.pieces.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(split.fm_extents[i].fe_logical, c.pieces[i].logical);
            EXPECT_EQ(split.fm_extents[i].fe_physical, c.pieces[i].physical);
            EXPECT_EQ(split.fm_extents[i].fe_length, c.pieces[i].length);
            EXPECT_EQ(split.fm_extents[i].fe_flags, c.pieces[i].flags);
        }
    }
}

// A run stays 16 bytes: the kind costs a record nothing.
TEST(RunKinds, RunStaysSixteenBytes)
{
    EXPECT_EQ(sizeof(Clusters::tuple), 16u);
    Clusters::tuple run{1, Clusters::kMaxRunLength, 0xff};
    EXPECT_EQ(run.length, Clusters::kMaxRunLength);
    EXPECT_EQ(unsigned(run.kind), 0xffu);
}

// Data without a position neither costs a seek nor shows on the map; blocks
// past the end of the file show on the map but cost nothing.
TEST(RunKinds, UnplacedAndInlineRunsAreOffTheMapAndOutOfSeverity)
{
    const Runs placed = {{100, 1}, {5000, 1}, {90000, 1}};
    Runs mixed = {{100, 1}, {0, 7, Clusters::unplaced}, {5000, 1}, {0, 1, Clusters::inline_data}, {90000, 1}};
    EXPECT_EQ(severity::of_runs(mixed, kBlock), severity::of_runs(placed, kBlock));
    EXPECT_EQ(severity::of_runs(Runs{{0, 1, Clusters::inline_data}}, kBlock), 1.0);
    // Blocks past the end of the file are on the map but never read.
    Runs ahead = placed;
    ahead.push_back({40000, 3, Clusters::unwritten | Clusters::past_eof});
    EXPECT_EQ(severity::of_runs(ahead, kBlock), severity::of_runs(placed, kBlock));
    EXPECT_EQ(severity::fragment_count(ahead), placed.size());

    Clusters engine;
    engine.device_blocks = 100000;
    Clusters::f_info pending{}, several{};
    pending.extents = {{0, 7, Clusters::unplaced}};
    several.extents = {{0, 2, Clusters::inline_data}, {3, 1}, {5, 1, Clusters::past_eof}};
    engine.files.append(std::move(pending));
    engine.files.append(std::move(several));
    engine.create_coarse_map(10);
    EXPECT_EQ(engine.coarse_map[0], std::vector<uint64_t>{1});
    engine.set_desired_cluster_size(1);
    Clusters::ClustersLock hold_clusters(engine);
    Clusters::FilesLock hold_files(engine);
    engine.__fill_clusters(0, 8);
    for (int c = 0; c < 8; ++c) {
        SCOPED_TRACE(c);
        EXPECT_EQ(engine.cluster_cache[c].files, c == 3 || c == 5 ? std::vector<uint32_t>{1} : std::vector<uint32_t>{});
    }
}

// Compressed files on btrfs: the runs are what the tree says lies on disk
// (sequential, interleaved and rewritten in the middle), every run is
// marked compressed as filefrag marks every extent encoded, the severity
// follows; without the right to search the tree, the span rule.
TEST(Btrfs, CompressedRunsFollowTheOnDiskExtents)
{
    SKIP_WITHOUT_FS("btrfs");
    testsupport::LoopFs fs("btrfs", 256);
    ASSERT_TRUE(fs.ok()) << fs.error();
    ASSERT_TRUE(remount_with(fs, "compress=zstd"));
    const std::string sequential = fs.path("sequential"), first = fs.path("first"), second = fs.path("second"),
                      rewritten = fs.path("rewritten");
    ASSERT_TRUE(write_at(sequential, words(24 << 20, 1), 0, true));
    for (int piece = 0; piece < 12; ++piece) {
        ASSERT_TRUE(write_at(first, words(1 << 20, 10 + piece), off_t(piece) << 20, true));
        ASSERT_TRUE(write_at(second, words(1 << 20, 30 + piece), off_t(piece) << 20, true));
    }
    ASSERT_TRUE(write_at(rewritten, words(4 << 20, 2), 0, true));
    ASSERT_TRUE(write_at(rewritten, words(64 * K, 3), 1 << 20, true));
    sync();

    const std::vector<std::string> paths = {sequential, first, second, rewritten};
    std::vector<Clusters::f_info> records;
    std::vector<Runs> estimated;
    std::vector<uint64_t> inodes;
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        records.push_back(measured(path));
        estimated.push_back(measured_without_admin(path));
        inodes.push_back(inode_of(path));
        for (const std::string& flags : filefrag_flags(path))
            EXPECT_TRUE(has_flag(flags, "encoded")) << flags;
        EXPECT_TRUE(all_runs_have(records.back().extents, Clusters::compressed));
        EXPECT_TRUE(all_runs_have(estimated.back(), Clusters::compressed | Clusters::disk_estimated));
    }
    ASSERT_TRUE(fs.unmount());
    std::map<uint64_t, std::vector<TreeExtent>> tree = dump_tree_extents(fs.image());
    for (size_t i = 0; i < paths.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        const Runs truth = disk_runs(tree[inodes[i]], fs.image());
        EXPECT_EQ(records[i].extents, truth);
        // Far fewer pieces than the 128 KiB extents FIEMAP lists.
        EXPECT_LT(truth.size(), tree[inodes[i]].size() / 4);
        // How far the rule without the tree lands from the truth, for the note.
        std::cout << "[ fixture ] " << paths[i].substr(paths[i].rfind('/') + 1) << ": " << tree[inodes[i]].size()
                  << " extents, " << truth.size() << " runs on disk, " << estimated[i].size()
                  << " by the span rule; " << blocks_of(truth) << " blocks on disk, " << blocks_of(estimated[i])
                  << " by the span rule\n";
        EXPECT_LE(estimated[i].size(), truth.size() + 1);
    }
    EXPECT_EQ(records[0].extents.size(), 1u);
    EXPECT_EQ(records[0].severity, 1.0);
    EXPECT_EQ(records[3].extents.size(), 3u) << "before the rewrite, the rewrite, the rest";
}

// FIEMAP joins the second reference to a compressed extent with the next
// compressed extent when the reference's decoded length happens to equal
// the extent's size on disk, which is where the next one starts. The runs
// are still what the tree of the unmounted image says the disk reads, with
// either compression.
TEST(Btrfs, CompressedRecordsJoinedByFiemapAreCutByTheTree)
{
    SKIP_WITHOUT_FS("btrfs");
    for (const char* compression : {"zlib", "zstd"}) {
        SCOPED_TRACE(compression);
        testsupport::LoopFs fs("btrfs", 256);
        ASSERT_TRUE(fs.ok()) << fs.error();
        ASSERT_TRUE(remount_with(fs, std::string("compress=") + compression));
        const std::string path = fs.path("library");
        ASSERT_TRUE(write_at(path, words(384 * K, 1), 0, true));
        std::string error;
        const std::vector<testsupport::Run> written = testsupport::filefrag_runs(path, kBlock, &error);
        ASSERT_EQ(written.size(), 3u) << error;
        const uint64_t first_on_disk = written[1].physical - written[0].physical;
        ASSERT_TRUE(first_on_disk > 2 && first_on_disk < 28) << "the extents do not follow each other on disk";
        // Rewritten from its third block up to the last `first_on_disk` of
        // its 32: what is left of the first extent ends where the second
        // starts, by FIEMAP's arithmetic.
        const uint64_t rewrite_end = (32 - first_on_disk) * kBlock;
        ASSERT_TRUE(write_at(path, words(rewrite_end - 8 * K, 2), 8 * K, true));
        sync();
        const std::vector<testsupport::Run> records = testsupport::filefrag_runs(path, kBlock, &error);
        bool joined = false;
        for (const testsupport::Run& record : records)
            joined = joined || (record.physical == written[0].physical && record.length == first_on_disk + 32);
        ASSERT_TRUE(joined) << "FIEMAP did not join the second reference with the next extent";

        const Clusters::f_info record = measured(path);
        const uint64_t ino = inode_of(path);
        ASSERT_TRUE(fs.unmount());
        const Runs truth = disk_runs(dump_tree_extents(fs.image())[ino], fs.image());
        EXPECT_EQ(truth.size(), 3u) << "before the rewrite, the rewrite, the rest";
        EXPECT_EQ(record.extents, truth);
        EXPECT_TRUE(all_runs_have(record.extents, Clusters::compressed));
        EXPECT_EQ(record.severity, severity::of_runs(truth, kBlock));
    }
}

// Small files on btrfs live inline, a reflinked copy shares its original's
// blocks, and a file read straight after writing has no position yet: each
// as filefrag's flags and the tree say.
TEST(Btrfs, InlineSharedAndUnplacedData)
{
    SKIP_WITHOUT_FS("btrfs");
    testsupport::LoopFs fs("btrfs", 256);
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string small = fs.path("small"), original = fs.path("original"), copy = fs.path("copy"),
                      fresh = fs.path("fresh");
    ASSERT_TRUE(write_at(small, words(900, 4), 0, true));
    ASSERT_TRUE(write_at(original, words(3 << 20, 5), 0, true));
    std::string out;
    ASSERT_EQ(testsupport::run_command("cp --reflink=always " + original + " " + copy, &out), 0) << out;
    sync();
    ASSERT_TRUE(write_at(fresh, words(64 * K, 6), 0, false));
    const Clusters::f_info fresh_record = measured(fresh);
    const std::vector<std::string> fresh_flags = filefrag_flags(fresh);
    sync();

    const Clusters::f_info small_record = measured(small);
    ASSERT_EQ(small_record.extents.size(), 1u);
    EXPECT_EQ(unsigned(small_record.extents[0].kind), unsigned(Clusters::inline_data));
    EXPECT_EQ(small_record.severity, 1.0);
    EXPECT_TRUE(has_flag(filefrag_flags(small).at(0), "inline"));

    const Clusters::f_info original_record = measured(original), copy_record = measured(copy);
    EXPECT_EQ(copy_record.extents, original_record.extents);
    EXPECT_TRUE(all_runs_have(copy_record.extents, Clusters::shared));
    for (const std::string& flags : filefrag_flags(copy))
        EXPECT_TRUE(has_flag(flags, "shared")) << flags;

    ASSERT_FALSE(fresh_flags.empty());
    if (has_flag(fresh_flags[0], "delalloc")) {
        ASSERT_EQ(fresh_record.extents.size(), 1u);
        EXPECT_EQ(unsigned(fresh_record.extents[0].kind & ~Clusters::after_hole), unsigned(Clusters::unplaced));
        EXPECT_EQ(fresh_record.severity, 1.0);
    } else {
        std::cout << "[ skipped ] the fresh file was written back before it was read\n";
    }

    const uint64_t small_ino = inode_of(small);
    ASSERT_TRUE(fs.unmount());
    const std::vector<TreeExtent> items = dump_tree_extents(fs.image())[small_ino];
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(items[0].inline_data);
}

// ext4 with inline data: a small file lives in its inode, as debugfs says,
// and is one piece without a position.
TEST(Ext4, InlineDataHasNoPosition)
{
    SKIP_WITHOUT_FS("ext4");
    testsupport::LoopFs fs("ext4", 32, "-O inline_data");
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string small = fs.path("small");
    ASSERT_TRUE(write_at(small, words(40, 7), 0, true));
    sync();
    const Clusters::f_info record = measured(small);
    EXPECT_TRUE(has_flag(filefrag_flags(small).at(0), "inline"));
    ASSERT_TRUE(fs.unmount());
    std::string out, err;
    ASSERT_EQ(testsupport::run_process("debugfs -R 'stat /small' " + fs.image(), &out, &err), 0) << err;
    EXPECT_NE(out.find("Size of inline data"), std::string::npos) << out;
    ASSERT_EQ(record.extents.size(), 1u);
    EXPECT_EQ(unsigned(record.extents[0].kind), unsigned(Clusters::inline_data));
    EXPECT_EQ(record.extents[0].start, 0u);
}

struct PreallocCase {
    const char* type;
    unsigned size_mib;
    const char* independent; // command that lists the extents with their state
    const char* unwritten_word;
};

// Preallocated files on ext4 and XFS: the unwritten runs stay where they
// lie, marked, as debugfs and xfs_bmap list them; a file read straight
// after writing has its data without a position and the scan counts it.
TEST(Preallocated, UnwrittenRunsStayAndUnplacedAreCounted)
{
    const PreallocCase cases[] = {
        {"ext4", 64, "debugfs -R 'ex /prealloc' ", "Uninit"},
        {"xfs", 300, "xfs_bmap -vp ", "10000"},
    };
    for (const PreallocCase& c : cases) {
        SCOPED_TRACE(c.type);
        SKIP_WITHOUT_FS(c.type);
        testsupport::LoopFs fs(c.type, c.size_mib);
        ASSERT_TRUE(fs.ok()) << fs.error();
        const std::string prealloc = fs.path("prealloc"), fresh = fs.path("fresh");
        int fd = open(prealloc.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fallocate(fd, 0, 0, 4 << 20), 0);
        ASSERT_EQ(pwrite(fd, "x", 1, 0), 1);
        ASSERT_EQ(fsync(fd), 0);
        close(fd);
        sync();
        const Clusters::f_info record = measured(prealloc);
        ASSERT_FALSE(record.extents.empty());
        EXPECT_TRUE(record.extents.back().kind & Clusters::unwritten);
        EXPECT_TRUE(record.extents.back().placed());
        std::vector<std::string> flags = filefrag_flags(prealloc);
        EXPECT_TRUE(has_flag(flags.back(), "unwritten")) << flags.back();

        ASSERT_TRUE(write_at(fresh, words(256 * K, 8), 0, false));
        Clusters engine;
        engine.collect_fragments(fs.mountpoint());
        const std::vector<std::string> fresh_flags = filefrag_flags(fresh);
        ASSERT_FALSE(fresh_flags.empty());
        if (has_flag(fresh_flags[0], "delalloc")) {
            EXPECT_EQ(engine.unplaced_files(), 1u);
        } else {
            std::cout << "[ skipped ] " << c.type << ": the fresh file was written back before it was read\n";
        }

        std::string independent, err;
        if (std::string(c.type) == "ext4") {
            ASSERT_TRUE(fs.unmount());
            ASSERT_EQ(testsupport::run_process(c.independent + fs.image(), &independent, &err), 0) << err;
        } else {
            ASSERT_EQ(testsupport::run_process(c.independent + prealloc, &independent, &err), 0) << err;
        }
        EXPECT_NE(independent.find(c.unwritten_word), std::string::npos) << independent;
    }
}

// XFS right after writing: the blocks it preallocated past the end of a
// file are runs of their own, marked, that neither the fragment count nor
// the severity sees. xfs_db lists the whole fork while the file system is
// frozen (a remount would free those blocks); xfs_bmap -v and the size say
// what the file itself holds.
TEST(Xfs, PreallocationPastTheEndIsAKindOfItsOwn)
{
    SKIP_WITHOUT_FS("xfs");
    testsupport::LoopFs fs("xfs", 300);
    ASSERT_TRUE(fs.ok()) << fs.error();
    // Two files growing in turns, so each has pieces, and the last appends
    // leave XFS's preallocation ahead of both ends.
    const std::string path = fs.path("growing"), other = fs.path("other");
    for (int piece = 0; piece < 6; ++piece) {
        ASSERT_TRUE(write_at(path, words(256 * K, 20 + piece), off_t(piece) * 256 * K, true));
        ASSERT_TRUE(write_at(other, words(256 * K, 40 + piece), off_t(piece) * 256 * K, true));
    }
    const Clusters::f_info record = measured(path);
    struct stat64 st;
    ASSERT_EQ(lstat64(path.c_str(), &st), 0);
    const uint64_t eof_block = (uint64_t(st.st_size) + kBlock - 1) / kBlock;
    std::string bmap, err;
    ASSERT_EQ(testsupport::run_process("xfs_bmap -v " + testsupport::shell_quote(path), &bmap, &err), 0) << err;
    std::string out;
    ASSERT_EQ(testsupport::run_command("xfs_io -x -c freeze " + testsupport::shell_quote(fs.mountpoint()), &out), 0)
        << out;
    const std::vector<XfsDbExtent> fork = xfs_db_extents(fs.image(), xfs_db_bmap(fs.image(), inode_of(path)));
    ASSERT_EQ(testsupport::run_command("xfs_io -x -c thaw " + testsupport::shell_quote(fs.mountpoint()), &out), 0)
        << out;

    // The fork cut at the end of the file, joined where it touches on disk.
    Runs data, ahead;
    for (const XfsDbExtent& extent : fork) {
        const uint64_t inside = extent.offset >= eof_block ? 0 : std::min(extent.count, eof_block - extent.offset);
        for (auto [runs, start, count] : {std::tuple{&data, extent.start, inside},
                                          std::tuple{&ahead, extent.start + inside, extent.count - inside}}) {
            if (count == 0) continue;
            if (!runs->empty() && runs->back().start + runs->back().length == start)
                runs->back().length += count;
            else
                runs->push_back({start, count});
        }
    }
    if (ahead.empty())
        GTEST_SKIP() << "XFS preallocated nothing past the end of the file";

    // xfs_bmap -v stops at the end of the file: what it lists is the data.
    uint64_t listed = 0;
    std::istringstream lines(bmap);
    for (std::string line; std::getline(lines, line);) {
        unsigned long long first, last;
        if (sscanf(line.c_str(), " %*u: [%*u..%*u]: %llu..%llu", &first, &last) == 2)
            listed += (last - first + 1) * 512 / kBlock;
    }
    EXPECT_EQ(listed, eof_block) << bmap;
    EXPECT_EQ(blocks_of(data), eof_block);

    Runs expected = data;
    expected.insert(expected.end(), ahead.begin(), ahead.end());
    EXPECT_EQ(record.extents, expected);
    for (size_t i = 0; i < record.extents.size(); ++i)
        EXPECT_EQ(bool(record.extents[i].kind & Clusters::past_eof), i >= data.size()) << i;
    EXPECT_GT(data.size(), 1u) << "the file grew in pieces";
    EXPECT_EQ(severity::fragment_count(record.extents), data.size());
    EXPECT_EQ(record.severity, severity::of_runs(data, kBlock));
}

// The per-file reader stops at the extent the kernel marks as the file's
// last; a file whose data ends before its size still says so on its last
// run (the kind a hole before a run sets), and one whose data reaches its
// end does not, on each file system (filefrag -v, independent of the
// engine, agrees on where the data ends). Each file's data is one run.
TEST(Holes, AHoleAtTheEndIsToldOnTheLastRun)
{
    struct Shape {
        const char* name;
        uint64_t hole_before, data, hole_after;
    };
    const Shape kShapes[] = {
        {"hole-after", 0, 256 * K, 1 << 20},
        {"hole-both-sides", 1 << 20, 256 * K, 1 << 20},
        {"hole-before", 1 << 20, 256 * K, 0},
        {"no-hole", 0, 256 * K, 0},
    };
    for (const char* fstype : {"ext4", "xfs", "btrfs"}) {
        SCOPED_TRACE(fstype);
        if (!testsupport::fs_unavailable_reason(fstype).empty()) {
            ADD_FAILURE() << testsupport::fs_unavailable_reason(fstype);
            continue;
        }
        testsupport::LoopFs fs(fstype, 300);
        ASSERT_TRUE(fs.ok()) << fs.error();
        for (const Shape& shape : kShapes) {
            SCOPED_TRACE(shape.name);
            const std::string path = fs.path(shape.name);
            std::string error;
            ASSERT_TRUE(testsupport::write_sparse(path, shape.hole_before, shape.data, shape.hole_after, &error))
                << error;
            ASSERT_EQ(testsupport::run_command("sync"), 0);
            std::string out;
            ASSERT_EQ(testsupport::run_command("filefrag -v -b4096 " + testsupport::shell_quote(path), &out), 0);
            // The last extent line: "N: logical..end: physical..end: length: ...".
            unsigned long long data_end = 0;
            std::istringstream lines(out);
            for (std::string line; std::getline(lines, line);) {
                unsigned long long first, last;
                if (sscanf(line.c_str(), " %*u: %llu.. %llu:", &first, &last) == 2)
                    data_end = last + 1;
            }
            EXPECT_EQ(data_end * kBlock, shape.hole_before + shape.data) << out;
            const Clusters::f_info record = measured(path);
            ASSERT_EQ(record.extents.size(), 1u);
            EXPECT_EQ(bool(record.extents[0].kind & Clusters::after_hole),
                      shape.hole_before != 0 || shape.hole_after != 0);
        }
    }
}

// A directory's mappings as xfs_db lists them for the unmounted image, each
// run after a gap in the file's offsets marked as one after a hole; runs
// that touch on the device joined.
Runs xfs_db_directory_runs(const std::string& image, uint64_t ino)
{
    Runs truth;
    uint64_t mapped_to = 0;
    for (const XfsDbExtent& extent : xfs_db_extents(image, xfs_db_bmap(image, ino))) {
        Clusters::tuple run{extent.start, extent.count, uint8_t(extent.offset > mapped_to ? Clusters::after_hole : 0)};
        mapped_to = std::max<uint64_t>(mapped_to, extent.offset + extent.count);
        if (!truth.empty() && truth.back().start + truth.back().length == run.start) {
            truth.back().length += run.length;
            truth.back().kind |= run.kind;
        } else {
            truth.push_back(run);
        }
    }
    return truth;
}

// Directories where FIEMAP has no answer: on XFS the runs of a directory
// large enough to span several pieces are xfs_db's, the gaps between its
// data, leaf and free-space blocks holes; on btrfs a directory is a record
// with no runs. Neither says anything per directory.
TEST(Directories, XfsAsXfsDbMapsThemBtrfsWithNoRuns)
{
    for (const char* type : {"xfs", "btrfs"}) {
        SCOPED_TRACE(type);
        SKIP_WITHOUT_FS(type);
        testsupport::LoopFs fs(type, 300);
        ASSERT_TRUE(fs.ok()) << fs.error();
        const std::string dir = fs.path("big");
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        for (int i = 0; i < 3000; ++i)
            ASSERT_TRUE(write_at(dir + "/entry-with-a-rather-long-name-" + std::to_string(i), "", 0, false));
        sync();
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
        Clusters engine;
        engine.collect_fragments(fs.mountpoint());
        const std::string err = testing::internal::GetCapturedStderr();
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(err, "");
        EXPECT_EQ(out, "files.size = 3002\n");
        const Clusters::f_info* record = nullptr;
        for (const Clusters::f_info& f : engine.files)
            if (f.name == dir) record = &f;
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->is_dir, 1);
        if (std::string(type) == "btrfs") {
            EXPECT_TRUE(record->extents.empty());
            continue;
        }
        const uint64_t inode = inode_of(dir);
        ASSERT_TRUE(fs.unmount()) << fs.error();
        const Runs truth = xfs_db_directory_runs(fs.image(), inode);
        EXPECT_GT(truth.size(), 1u);
        ASSERT_FALSE(truth.empty());
        EXPECT_TRUE(truth.back().kind & Clusters::after_hole)
            << "the free-space blocks lie after a hole: " << testing::PrintToString(truth);
        EXPECT_EQ(record->extents, truth);
        EXPECT_EQ(kinds_of(record->extents), kinds_of(truth)) << testing::PrintToString(truth);
    }
}

// A balanced btrfs has its data at logical addresses beyond the device.
// With the chunk tree the map shows each file where the chunk dump puts it;
// without the right it lays the data over the ranges that hold it, in their
// order, within the device. The runs are the same pieces either way.
TEST(Btrfs, BalancedAddressesLieOnTheDevice)
{
    SKIP_WITHOUT_FS("btrfs");
    testsupport::LoopFs fs("btrfs", 256);
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::vector<std::string> names = {"one", "two", "three"};
    for (const std::string& name : names)
        ASSERT_TRUE(testsupport::write_contiguous(fs.path(name), 8 << 20));
    sync();
    std::string out;
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(testsupport::run_command("btrfs balance start -d --full-balance " + fs.mountpoint(), &out), 0) << out;
    sync();
    const uint64_t device_blocks = (uint64_t(256) << 20) / kBlock;
    std::map<std::string, testsupport::Run> logical; // first extent of each file, as filefrag has it
    for (const std::string& name : names) {
        std::string error;
        std::vector<testsupport::Run> runs = testsupport::filefrag_runs(fs.path(name), kBlock, &error);
        ASSERT_FALSE(runs.empty()) << error;
        logical[fs.path(name)] = runs[0];
    }
    ASSERT_GT(logical[fs.path("three")].physical, device_blocks) << "the balance left the data below the device end";

    Clusters engine;
    engine.collect_fragments(fs.mountpoint());
    EXPECT_EQ(engine.addresses(), Clusters::address_layout::chunk_tree);
    EXPECT_EQ(engine.device_blocks, device_blocks) << "the map is the device's length";
    Runs first_runs;
    for (const Clusters::f_info& file : engine.files)
        if (logical.count(file.name)) first_runs.push_back(file.extents.at(0));

    const std::string root = fs.mountpoint();
    const Runs packed = without_admin([&] {
        Clusters unprivileged;
        unprivileged.collect_fragments(root);
        Runs runs = {{uint64_t(unprivileged.addresses()), 1}, {unprivileged.device_blocks, 1}};
        for (const std::string& name : names)
            for (const Clusters::f_info& file : unprivileged.files)
                if (file.name == root + "/" + name) runs.push_back(file.extents.at(0));
        return runs;
    });
    ASSERT_EQ(packed.size(), 2 + names.size());
    EXPECT_EQ(packed[0].start, uint64_t(Clusters::address_layout::data_ranges));
    EXPECT_EQ(packed[1].start, device_blocks);
    for (size_t a = 2; a < packed.size(); ++a) {
        EXPECT_LE(packed[a].start + packed[a].length, device_blocks);
        for (size_t b = 2; b < packed.size(); ++b) {
            const bool before = logical[fs.path(names[a - 2])].physical < logical[fs.path(names[b - 2])].physical;
            EXPECT_EQ(packed[a].start < packed[b].start, before) << "the data keeps its order";
        }
    }

    ASSERT_TRUE(fs.unmount());
    std::string dump_error;
    const std::vector<testsupport::DumpedChunk> chunks = testsupport::dump_chunks(fs.image(), &dump_error);
    ASSERT_FALSE(chunks.empty()) << dump_error;
    ASSERT_EQ(first_runs.size(), names.size());
    size_t i = 0;
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const uint64_t address = logical[fs.path(name)].physical * kBlock;
        uint64_t expected = 0;
        for (const testsupport::DumpedChunk& c : chunks)
            if (address >= c.logical && address - c.logical < c.length) expected = (c.offset + address - c.logical) / kBlock;
        ASSERT_NE(expected, 0u) << "no chunk holds " << address;
        EXPECT_EQ(first_runs[i].start, expected);
        EXPECT_LE(first_runs[i].start + first_runs[i].length, device_blocks);
        ++i;
    }
}
