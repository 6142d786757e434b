// SPDX-License-Identifier: GPL-2.0-or-later
// The file system's own map beneath the files: how a run of blocks is
// classed, and a real window over a loop-mounted ext4 image whose every box
// shows file data, metadata where dumpe2fs and debugfs put it, space in use
// that no file accounts for, or free space where the bitmaps say so.
#include "list/filelist-widget.h"
#include "map/fragmap-widget.h"
#include "map/map-list-link.h"
#include "scan/scan-summary.h"
#include "loopfs.h"
#include "map_test_support.h"
#include "map/space-layer.h"

#include "view/clusters.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <set>
#include <sstream>

using maptest::pixel_of;

namespace {

constexpr uint64_t kBlock = 4096;

const double* const kMetadata = maptest::Colors::metadata;
const double* const kUnlisted = maptest::Colors::unlisted;

using Kind = SpaceMap::Kind;
using Sort = SpaceMap::Metadata;

} // namespace

// A run of blocks is metadata if any of it is, else in use if any of it is
// not free, else free; past the map's end, or with no map, it is free.
TEST(SpaceLayerClassify, MetadataThenUsedThenFree)
{
    SpaceMap map;
    map.assign({{0, 4 * kBlock, Kind::metadata, Sort::superblock, 0},
                {4 * kBlock, 4 * kBlock, Kind::used, Sort::none, 0},
                {8 * kBlock, 8 * kBlock, Kind::free, Sort::none, 0},
                {16 * kBlock, 2 * kBlock, Kind::inode, Sort::none, 5},
                {18 * kBlock, 2 * kBlock, Kind::metadata, Sort::inode_table, 0},
                {20 * kBlock, 4 * kBlock, Kind::unallocated, Sort::none, 0}},
               SpaceMap::Filesystem::ext4, kBlock);
    SpaceLayer layer;
    EXPECT_EQ(layer.classify(0, 10, kBlock), SpaceLayer::kFree);
    EXPECT_FALSE(layer.active());
    layer.attach(&map);
    EXPECT_TRUE(layer.active());
    struct Case {
        uint64_t first, count;
        SpaceLayer::Cell cell;
    };
    const Case cases[] = {
        {0, 1, SpaceLayer::kMetadata}, {3, 2, SpaceLayer::kMetadata}, {4, 4, SpaceLayer::kUsed},
        {6, 4, SpaceLayer::kUsed},     {8, 8, SpaceLayer::kFree},     {15, 2, SpaceLayer::kUsed},
        {9, 10, SpaceLayer::kMetadata}, {20, 5, SpaceLayer::kFree},   {1000, 1, SpaceLayer::kFree},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.first) + "+" + std::to_string(c.count));
        EXPECT_EQ(layer.classify(c.first, c.count, kBlock), c.cell);
    }
    using Named = std::vector<std::pair<Sort, uint64_t>>;
    EXPECT_EQ(layer.metadata_in(2, 17, kBlock), (Named{{Sort::superblock, 2 * kBlock}, {Sort::inode_table, kBlock}}));
    EXPECT_TRUE(layer.metadata_in(4, 12, kBlock).empty());
    EXPECT_EQ(layer.describe(2, 17, kBlock), "File system metadata: superblock, inode table");
    EXPECT_EQ(layer.describe(6, 4, kBlock), "In use, by no scanned file");
    EXPECT_EQ(layer.describe(8, 8, kBlock), "Free");
    EXPECT_EQ(layer.describe(20, 4, kBlock), "Free"); // in no chunk yet, as free
}

// On btrfs the map comes from its trees: the status line has no note about
// a missing map, chunks of tree blocks are named, unallocated space is free.
TEST(SpaceLayerBtrfs, MapFromItsTrees)
{
    SKIP_WITHOUT_FS("btrfs");
    testsupport::LoopFs fs("btrfs", 512);
    ASSERT_TRUE(fs.ok()) << fs.error();
    std::string error;
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("file"), 8 << 20, &error)) << error;
    sync();
    Clusters engine;
    engine.quiet_open_errors = true;
    engine.collect_fragments(fs.mountpoint());
    ASSERT_TRUE(engine.read_space_map(fs.mountpoint()));
    EXPECT_EQ(ScanSummary::of(engine).map_source_note(), "");
    SpaceLayer layer(&engine.space_map);
    bool named = false, unallocated = false;
    for (const SpaceMap::Interval& i : engine.space_map.intervals()) {
        const uint64_t first = i.start / kBlock, count = i.length / kBlock;
        if (i.sort == Sort::metadata_chunks) {
            named = true;
            EXPECT_EQ(layer.describe(first, count, kBlock), "File system metadata: metadata chunks");
        }
        if (i.kind == Kind::unallocated) {
            unallocated = true;
            EXPECT_EQ(layer.classify(first, count, kBlock), SpaceLayer::kFree);
        }
    }
    EXPECT_TRUE(named && unallocated);
}

