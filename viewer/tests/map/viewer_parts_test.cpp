// SPDX-License-Identifier: GPL-2.0-or-later
// The viewer's parts that need no display: keyboard cursor and fit
// arithmetic, tooltip text, scan summary, CSV fields, picture formats, run
// kinds and the remembered window settings.
#include "dialogs/file-runs.h"
#include "map/fragmap-widget.h"
#include "export/map-export.h"
#include "scan/scan-history.h"
#include "scan/scan-summary.h"
#include "app/window-settings.h"
#include "util.h"

#include "btrfs-layout.h"
#include "loopfs.h"
#include "map_test_support.h"

#include <gdk/gdkkeysyms.h>
#include <gtest/gtest.h>
#include <linux/fiemap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace {

struct CursorCase {
    unsigned long long from;
    unsigned int key;
    unsigned long long to;
};

// A device of 95 clusters in rows of 10, a page of 3 rows.
constexpr CursorCase kCursorCases[] = {
    {0, GDK_KEY_Left, 0},        {5, GDK_KEY_Left, 4},       {94, GDK_KEY_Right, 94},
    {9, GDK_KEY_Right, 10},      {3, GDK_KEY_Up, 3},         {13, GDK_KEY_Up, 3},
    {84, GDK_KEY_Down, 94},      {85, GDK_KEY_Down, 85},     {7, GDK_KEY_Page_Up, 7},
    {47, GDK_KEY_Page_Up, 17},   {12, GDK_KEY_Page_Down, 42}, {72, GDK_KEY_Page_Down, 92},
    {78, GDK_KEY_Page_Down, 94}, {50, GDK_KEY_Home, 0},      {50, GDK_KEY_End, 94},
    {500, GDK_KEY_Left, 93},     {50, GDK_KEY_a, 50},
};

TEST(MapKeyboard, CursorAfterKey)
{
    for (const CursorCase& c : kCursorCases) {
        SCOPED_TRACE(std::to_string(c.from) + " key " + std::to_string(c.key));
        EXPECT_EQ(Fragmap::cursor_after_key(c.from, c.key, 10, 3, 95), c.to);
    }
}

// The fitted size holds the device in the whole rows of the area, and one
// block less per cluster would not.
TEST(MapFit, SmallestClusterSizeThatFits)
{
    struct Case {
        unsigned long long blocks;
        int width, height;
    };
    const Case cases[] = {
        {262144, 800, 230}, {1048576, 786, 231}, {1ULL << 30, 1280, 900}, {100, 800, 600}, {7, 8, 6}, {5000, 71, 42},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.blocks) + " blocks in " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        const unsigned long long size = Fragmap::fit_cluster_size(c.blocks, c.width, c.height);
        const unsigned long long cells = (unsigned long long)Fragmap::columns_for_width(c.width) *
                                         Fragmap::full_rows_for_height(c.height);
        EXPECT_LE((c.blocks + size - 1) / size, cells);
        if (size > 1) {
            EXPECT_GT((c.blocks + size - 2) / (size - 1), cells);
        }
    }
    EXPECT_EQ(Fragmap::full_rows_for_height(6), 1);
    EXPECT_EQ(Fragmap::full_rows_for_height(12), 1);
    EXPECT_EQ(Fragmap::full_rows_for_height(13), 2);
    EXPECT_EQ(Fragmap::full_rows_for_height(1), 1);
}

TEST(MapTooltip, TextNamesRangesAndFiles)
{
    EXPECT_EQ(Fragmap::tooltip_text(3, 100, 4000, 4096, 2),
              "Cluster 3\nBlocks 300 to 399\nBytes 1228800 to 1638399 (400.0 kiB)\n2 files have data in it");
    EXPECT_EQ(Fragmap::tooltip_text(39, 100, 3950, 4096, 1),
              "Cluster 39\nBlocks 3900 to 3949\nBytes 15974400 to 16179199 (200.0 kiB)\n1 file has data in it")
        << "the last cluster ends with the device";
    EXPECT_EQ(Fragmap::tooltip_text(0, 1, 1, 512, 0), "Cluster 0\nBlocks 0 to 0\nBytes 0 to 511 (512 B)\nNo file has data in it");
}

