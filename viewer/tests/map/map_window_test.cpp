// SPDX-License-Identifier: GPL-2.0-or-later
// The map in a real window on a virtual display, showing a real scan of a
// loop-mounted ext4 image: wheel, Control+wheel and button presses come from
// xdotool, and what the screen shows is compared with a layout of the files
// that filefrag reads independently.
#include "list/filelist-widget.h"
#include "map/fragmap-widget.h"
#include "map/map-list-link.h"
#include "loopfs.h"
#include "map_test_support.h"

#include "view/clusters.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <memory>
#include <set>

using maptest::Colors;
using maptest::pixel_of;

namespace {

enum class State { Free, Frag, NFrag };

// One entry per file of the engine's list. Only the runs are independent of the engine, while the
// fragmented flag is the engine's own verdict. Run positions and lengths count 4096-byte blocks,
// the unit SetUp() asks filefrag_runs() for.
struct FileLayout {
    int index;      // in the engine's file list
    bool fragmented;
    std::vector<testsupport::Run> runs; // physical, from filefrag
};

// The main window's arrangement in small: map, list, status bar.
class MapScreen {
public:
    // The engine is held by the fixture, which outlives a MapScreen that is local to a test body.
    MapScreen(Clusters& engine)
    {
        map.attach_clusters(engine);
        map.attach_statusbar(&bar, bar.get_context_id("map"));
        link_map_and_list(map, list);
        // Small enough that the map has to scroll: 64 MiB in clusters of 8 blocks of 4 KiB is
        // about 2048 boxes. At 7 pixels a box, 400 pixels hold about 57 columns, so some 36 rows
        // are needed where 150 pixels show 21.
        map.set_size_request(400, 150);
        scroller.add(list);
        scroller.set_size_request(-1, 120);
        box.pack_start(map, false, false);
        box.pack_start(scroller, true, true);
        box.pack_start(bar, false, false);
        window.add(box);
        window.move(0, 0);
        window.show_all();
    }

    // Pointer position on the screen of pixel (x, y) of the map's drawing area.
    std::pair<int, int> screen_position(int x, int y)
    {
        int origin_x = 0, origin_y = 0;
        // Asked anew on each call, so the tests don't depend on where the window ended up. The
        // drawing area must already have its window, hence not before show_all().
        map.drawarea.get_window()->get_origin(origin_x, origin_y);
        return {origin_x + x, origin_y + y};
    }

    // Runs xdotool with the pointer at pixel (x, y) of the map first.
    bool xdotool_at(int x, int y, const std::string& actions)
    {
        const auto [sx, sy] = screen_position(x, y);
        // The move and the actions go into one xdotool run, in this order, so that a click or
        // wheel step lands on the pixel asked for.
        const std::string command = "xdotool mousemove " + std::to_string(sx) + " " +
                                    std::to_string(sy) + " " + actions;
        std::string output;
        const int status = testsupport::run_command(command, &output);
        // EXPECT and not ASSERT, because ASSERT can't be used in a function that returns a value.
        // Callers stop on the returned bool.
        EXPECT_EQ(status, 0) << command << ": " << output;
        return status == 0;
    }

    // Reads back what the drawing area really shows, as 0xRRGGBB values row by row: pixel (x, y)
    // is at y * width + x. Width and height are set for the caller, who needs them for that index.
    std::vector<uint32_t> grab(int& width, int& height)
    {
        width = map.drawarea.get_allocated_width();
        height = map.drawarea.get_allocated_height();
        Glib::RefPtr<Gdk::Pixbuf> shot = Gdk::Pixbuf::create(map.drawarea.get_window(), 0, 0, width, height);
        std::vector<uint32_t> pixels(width * height);
        const guint8* data = shot->get_pixels();
        for (int y = 0; y < height; ++y) {
            // Rows are found through the rowstride, since they may be padded, and pixels are
            // stepped by the channel count, since there may be an alpha byte.
            const guint8* p = data + y * shot->get_rowstride();
            for (int x = 0; x < width; ++x, p += shot->get_n_channels())
                pixels[y * width + x] = uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
        }
        return pixels;
    }