// The scan summary carries the free-space figures where the engine holds
// a space map, before the unread entries; without one it has none of them.
TEST(SpaceLayerSummary, FreeSpaceFiguresWhereThereIsAMap)
{
    Clusters engine;
    auto titles = [](const ScanSummary& s) {
        std::vector<std::string> out;
        for (const auto& field : s.fields()) out.push_back(field.first);
        return out;
    };
    const std::vector<std::string> plain = titles(ScanSummary::of(engine));
    EXPECT_EQ(plain.back(), "Could not be read");
    const uint64_t mib = 1 << 20;
    engine.space_map.assign({{0, mib, Kind::metadata, Sort::superblock, 0},
                             {mib, 2 * mib, Kind::free, Sort::none, 0},
                             {3 * mib, kBlock, Kind::used, Sort::none, 0},
                             {3 * mib + kBlock, 20 * mib, Kind::free, Sort::none, 0}},
                            SpaceMap::Filesystem::ext4, kBlock);
    const ScanSummary summary = ScanSummary::of(engine);
    std::vector<std::string> with_map = titles(summary);
    ASSERT_EQ(with_map.size(), plain.size() + 5);
    EXPECT_EQ(with_map.back(), "Could not be read");
    EXPECT_EQ(std::vector<std::string>(with_map.begin(), with_map.begin() + long(plain.size()) - 1),
              std::vector<std::string>(plain.begin(), plain.end() - 1));
    const std::vector<std::pair<std::string, std::string>> space = summary.free_space_fields();
    ASSERT_EQ(space.size(), 5u);
    EXPECT_EQ(space[0].first, "Free space");
    EXPECT_NE(space[0].second.find("in 2 extents"), std::string::npos) << space[0].second;
    EXPECT_EQ(space[1].first, "Largest free extent");
    EXPECT_EQ(space[2].second, "100.0% of the free space");
    EXPECT_EQ(space[3].second, "90.9% of the free space"); // 20 of 22 MiB
    EXPECT_EQ(space[4].second, "0.0% of the free space");
}

namespace {

// Blocks that dumpe2fs names as metadata on `image` and the free ones.
void dumpe2fs_blocks(const std::string& image, std::set<uint64_t>* metadata, std::set<uint64_t>* inode_tables,
                     std::set<uint64_t>* free)
{
    std::string out, err;
    ASSERT_EQ(testsupport::run_process("dumpe2fs " + testsupport::shell_quote(image), &out, &err), 0) << err;
    static const std::regex field(
        R"((superblock at|Group descriptors at|Reserved GDT blocks at|Block bitmap at|Inode bitmap at|Inode table at|^  Free blocks:) ([0-9, -]*))");
    static const std::regex item(R"(([0-9]+)(-([0-9]+))?)");
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        for (std::sregex_iterator f(line.begin(), line.end(), field), end; f != end; ++f) {
            const std::string what = (*f)[1], list = (*f)[2];
            std::set<uint64_t>* into = what == "  Free blocks:" ? free : metadata;
            for (std::sregex_iterator i(list.begin(), list.end(), item); i != end; ++i) {
                const uint64_t first = std::stoull((*i)[1]);
                const uint64_t last = (*i)[3].matched ? std::stoull((*i)[3]) : first;
                for (uint64_t b = first; b <= last; ++b) {
                    into->insert(b);
                    if (what == "Inode table at") inode_tables->insert(b);
                }
            }
        }
    }
}

// The journal's blocks as debugfs lists those of inode 8.
std::set<uint64_t> journal_blocks(const std::string& image)
{
    std::string out, err;
    EXPECT_EQ(testsupport::run_process("debugfs -R 'stat <8>' " + testsupport::shell_quote(image), &out, &err), 0);
    std::set<uint64_t> blocks;
    static const std::regex token(R"(\([^)]*\):([0-9]+)(-([0-9]+))?)");
    for (std::sregex_iterator it(out.begin(), out.end(), token), end; it != end; ++it) {
        const uint64_t first = std::stoull((*it)[1]);
        const uint64_t last = (*it)[3].matched ? std::stoull((*it)[3]) : first;
        for (uint64_t b = first; b <= last; ++b) blocks.insert(b);
    }
    return blocks;
}