TEST(MapTooltip, OnlyPositionsOnTheDeviceHaveOne)
{
    unsigned long long cluster = 0;
    EXPECT_TRUE(Fragmap::cluster_on_device(3, 10, 0, 10, 40, cluster));
    EXPECT_EQ(cluster, 10u);
    EXPECT_TRUE(Fragmap::cluster_on_device(69, 6, 2, 10, 40, cluster));
    EXPECT_EQ(cluster, 29u);
    EXPECT_FALSE(Fragmap::cluster_on_device(70, 3, 0, 10, 40, cluster)) << "right of the last column";
    EXPECT_FALSE(Fragmap::cluster_on_device(3, 28, 0, 10, 40, cluster)) << "below the last cluster";
    EXPECT_FALSE(Fragmap::cluster_on_device(-1, 3, 0, 10, 40, cluster));
}

Clusters::f_info record(size_t runs, bool dir, bool fragmented, double severity, int64_t size, const char* name)
{
    Clusters::f_info file = maptest::file_record(std::vector<Clusters::tuple>(runs, {0, 1}), fragmented, name);
    file.is_dir = dir;
    file.severity = severity;
    file.size = size;
    return file;
}

TEST(ScanSummary, CountsSharesAndRunsOfRegularFiles)
{
    std::vector<Clusters::f_info> files = {
        record(40, true, true, 9.0, 4096, "/t"), // a directory never counts as the worst file
        record(1, false, false, 1.0, 100, "/t/a"),
        record(3, false, true, 2.5, 200, "/t/b"),
        record(7, false, true, 2.5, 300, "/t/c"), // same severity as b, more runs
        record(2, false, false, 1.0, 400, "/t/d"),
    };
    const ScanSummary s = ScanSummary::of(files);
    EXPECT_EQ(s.entries, 5u);
    EXPECT_EQ(s.regular_files, 4u);
    EXPECT_EQ(s.directories, 1u);
    EXPECT_EQ(s.fragmented_files, 2u);
    EXPECT_DOUBLE_EQ(s.fragmented_share(), 50.0);
    EXPECT_EQ(s.total_bytes, 1000u);
    EXPECT_EQ(s.runs_median, 2u);
    EXPECT_EQ(s.runs_p99, 7u);
    EXPECT_EQ(s.runs_max, 7u);
    EXPECT_EQ(s.worst_file, 3);
    // By bytes and blocks the fragmented files weigh more than by count;
    // the directory is counted apart, and in the factor with the files.
    EXPECT_EQ(s.fragmented_directories, 1u);
    EXPECT_EQ(s.fragmented_bytes, 500u);
    EXPECT_EQ(s.total_blocks, 13u);
    EXPECT_EQ(s.fragmented_blocks, 10u);
    EXPECT_NEAR(s.fragmented_blocks_share(), 76.92, 0.01);
    EXPECT_EQ(s.runs_found, 53u);
    EXPECT_EQ(s.runs_fewest, 5u);
    EXPECT_NEAR(s.fragmentation_factor(), 90.57, 0.01);
    EXPECT_EQ(s.status_line(), "5 entries: 4 files (1000 B), 1 directories; 2 fragmented (50.0%) holding 500 B "
                               "(50.0% of the data), 1 fragmented directories; runs per file: median 2, largest 7");
    const auto fields = s.fields();
    auto field = [&fields](const std::string& title) {
        for (const auto& f : fields)
            if (f.first == title) return f.second;
        return std::string("(no such field)");
    };
    EXPECT_EQ(field("In fragmented files"), "500 B (50.0% of the files' data, 76.9% of their blocks on the device)");
    EXPECT_EQ(field("Fragmented directories"), "1");
    EXPECT_EQ(field("Fragmentation factor"), "90.6% (53 runs where 5 would do)");

    // Runs with no place on the device and blocks past the end of the file
    // are not pieces the file is read in; past-end blocks still take space.
    std::vector<Clusters::f_info> kinds = {record(1, false, false, 1.0, 10, "/k/a")};
    kinds[0].extents = {{0, 2, Clusters::inline_data}, {9, 4}, {20, 3, Clusters::past_eof}, {0, 5, Clusters::unplaced}};
    const ScanSummary k = ScanSummary::of(kinds);
    EXPECT_EQ(k.runs_found, 1u);
    EXPECT_EQ(k.runs_fewest, 1u);
    EXPECT_EQ(k.total_blocks, 7u);
    EXPECT_EQ(k.fragmentation_factor(), 0.0);

    const ScanSummary none = ScanSummary::of(std::vector<Clusters::f_info>{});
    EXPECT_EQ(none.worst_file, -1);
    EXPECT_EQ(none.fragmented_share(), 0.0);
    EXPECT_EQ(none.fragmented_bytes_share(), 0.0);
    EXPECT_EQ(none.fragmentation_factor(), 0.0);
    EXPECT_EQ(none.fields().at(11), std::make_pair(std::string("Worst file"), std::string("none")));
    EXPECT_EQ(none.fields().back(), std::make_pair(std::string("Could not be read"), std::string("0")));

    // What the scan could not read joins the line and the dialog, with the
    // first paths the engine kept.
    ScanSummary partial = s;
    partial.unreadable = 4;
    partial.first_unreadable = {"/t/x", "/t/y"};
    EXPECT_EQ(partial.status_line(), s.status_line() + "; 4 could not be read");
    EXPECT_EQ(partial.fields().back().second, "4: /t/x, /t/y, ...");

    // Data not yet placed and where btrfs positions came from join the line.
    ScanSummary noted = s;
    noted.unplaced_files = 3;
    noted.addresses = Clusters::address_layout::data_ranges;
    EXPECT_EQ(noted.status_line(), s.status_line() + "; 3 with data not yet placed; btrfs: data ranges laid over "
                                                     "the device (positions need root)");
    noted.unplaced_files = 0;
    noted.addresses = Clusters::address_layout::chunk_tree;
    EXPECT_EQ(noted.status_line(), s.status_line() + "; btrfs: device positions");

    // Without the file system's map of its space the line says what the map
    // is drawn from, after a stop it blames the stop, and from a saved scan
    // the file; a scan that could read nothing says so instead of showing
    // free space.
    struct NoteCase {
        bool space_map, stopped, saved;
        uint64_t entries, unreadable;
        const char* line_begins;
        const char* note;
    };
    const NoteCase kNotes[] = {
        {true, false, false, 5, 0, "5 entries", ""},
        {true, true, false, 5, 0, "5 entries", ""},
        {false, false, false, 5, 0, "5 entries",
         "; no space map from the file system: the map is built from file extents only"},
        {false, true, false, 5, 0, "5 entries",
         "; stopped before the space map was read: the map shows file extents only"},
        {false, false, false, 0, 0, "0 entries",
         "; no space map from the file system: the map is built from file extents only"},
        {false, false, false, 0, 1,
         "Nothing could be read there, so the map shows no files; \"Open as administrator...\" may read them", ""},
        {true, false, false, 0, 1, "Nothing could be read there", ""},
        {false, false, true, 5, 0, "5 entries",
         "; the saved scan keeps no space map: the map is built from file extents only"},
        {true, false, true, 5, 0, "5 entries", ""},
    };
    for (const NoteCase& c : kNotes) {
        SCOPED_TRACE(std::string(c.line_begins) + (c.stopped ? ", stopped" : "") + (c.saved ? ", saved" : ""));
        ScanSummary shown = c.entries ? s : none;
        shown.has_space_map = c.space_map;
        shown.stopped = c.stopped;
        shown.from_saved_scan = c.saved;
        shown.unreadable = c.unreadable;
        EXPECT_EQ(shown.status_line().rfind(c.line_begins, 0), 0u) << shown.status_line();
        EXPECT_EQ(shown.map_source_note(), c.note);
    }

    // Nearest rank: of 200 files, the 198th value is the 99th percentile.
    std::vector<Clusters::f_info> many;
    for (size_t i = 1; i <= 200; ++i)
        many.push_back(record(i, false, false, 1.0, 1, "/m"));
    EXPECT_EQ(ScanSummary::of(many).runs_p99, 198u);
    EXPECT_EQ(ScanSummary::of(many).runs_median, 100u);
}