    // Keeps the whole window as a PNG for a person to look at; no check depends on it.
    void save_screenshot(const std::string& name)
    {
        const std::string dir = MAP_ARTIFACT_DIR;
        // The result is ignored because the directory may be there from an earlier run. Only the
        // last path component gets created.
        mkdir(dir.c_str(), 0755);
        Glib::RefPtr<Gdk::Window> toplevel = window.get_window();
        Glib::RefPtr<Gdk::Pixbuf> shot =
            Gdk::Pixbuf::create(toplevel, 0, 0, toplevel->get_width(), toplevel->get_height());
        const std::string path = dir + "/" + name + ".png";
        shot->save(path, "png");
        printf("screenshot: %s\n", path.c_str());
        fflush(stdout);
    }

    // Members are destroyed in reverse order, so the window, declared last, goes before the
    // widgets packed into it.
    Fragmap map;
    FilelistView list;
    Gtk::ScrolledWindow scroller;
    Gtk::Box box{Gtk::ORIENTATION_VERTICAL};
    Gtk::Statusbar bar;
    Gtk::Window window;
};

// Scans a fresh ext4 image with one contiguous file and three interleaved ones, then records where
// filefrag puts each scanned file. The helpers turn those runs into the colours the screen should
// have.
class MapWindowTest : public testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_LOOP();
        fs = std::make_unique<testsupport::LoopFs>("ext4", 64, "-b 4096");
        // A fatal failure in SetUp() also keeps the test body from running, so the body can rely
        // on everything asserted here.
        ASSERT_TRUE(fs->ok()) << fs->error();
        std::string error;
        ASSERT_TRUE(testsupport::write_contiguous(fs->path("contiguous"), 4 << 20, &error)) << error;
        ASSERT_TRUE(testsupport::write_interleaved({fs->path("a"), fs->path("b"), fs->path("c")}, 1 << 20, &error))
            << error;

        engine.quiet_open_errors = true;
        engine.collect_fragments(fs->mountpoint());
        engine.create_coarse_map(2000);
        // The filefrag runs are read in 4096-byte blocks; they compare with the engine's clusters
        // only if it counts in the same unit.
        ASSERT_EQ(engine.block_size, 4096);
        {
            Clusters::ClustersLock hold(engine);
            engine.set_desired_cluster_size(8);
        }
        // Rounded up, so a partly filled last cluster counts: 16384 blocks give 2048 clusters,
        // 16385 give 2049.
        ASSERT_EQ(engine.cluster_count, (engine.device_blocks - 1) / 8 + 1);