class SpaceLayerWindow : public testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_LOOP();
        // Two block groups without flex_bg: an inode table in each.
        fs = std::make_unique<testsupport::LoopFs>("ext4", 256, "-O ^flex_bg");
        ASSERT_TRUE(fs->ok()) << fs->error();
        std::string error;
        ASSERT_TRUE(testsupport::write_contiguous(fs->path("contiguous"), 40 << 20, &error)) << error;
        ASSERT_TRUE(testsupport::write_interleaved({fs->path("a"), fs->path("b")}, 1 << 20, &error)) << error;
        ASSERT_TRUE(fs->remount()) << fs->error(); // settle preallocations
        engine.quiet_open_errors = true;
        engine.collect_fragments(fs->mountpoint());
        ASSERT_TRUE(engine.read_space_map(fs->mountpoint()));
        engine.create_coarse_map(2000);
        {
            Clusters::ClustersLock hold(engine);
            engine.set_desired_cluster_size(kClusterSize);
        }
        layer.attach(&engine.space_map);
        dumpe2fs_blocks(fs->device(), &metadata, &inode_tables, &free);
        for (uint64_t b : journal_blocks(fs->device())) metadata.insert(b);
        ASSERT_FALSE(inode_tables.empty());
        ASSERT_GT(*inode_tables.rbegin(), 32768u) << "the second group's inode table is missing";
    }

    // The colour cluster `k` should have: file data first, then metadata,
    // then free only where every block is free, else in use.
    const double* expected_color(uint64_t k) const
    {
        // Any fragmented file makes the box red.
        const double* file_color = nullptr;
        for (const Clusters::f_info& file : engine.files)
            for (const Clusters::tuple& run : file.extents)
                if (run.start / kClusterSize <= k && k <= (run.start + run.length - 1) / kClusterSize &&
                    file_color != maptest::Colors::frag)
                    file_color = file.fragmented ? maptest::Colors::frag : maptest::Colors::nfrag;
        if (file_color) return file_color;
        bool all_free = true;
        for (uint64_t b = k * kClusterSize; b < (k + 1) * kClusterSize && b < engine.device_blocks; ++b) {
            if (metadata.count(b)) return kMetadata;
            all_free = all_free && free.count(b);
        }
        return all_free ? maptest::Colors::free_ : kUnlisted;
    }

    static constexpr uint64_t kClusterSize = 64;
    std::unique_ptr<testsupport::LoopFs> fs;
    Clusters engine;
    SpaceLayer layer;
    std::set<uint64_t> metadata, inode_tables, free;
};

} // namespace