TEST(ListExport, CsvFieldsAreQuotedOnlyWhenNeeded)
{
    const std::pair<const char*, const char*> cases[] = {
        {"plain.bin", "plain.bin"}, {"a,b", "\"a,b\""}, {"say \"hi\"", "\"say \"\"hi\"\"\""},
        {"two\nlines", "\"two\nlines\""}, {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(csv_field(c.first), c.second);
}

TEST(MapExport, FormatFollowsTheName)
{
    EXPECT_EQ(picture_format_for("map.svg"), PictureFormat::Svg);
    EXPECT_EQ(picture_format_for("/a/MAP.SVG"), PictureFormat::Svg);
    EXPECT_EQ(picture_format_for("map.png"), PictureFormat::Png);
    EXPECT_EQ(picture_format_for("map"), PictureFormat::Png);
    EXPECT_EQ(picture_format_for("svg"), PictureFormat::Png);
}

// The picture's caption: the directory as text the toolkit can show, the
// box's blocks and bytes, and the date.
TEST(MapExport, CaptionNamesDirectoryClusterSizeAndDate)
{
    EXPECT_EQ(caption_text({"/srv/data", 16, 4096, "2026-12-25 13:30"}),
              "/srv/data; one box: 16 block(s) of 4.0 kiB (64.0 kiB); 2026-12-25 13:30");
    EXPECT_EQ(caption_text({"/m\xe9" "dia", 1, 1024, "d"}), "/m\xef\xbf\xbd" "dia; one box: 1 block(s) of 1.0 kiB (1.0 kiB); d");
}

TEST(FileRuns, KindsOfRuns)
{
    EXPECT_EQ(run_kind_text(0), "data");
    EXPECT_EQ(run_kind_text(Clusters::after_hole), "data");
    EXPECT_EQ(run_kind_text(Clusters::unwritten | Clusters::after_hole), "unwritten");
    EXPECT_EQ(run_kind_text(Clusters::inline_data), "inline");
    EXPECT_EQ(run_kind_text(Clusters::unplaced), "not yet allocated");
    EXPECT_EQ(run_kind_text(Clusters::shared | Clusters::compressed | Clusters::disk_estimated), "encoded, shared");
    EXPECT_EQ(run_kind_text(kRunKindNotRead), "not read again");
}

// Only regular files and directories are asked; a FIFO is turned away at
// once instead of blocking the window.
TEST(FileRuns, RefusesWhatIsNotAFile)
{
    char dir[] = "/tmp/shardlens-runs-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string fifo = std::string(dir) + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<FileRun> runs{{1, 2, 3, 0}};
    uint64_t unit = 0;
    errno = 0;
    EXPECT_FALSE(read_file_runs(fifo, runs, &unit));
    EXPECT_EQ(errno, ENOTSUP);
    EXPECT_TRUE(runs.empty());
    EXPECT_FALSE(read_file_runs(std::string(dir) + "/missing", runs, &unit));
    EXPECT_EQ(errno, ENOENT);
    unlink(fifo.c_str());
    rmdir(dir);

    const Clusters::f_info file = maptest::file_record({{100, 4}, {300, 2}}, true, "/gone");
    const std::vector<FileRun> recorded = runs_of_record(file);
    ASSERT_EQ(recorded.size(), 2u);
    EXPECT_EQ(recorded[1].logical, 4u);
    EXPECT_EQ(recorded[1].physical, 300u);
    EXPECT_EQ(recorded[1].length, 2u);
}

// The details' runs are the scan's, placed on the device: on a btrfs whose
// adjacent chunks lie apart, each row is a piece filefrag's extent makes
// through the chunk dump, and row for row the record the list counts.
TEST(FileRuns, AreTheScansRunsWhereTheDeviceHoldsThem)
{
    SKIP_WITHOUT_FS("btrfs");
    testsupport::LoopFs fs("btrfs", testsupport::kSplitChunksMiB);
    ASSERT_TRUE(fs.ok()) << fs.error();
    std::string error;
    ASSERT_TRUE(testsupport::build_split_chunks(fs, &error)) << error;
    testing::internal::CaptureStdout();
    Clusters engine;
    engine.collect_fragments(fs.mountpoint());
    testing::internal::GetCapturedStdout();
    for (const char* name : {"across", "keep"}) {
        SCOPED_TRACE(name);
        const std::string path = fs.path(name);
        const std::vector<testsupport::Run> expected = testsupport::device_runs(path, 4096, &error);
        ASSERT_FALSE(expected.empty()) << error;
        std::vector<FileRun> runs;
        uint64_t unit = 0;
        ASSERT_TRUE(read_file_runs(path, runs, &unit));
        EXPECT_EQ(unit, 4096u);
        const Clusters::f_info* record = nullptr;
        for (const Clusters::f_info& file : engine.files)
            if (file.name == path)
                record = &file;
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(runs.size(), expected.size());
        ASSERT_EQ(runs.size(), record->extents.size());
        for (size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE("run " + std::to_string(i));
            EXPECT_EQ(runs[i].logical, expected[i].logical);
            EXPECT_EQ(runs[i].physical, expected[i].physical);
            EXPECT_EQ(runs[i].length, expected[i].length);
            EXPECT_EQ(runs[i].physical, record->extents[i].start);
            EXPECT_EQ(runs[i].length, record->extents[i].length);
            EXPECT_EQ(run_kind_text(runs[i].flags), "data");
        }
    }
}

class SettingsDir : public testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/shardlens-settings-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir + "'").c_str()); }
    static std::string read(const std::string& path)
    {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string dir;
};