        // Layouts are pushed in engine order, so layouts[i] describes engine.files[i] and an
        // engine index can be used for both.
        for (size_t i = 0; i < engine.files.size(); ++i) {
            FileLayout layout{int(i), engine.files[i].fragmented != 0, {}};
            layout.runs = testsupport::filefrag_runs(engine.files[i].name, 4096, &error);
            ASSERT_TRUE(error.empty()) << engine.files[i].name << ": " << error;
            if (engine.files[i].name == fs->path("a"))
                interleaved = int(i);
            layouts.push_back(layout);
        }
        // Still -1 if the scan did not list the file, and the next line uses it as an index.
        ASSERT_GE(interleaved, 0);
        ASSERT_TRUE(layouts[interleaved].fragmented) << "the interleaved fixture came out unfragmented";
    }

    // Cluster states as the files' physical runs give them.
    std::map<unsigned long long, State> states(unsigned long long cluster_size) const
    {
        // Clusters that no run touches get no entry, which screen_mismatch() takes as free. Both
        // ends of a run count: blocks 13 to 18 with 8 blocks per cluster touch clusters 1 and 2.
        std::map<unsigned long long, State> result;
        for (const FileLayout& file : layouts)
            for (const testsupport::Run& run : file.runs)
                for (unsigned long long k = run.physical / cluster_size;
                     k <= (run.physical + run.length - 1) / cluster_size; ++k) {
                    // emplace() leaves an existing entry alone, so a cluster once marked Frag
                    // stays so whatever the order of the files.
                    State& state = result.emplace(k, State::NFrag).first->second;
                    if (file.fragmented)
                        state = State::Frag;
                }
        return result;
    }

    // A set, so a file with several runs in one cluster still counts once there, and iteration
    // goes from the lowest cluster up.
    std::set<unsigned long long> clusters_of(int file, unsigned long long cluster_size) const
    {
        std::set<unsigned long long> result;
        for (const testsupport::Run& run : layouts[file].runs)
            for (unsigned long long k = run.physical / cluster_size; k <= (run.physical + run.length - 1) / cluster_size; ++k)
                result.insert(k);
        return result;
    }

    // The colour each visible box should have, with `overlay` in full colour.
    std::string screen_mismatch(MapScreen& screen, bool dimmed, const std::map<unsigned long long, const double*>& overlay)
    {
        const Fragmap& map = screen.map;
        // Read on each call, because zooming changes it during the test.
        const unsigned long long cs = engine.get_actual_cluster_size();
        const std::map<unsigned long long, State> expected = states(cs);
        // Offset into the colour arrays: 3 steps past the normal colour's components to the dimmed
        // ones. Free boxes are compared without it, as they keep their colour.
        const int shade = dimmed ? 3 : 0;
        const int first_row = Fragmap::first_row_at(map.top_block, cs, map.grid_columns);
        int width = 0, height = 0;
        const std::vector<uint32_t> pixels = screen.grab(width, height);
        std::string report;
        int wrong = 0;
        // Only rows whose gap line is inside the picture are checked; a height of 150 gives rows 0
        // to 20.
        for (int r = 0; 7 * r + 6 < height; ++r) {
            for (int c = 0; c < map.grid_columns; ++c) {
                const unsigned long long k = (unsigned long long)(first_row + r) * map.grid_columns + c;
                // Places after the last cluster should show plain background.
                const double* color = Colors::back + shade;
                if (k < engine.cluster_count) {
                    auto state = expected.find(k);
                    color = state == expected.end() ? Colors::free_
                            : state->second == State::Frag ? Colors::frag + shade
                                                            : Colors::nfrag + shade;
                    if (overlay.count(k))
                        color = overlay.at(k);
                }
                // Boxes repeat every 7 pixels. Offset 3 samples the inside of a box and offset 6
                // the gap after it: row 2, column 1 is sampled at (10, 17) and (13, 20).
                const uint32_t box = pixels[(7 * r + 3) * width + 7 * c + 3];
                const uint32_t gap = pixels[(7 * r + 6) * width + 7 * c + 6];
                if (box != pixel_of(color) || gap != pixel_of(Colors::back + shade)) {
                    // All wrong boxes are counted, but only the first five are spelled out.
                    if (++wrong <= 5)
                        report += " cluster " + std::to_string(k) + ": box " + maptest::hex(box) + " (expected " +
                                  maptest::hex(pixel_of(color)) + "), gap " + maptest::hex(gap) + ";";
                }
            }
        }
        return wrong ? std::to_string(wrong) + " boxes wrong:" + report : "";
    }

    // Waits until the screen shows what is expected; the mismatch, if any.
    std::string wait_for_screen(MapScreen& screen, bool dimmed,
                                const std::map<unsigned long long, const double*>& overlay = {})
    {
        std::string mismatch;
        // The result of run_until() isn't needed, since the last mismatch tells whether the screen
        // came right.
        maptest::run_until([&] {
            maptest::settle();
            mismatch = screen_mismatch(screen, dimmed, overlay);
            return mismatch.empty();
        });
        return mismatch;
    }

    // Declared before the engine and so destroyed after it.
    std::unique_ptr<testsupport::LoopFs> fs;
    Clusters engine;
    std::vector<FileLayout> layouts;
    int interleaved = -1;
};

} // namespace