// Every box of the map has the colour the independent readers give its
// cluster; the inode tables of both groups are drawn as metadata; pressing
// an inode-table box lists "inode table" as metadata and keeps its colour.
TEST_F(SpaceLayerWindow, BoxesShowWhatTheFileSystemSays)
{
    Fragmap map;
    FilelistView list;
    Gtk::Statusbar bar;
    map.attach_clusters(engine);
    link_map_and_list(map, list);
    map.attach_statusbar(&bar, bar.get_context_id("map"));
    map.attach_space_layer(&layer);
    map.set_size_request(400, 150);
    Gtk::Box box{Gtk::ORIENTATION_VERTICAL};
    Gtk::ScrolledWindow scroller;
    scroller.add(list);
    scroller.set_size_request(-1, 120);
    box.pack_start(map, false, false);
    box.pack_start(scroller, true, true);
    box.pack_start(bar, false, false);
    Gtk::Window window;
    window.add(box);
    window.move(0, 0);
    window.show_all();
    ASSERT_TRUE(maptest::run_until([&] { return map.drawarea.get_mapped() && !engine.cluster_cache.empty(); }));
    ASSERT_LE(map.total_rows, map.grid_rows) << "the whole device should fit on the screen";

    auto grab = [&](std::vector<uint32_t>* pixels) {
        const int width = map.drawarea.get_allocated_width(), height = map.drawarea.get_allocated_height();
        Glib::RefPtr<Gdk::Pixbuf> shot = Gdk::Pixbuf::create(map.drawarea.get_window(), 0, 0, width, height);
        pixels->assign(size_t(width) * height, 0);
        for (int y = 0; y < height; ++y) {
            const guint8* p = shot->get_pixels() + y * shot->get_rowstride();
            for (int x = 0; x < width; ++x, p += shot->get_n_channels())
                (*pixels)[size_t(y) * width + x] = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        }
        return width;
    };
    // Boxes whose colour is not the expected one, given `shade` and the
    // highlighted cluster drawn in full colour.
    auto mismatches = [&](int shade, long long highlighted) {
        std::vector<uint32_t> pixels;
        const int width = grab(&pixels);
        std::string report;
        int wrong = 0;
        for (uint64_t k = 0; k < engine.cluster_count; ++k) {
            const double* color = expected_color(k);
            const bool full = color == maptest::Colors::free_ || (long long)k == highlighted;
            const uint32_t want = pixel_of(color + (full ? 0 : shade));
            const int x = 7 * int(k % uint64_t(map.grid_columns)) + 3, y = 7 * int(k / uint64_t(map.grid_columns)) + 3;
            const uint32_t got = pixels[size_t(y) * width + x];
            if (got != want && ++wrong <= 5)
                report += " cluster " + std::to_string(k) + " is " + maptest::hex(got) + ", not " + maptest::hex(want) + ";";
        }
        return wrong ? std::to_string(wrong) + " boxes wrong:" + report : std::string();
    };
    std::string mismatch;
    maptest::run_until([&] {
        maptest::settle();
        mismatch = mismatches(0, -1);
        return mismatch.empty();
    });
    EXPECT_EQ(mismatch, "");
    // Clusters wholly inside an inode table, in both groups.
    std::set<uint64_t> table_clusters;
    for (uint64_t b : inode_tables)
        if (b % kClusterSize == 0 && inode_tables.count(b + kClusterSize - 1)) table_clusters.insert(b / kClusterSize);
    ASSERT_FALSE(table_clusters.empty());
    ASSERT_GE(*table_clusters.rbegin() * kClusterSize, 32768u);
    for (uint64_t k : table_clusters) EXPECT_EQ(expected_color(k), kMetadata) << "cluster " << k;
    const char* artifacts = getenv("MAP_ARTIFACT_DIR");
    const std::string dir = artifacts ? artifacts : MAP_ARTIFACT_DIR;
    mkdir(dir.c_str(), 0755);
    Gdk::Pixbuf::create(window.get_window(), 0, 0, window.get_width(), window.get_height())
        ->save(dir + "/space-layer.png", "png");

    // The second group's inode table: its tooltip names it; over file data
    // there is none.
    const uint64_t target = *table_clusters.rbegin();
    const double target_x = 7.0 * double(target % uint64_t(map.grid_columns)) + 3;
    const double target_y = 7.0 * double(target / uint64_t(map.grid_columns)) + 3;
    const std::string tip = map.tooltip_at(target_x, target_y);
    const std::string named = "\nFile system metadata: inode table";
    EXPECT_EQ(tip.substr(tip.size() - std::min(tip.size(), named.size())), named) << tip;
    for (uint64_t k = 0; k < engine.cluster_count; ++k)
        if (!engine.cluster_cache[int32_t(k)].free) {
            EXPECT_EQ(map.tooltip_at(7.0 * double(k % uint64_t(map.grid_columns)) + 3,
                                     7.0 * double(k / uint64_t(map.grid_columns)) + 3)
                          .find("File system metadata"),
                      std::string::npos);
            break;
        }
    // Press it.
    ASSERT_TRUE(map.highlight_cluster_at(target_x, target_y));
    map.queue_draw();
    std::vector<std::string> rows;
    for (const Gtk::TreeRow& row : list.store->children()) {
        EXPECT_EQ(row[list.columns.file_index], -1);
        EXPECT_EQ(row[list.columns.filetype], FilelistView::kMetadataType);
        rows.push_back(Glib::ustring(row[list.columns.name]));
    }
    EXPECT_EQ(rows, std::vector<std::string>{"inode table"});
    maptest::run_until([&] {
        maptest::settle();
        mismatch = mismatches(3, (long long)target);
        return mismatch.empty();
    });
    EXPECT_EQ(mismatch, "");
    Gdk::Pixbuf::create(window.get_window(), 0, 0, window.get_width(), window.get_height())
        ->save(dir + "/space-layer-pressed.png", "png");
}