TEST_F(SettingsDir, RoundTripAndDefaults)
{
    EXPECT_EQ(WindowSettings::load(dir + "/config").width, 0) << "nothing saved: defaults";
    WindowSettings saved;
    saved.width = 900;
    saved.height = 640;
    saved.split = 210;
    ASSERT_TRUE(saved.save(dir + "/config"));
    const WindowSettings loaded = WindowSettings::load(dir + "/config");
    EXPECT_EQ(loaded.width, 900);
    EXPECT_EQ(loaded.height, 640);
    EXPECT_EQ(loaded.split, 210);
    struct stat st;
    ASSERT_EQ(stat((dir + "/config/shardlens").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Values out of reason are not taken.
    std::ofstream(WindowSettings::file_in(dir + "/config")) << "[window]\nwidth=5\nheight=99999\nsplit=x\n";
    const WindowSettings odd = WindowSettings::load(dir + "/config");
    EXPECT_EQ(odd.width, 0);
    EXPECT_EQ(odd.split, -1);
}

// A settings file larger than the window could have written is not its
// own: it is left unread (the defaults hold) whatever it holds, while the
// same keys in a file below the limit are taken.
TEST_F(SettingsDir, AFileOverTheLimitIsNotRead)
{
    WindowSettings saved;
    ASSERT_TRUE(saved.save(dir + "/config")); // makes the directory
    const std::string path = WindowSettings::file_in(dir + "/config");
    const std::string keys = "[window]\nwidth=900\nheight=640\n";
    std::ofstream(path) << keys << std::string(60 * 1024, '\n');
    EXPECT_EQ(WindowSettings::load(dir + "/config").width, 900);
    std::ofstream(path) << keys << std::string(70 * 1024, '\n');
    EXPECT_EQ(WindowSettings::load(dir + "/config").width, 0);
    ASSERT_EQ(truncate(path.c_str(), off_t(1) << 30), 0); // sparse: 1 GiB on no disk space
    EXPECT_EQ(WindowSettings::load(dir + "/config").width, 0);
}

// A link planted under the file's name is replaced, not written through;
// a link in place of the program's directory stops the save.
TEST_F(SettingsDir, PlantedLinksAreNotFollowed)
{
    const std::string victim = dir + "/victim";
    std::ofstream(victim) << "keep";
    ASSERT_EQ(mkdir((dir + "/config").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/config/shardlens").c_str(), 0700), 0);
    ASSERT_EQ(symlink(victim.c_str(), WindowSettings::file_in(dir + "/config").c_str()), 0);
    WindowSettings settings;
    settings.width = 800;
    settings.height = 600;
    EXPECT_TRUE(settings.save(dir + "/config"));
    EXPECT_EQ(read(victim), "keep");
    struct stat st;
    ASSERT_EQ(lstat(WindowSettings::file_in(dir + "/config").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(WindowSettings::load(dir + "/config").width, 800);

    const std::string elsewhere = dir + "/elsewhere";
    ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/other").c_str(), 0700), 0);
    ASSERT_EQ(symlink(elsewhere.c_str(), (dir + "/other/shardlens").c_str()), 0);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(settings.save(dir + "/other"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot save"), std::string::npos);
    EXPECT_NE(access((elsewhere + "/window.ini").c_str(), F_OK), 0);
    // A planted link is not read either.
    ASSERT_EQ(symlink(WindowSettings::file_in(dir + "/config").c_str(), (elsewhere + "/window.ini").c_str()), 0);
    EXPECT_EQ(WindowSettings::load(dir + "/other").width, 0);
}

} // namespace

// On a real tree where one large fragmented file and many small whole ones
// make count and bytes disagree: the summary's figures against sums taken
// from filefrag and the files' sizes, rated by the same model.
TEST(ScanSummary, ByteShareOfATreeAgreesWithFilefrag)
{
    SKIP_WITHOUT_LOOP();
    testsupport::LoopFs fs("ext4", 64);
    ASSERT_TRUE(fs.ok()) << fs.error();
    std::string error;
    ASSERT_TRUE(testsupport::write_interleaved({fs.path("big"), fs.path("big too")}, 8 << 20, &error)) << error;
    ASSERT_EQ(mkdir(fs.path("small").c_str(), 0755), 0);
    for (int i = 0; i < 60; ++i)
        ASSERT_TRUE(testsupport::write_contiguous(fs.path("small/" + std::to_string(i)), 4096 * (1 + i % 3), &error))
            << error;
    sync();
    Clusters engine;
    testing::internal::CaptureStdout();
    engine.collect_fragments(fs.mountpoint());
    testing::internal::GetCapturedStdout();
    const ScanSummary summary = ScanSummary::of(engine);

    uint64_t files = 0, fragmented = 0, bytes = 0, fragmented_bytes = 0, blocks = 0, fragmented_blocks = 0;
    uint64_t runs = 0, pieces = 0;
    for (const Clusters::f_info& record : engine.files) {
        SCOPED_TRACE(record.name);
        const std::vector<testsupport::Run> truth =
            testsupport::merge_touching(testsupport::filefrag_runs(record.name, 4096, &error));
        ASSERT_EQ(error, "");
        runs += truth.size();
        pieces += truth.empty() ? 0 : 1;
        struct stat st;
        ASSERT_EQ(lstat(record.name.c_str(), &st), 0);
        if (S_ISDIR(st.st_mode))
            continue;
        Clusters::f_info independent;
        uint64_t length = 0;
        for (const testsupport::Run& run : truth) {
            independent.extents.push_back({run.physical, run.length});
            length += run.length;
        }
        const bool is_fragmented = engine.get_file_severity(&independent, 512, 16, 20, 9765.625) >= 2.0;
        ++files;
        bytes += uint64_t(st.st_size);
        blocks += length;
        if (is_fragmented) {
            ++fragmented;
            fragmented_bytes += uint64_t(st.st_size);
            fragmented_blocks += length;
        }
    }
    EXPECT_EQ(summary.regular_files, files);
    EXPECT_EQ(summary.fragmented_files, fragmented);
    EXPECT_EQ(fragmented, 2u) << "the two large files, and only they, are fragmented";
    EXPECT_EQ(summary.total_bytes, bytes);
    EXPECT_EQ(summary.fragmented_bytes, fragmented_bytes);
    EXPECT_EQ(summary.total_blocks, blocks);
    EXPECT_EQ(summary.fragmented_blocks, fragmented_blocks);
    EXPECT_EQ(summary.runs_found, runs);
    EXPECT_EQ(summary.runs_fewest, pieces);
    // Few files by count, most of the data by bytes.
    EXPECT_LT(summary.fragmented_share(), 5.0);
    EXPECT_GT(summary.fragmented_bytes_share(), 80.0);
}

// The figures of past scans: kept per root, the file private to the user,
// the oldest root dropped first, and a damaged file ignored and replaced.
TEST_F(SettingsDir, ScanHistoryKeepsTheLatestScanOfEachRoot)
{
    const std::string state = dir + "/state";
    EXPECT_FALSE(scan_history::previous(state, "/data")) << "nothing kept yet";
    ScanRecord first;
    first.time = 1700000000;
    first.fragmented_files = 4;
    first.fragmented_bytes = 8192;
    ASSERT_TRUE(scan_history::remember(state, "/data", first));
    ScanRecord second = first;
    second.time += 60;
    second.files = 9;
    ASSERT_TRUE(scan_history::remember(state, "/data", second));
    // Bytes that are not UTF-8, and a line break, in a root's name.
    const std::string odd_root = std::string("/mnt/\xff\xfe name\n[x]=y");
    ASSERT_TRUE(scan_history::remember(state, odd_root, first));

    const std::optional<ScanRecord> kept = scan_history::previous(state, "/data");
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->time, second.time);
    EXPECT_EQ(kept->files, 9u);
    EXPECT_EQ(kept->fragmented_bytes, 8192u);
    ASSERT_TRUE(scan_history::previous(state, odd_root));
    EXPECT_EQ(scan_history::previous(state, odd_root)->time, first.time);

    struct stat st;
    ASSERT_EQ(stat((state + "/shardlens").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(lstat(scan_history::file_in(state).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Twenty roots more: the two kept first are the ones dropped.
    for (size_t i = 0; i < scan_history::kMostRoots; ++i)
        ASSERT_TRUE(scan_history::remember(state, "/root" + std::to_string(i), first));
    EXPECT_FALSE(scan_history::previous(state, "/data"));
    EXPECT_FALSE(scan_history::previous(state, odd_root));
    EXPECT_TRUE(scan_history::previous(state, "/root0"));
    EXPECT_TRUE(scan_history::previous(state, "/root19"));
}

TEST_F(SettingsDir, ADamagedScanHistoryIsIgnoredAndReplaced)
{
    const std::string state = dir + "/state";
    ScanRecord record;
    record.time = 1700000000;
    ASSERT_TRUE(scan_history::remember(state, "/data", record)); // makes the directory
    const std::string path = scan_history::file_in(state);
    const std::string whole = read(path);
    const std::vector<std::string> damaged = {
        whole.substr(0, whole.size() / 2),                  // cut short mid-entry
        "\x7f" "ELF\x02\x01\x01" + std::string(64, '\0'),  // not text at all
        "[scan 1]\nroot=/data\ntime=soon\n",                // a figure that is no number
        std::string(2 * 1024 * 1024, '['),                  // too large to be the viewer's
    };
    for (const std::string& text : damaged) {
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        EXPECT_FALSE(scan_history::previous(state, "/data")) << text.substr(0, 40);
        ASSERT_TRUE(scan_history::remember(state, "/other", record));
        EXPECT_TRUE(scan_history::previous(state, "/other"));
        EXPECT_FALSE(scan_history::previous(state, "/data"));
    }
}

TEST(ScanHistoryText, SaysTheChangeOrThatThereWasNone)
{
    ScanRecord before;
    before.time = 1700000000;
    before.fragmented_files = 5;
    before.fragmented_bytes = 3 * 1024 * 1024;
    ScanRecord now = before;
    const std::string date = Glib::DateTime::create_now_local(gint64(before.time)).format("%Y-%m-%d %H:%M");
    EXPECT_EQ(scan_history::change_text(before, now), "Since the previous scan on " + date + ": no change");
    now.fragmented_files = 3;
    now.fragmented_bytes = 1024 * 1024;
    EXPECT_EQ(scan_history::change_text(before, now), "Since the previous scan on " + date + ": -2 fragmented files, -" +
                                                          util::format_filesize(2 * 1024 * 1024) +
                                                          " in fragmented files");
    EXPECT_EQ(scan_history::change_text(now, before), "Since the previous scan on " + date + ": +2 fragmented files, +" +
                                                          util::format_filesize(2 * 1024 * 1024) +
                                                          " in fragmented files");
}