TEST_F(MapWindowTest, ScanScrollZoomHighlightAndSelect)
{
    MapScreen screen(engine);
    Fragmap& map = screen.map;
    ASSERT_TRUE(maptest::run_until([&] { return map.drawarea.get_mapped() && !engine.cluster_cache.empty(); }));
    ASSERT_TRUE(map.scrollbar.get_visible());
    // Rows must be left below the screen, or the wheel step could not move the map.
    ASSERT_GT(map.total_rows, map.grid_rows + 2);

    EXPECT_EQ(wait_for_screen(screen, false), "");
    EXPECT_EQ(maptest::statusbar_text(screen.bar), "") << "a scan writes no status";
    screen.save_screenshot("map-normal");

    // Wheel down, one row.
    ASSERT_TRUE(screen.xdotool_at(100, 50, "click 5"));
    ASSERT_TRUE(maptest::run_until([&] { return map.scrollbar.get_value() == 1; }));
    EXPECT_EQ(map.top_block, (unsigned long long)map.grid_columns * 8);
    EXPECT_EQ(wait_for_screen(screen, false), "");

    // Control + wheel up zooms in; the status bar shows the new size at once.
    ASSERT_TRUE(screen.xdotool_at(100, 50, "keydown Control_L click 4 keyup Control_L"));
    ASSERT_TRUE(maptest::run_until([&] { return engine.get_actual_cluster_size() == 6; }));
    EXPECT_EQ(maptest::statusbar_text(screen.bar), "Cluster 0, 6 block(s) in cluster (24.0 kiB)");
    // The top block stays at 8 * columns while clusters shrink to 6 blocks. With 57 columns, block
    // 456 is in cluster 76, which is in row 1.
    EXPECT_EQ(map.scrollbar.get_value(), double((8 * map.grid_columns / 6) / map.grid_columns));
    EXPECT_EQ(wait_for_screen(screen, false), "");

    // Button 1 on a box of the fragmented file highlights its cluster and
    // lists the files in it.
    const int first_row = Fragmap::first_row_at(map.top_block, 6, map.grid_columns);
    unsigned long long target = 0;
    bool found = false;
    for (unsigned long long k : clusters_of(interleaved, 6)) {
        // Signed, so that clusters above the first visible row come out negative and are passed
        // over.
        const long long row = (long long)(k / map.grid_columns) - first_row;
        if (row >= 0 && row < map.grid_rows - 1) {
            target = k;
            found = true;
            break;
        }
    }
    ASSERT_TRUE(found) << "no cluster of the fragmented file is on screen";
    // The inverse of the box layout in screen_mismatch(): the middle of the target's box.
    const int x = 7 * int(target % map.grid_columns) + 3;
    const int y = 7 * int(target / map.grid_columns - first_row) + 3;
    ASSERT_TRUE(screen.xdotool_at(x, y, "click 1"));
    ASSERT_TRUE(maptest::run_until([&] { return map.display_mode == Fragmap::MODE_HIGHLIGHT_CLUSTER; }));
    EXPECT_EQ(map.highlighted_cluster, target);
    EXPECT_EQ(maptest::statusbar_text(screen.bar),
              "Cluster " + std::to_string(target) + ", 6 block(s) in cluster (24.0 kiB)");
    size_t files_in_target = 0;
    for (const FileLayout& file : layouts)
        files_in_target += clusters_of(file.index, 6).count(target);
    EXPECT_EQ(screen.list.store->children().size(), files_in_target);
    EXPECT_EQ(wait_for_screen(screen, true, {{target, Colors::frag}}), "");
    screen.save_screenshot("map-highlight-cluster");

    // Buttons 2 and 3 and a plain pointer move change nothing.
    ASSERT_TRUE(screen.xdotool_at(x + 14, y, "click 3 click 2"));
    maptest::settle();
    EXPECT_EQ(map.highlighted_cluster, target);

    // Selecting the fragmented file in the list shows all its clusters.
    Gtk::TreeIter row_of_file;
    for (const Gtk::TreeRow& row : screen.list.store->children())
        if (row[screen.list.columns.file_index] == interleaved)
            row_of_file = row;
    ASSERT_TRUE(row_of_file) << "the fragmented file is not listed for its own cluster";
    screen.list.get_selection()->select(row_of_file);
    ASSERT_TRUE(maptest::run_until([&] { return map.display_mode == Fragmap::MODE_HIGHLIGHT_FILES; }));
    EXPECT_EQ(map.selected_files, std::vector<int>{interleaved});
    // Clusters off the screen may be included, as screen_mismatch() looks up only the visible
    // ones.
    std::map<unsigned long long, const double*> file_overlay;
    for (unsigned long long k : clusters_of(interleaved, 6))
        file_overlay[k] = Colors::frag;
    EXPECT_EQ(wait_for_screen(screen, true, file_overlay), "");
    screen.save_screenshot("map-highlight-files");
}
