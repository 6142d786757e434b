// SPDX-License-Identifier: GPL-2.0-or-later
// The main window's additions as a user sees them, on a loop-mounted ext4
// image: the legend's colours against the map's, the first scan fitted,
// tooltips and the details view against filefrag, the exported picture
// against the screen, the exported list read back by Python's csv module,
// the remembered size and split, and the "regular files only" views.
#define main shardlens_main
#include "shardlens.cpp"
#undef main

#include "app_test_main.h"
#include "loopfs.h"
#include "map_test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>

using maptest::Colors;
using maptest::pixel_of;
using testsupport::LoopFs;

namespace {

// 0xRRGGBB of every pixel of `widget` as it is on screen.
std::vector<uint32_t> screen_pixels(Gtk::Widget& widget, int& width, int& height)
{
    width = widget.get_allocated_width();
    height = widget.get_allocated_height();
    Glib::RefPtr<Gdk::Window> window = widget.get_window();
    Gtk::Allocation at = widget.get_allocation();
    // A widget without a window of its own draws into its parent's.
    const int x = widget.get_has_window() ? 0 : at.get_x();
    const int y = widget.get_has_window() ? 0 : at.get_y();
    Glib::RefPtr<Gdk::Pixbuf> shot = Gdk::Pixbuf::create(window, x, y, width, height);
    return maptest::pixbuf_pixels(shot);
}

void save_screenshot(Gtk::Window& window, const std::string& name)
{
    const std::string dir = APP_ARTIFACT_DIR;
    testsupport::run_command("mkdir -p " + testsupport::shell_quote(dir));
    Glib::RefPtr<Gdk::Window> toplevel = window.get_window();
    Gdk::Pixbuf::create(toplevel, 0, 0, toplevel->get_width(), toplevel->get_height())
        ->save(dir + "/" + name + ".png", "png");
}

// A window of its own on a fresh ext4 image of `size_mib` with two
// interleaved (fragmented) files, one contiguous one and one whose name
// needs quoting in CSV.
class ShownWindow : public testing::Test {
protected:
    void start(unsigned size_mib)
    {
        fs = std::make_unique<LoopFs>("ext4", size_mib, "-b 4096");
        ASSERT_TRUE(fs->ok()) << fs->error();
        std::string error;
        ASSERT_TRUE(testsupport::write_interleaved({fs->path("a"), fs->path("b")}, 1 << 20, &error)) << error;
        ASSERT_TRUE(testsupport::write_contiguous(fs->path("contiguous"), 4 << 20, &error)) << error;
        ASSERT_TRUE(testsupport::write_contiguous(fs->path("odd, \"quoted\" name"), 8192, &error)) << error;
        // No tooltip of an earlier test's pointer over the new window. The
        // window comes after the move, so nothing need wait for it; --sync
        // would wait in vain (about 15 s) once the pointer is already there.
        testsupport::run_command("xdotool mousemove 1270 1010");
        window = std::make_unique<GraphWindow>();
        window->move(0, 0);
        window->scan_dir(fs->mountpoint());
        finish_scan(*window);
        window->show();
        ASSERT_TRUE(maptest::run_until([&] { return window->fragmap.drawarea.get_mapped(); }));
        settle();
    }
    void TearDown() override
    {
        window.reset();
        fs.reset();
    }
    void settle()
    {
        maptest::settle();
        maptest::run_until([] { return false; }, 300);
        maptest::settle();
    }
    int file_index(const std::string& name)
    {
        const std::vector<Clusters::f_info>& files = window->clusters.files;
        for (size_t i = 0; i < files.size(); ++i)
            if (files[i].name == fs->path(name))
                return int(i);
        return -1;
    }
    // Pixel (x, y) of the map's drawing area on the screen's pixels.
    static uint32_t at(const std::vector<uint32_t>& pixels, int width, int x, int y) { return pixels[y * width + x]; }

    std::unique_ptr<LoopFs> fs;
    std::unique_ptr<GraphWindow> window;
};

} // namespace

TEST_F(ShownWindow, LegendShowsTheMapsOwnColours)
{
    SKIP_WITHOUT_LOOP();
    start(64);
    Fragmap& map = window->fragmap;
    int width = 0, height = 0;
    const std::vector<uint32_t> legend = screen_pixels(window->legend, width, height);
    int map_width = 0, map_height = 0;
    const std::vector<uint32_t> boxes = screen_pixels(map.drawarea, map_width, map_height);
    save_screenshot(*window, "legend");

    // Each filled swatch has the colour the map paints its state with, and
    // that colour is on the map too.
    const std::set<uint32_t> on_map(boxes.begin(), boxes.end());
    const double* const kFilled[] = {Colors::free_, Colors::nfrag, Colors::frag, Colors::free_selected};
    for (size_t i = 0; i < 4; ++i) {
        const Gdk::Rectangle swatch = window->legend.swatch(i);
        SCOPED_TRACE(MapLegend::entries()[i].label);
        for (int dy = 0; dy < swatch.get_height(); ++dy)
            for (int dx = 0; dx < swatch.get_width(); ++dx)
                ASSERT_EQ(maptest::hex(at(legend, width, swatch.get_x() + dx, swatch.get_y() + dy)),
                          maptest::hex(pixel_of(kFilled[i])));
        if (i < 3) {
            EXPECT_TRUE(on_map.count(pixel_of(kFilled[i]))) << "the map shows no box of this colour";
        }
    }
    // The file system's own kinds, after the cursor's outline.
    const double* const kBeneath[] = {Colors::metadata, Colors::unlisted};
    for (size_t i = 0; i < 2; ++i) {
        const Gdk::Rectangle swatch = window->legend.swatch(5 + i);
        SCOPED_TRACE(MapLegend::entries()[5 + i].label);
        EXPECT_EQ(maptest::hex(at(legend, width, swatch.get_x() + 2, swatch.get_y() + 2)),
                  maptest::hex(pixel_of(kBeneath[i])));
    }
    // The background between swatches is the map's.
    EXPECT_EQ(maptest::hex(at(legend, width, 1, 1)), maptest::hex(pixel_of(Colors::back)));
}

// The first scan starts fitted: no scroll bar, every row whole, at most one
// row left empty, and a block less per cluster would not fit. Zooming in
// brings the scroll bar; Zoom to fit takes it away again.
TEST_F(ShownWindow, FirstScanFitsAndZoomToFitReturns)
{
    SKIP_WITHOUT_LOOP();
    start(1024);
    Fragmap& map = window->fragmap;
    Clusters& engine = window->clusters;
    auto check_fitted = [&] {
        EXPECT_FALSE(map.scrollbar.get_visible());
        const int whole_rows = Fragmap::full_rows_for_height(map.drawarea.get_allocated_height());
        const int used_rows = Fragmap::rows_for_clusters(engine.cluster_count, map.grid_columns);
        EXPECT_LE(used_rows, whole_rows);
        EXPECT_LE(whole_rows - used_rows, 1) << "more than one empty row";
        EXPECT_EQ(map.grid_columns, Fragmap::columns_for_width(map.get_allocated_width()));
        const unsigned long long smaller = engine.get_actual_cluster_size() - 1;
        EXPECT_GT((engine.device_blocks + smaller - 1) / smaller,
                  (unsigned long long)whole_rows * map.grid_columns);
    };
    check_fitted();
    const unsigned long long fitted = engine.get_actual_cluster_size();
    save_screenshot(*window, "fitted-window");

    window->on_action_view_zoom_in();
    window->on_action_view_zoom_in();
    settle();
    EXPECT_LT(engine.get_actual_cluster_size(), fitted);
    EXPECT_TRUE(map.scrollbar.get_visible());

    window->on_action_view_zoom_fit();
    settle();
    EXPECT_EQ(engine.get_actual_cluster_size(), fitted);
    check_fitted();
}

// The tooltip of a box of a fragmented file names the blocks filefrag puts
// there; the details view lists the runs filefrag lists, and the map then
// shows that file.
TEST_F(ShownWindow, TooltipAndDetailsShowWhatFilefragReports)
{
    SKIP_WITHOUT_LOOP();
    start(64);
    Fragmap& map = window->fragmap;
    Clusters& engine = window->clusters;
    const int file = file_index("a");
    ASSERT_GE(file, 0);
    std::string error;
    const std::vector<testsupport::Run> runs = testsupport::filefrag_runs(fs->path("a"), 4096, &error);
    ASSERT_GT(runs.size(), 1u) << error;

    // The box holding the file's first block.
    const unsigned long long size = engine.get_actual_cluster_size();
    const unsigned long long cluster = runs[0].physical / size;
    const int x = 7 * int(cluster % map.grid_columns) + 3;
    const int y = 7 * int(cluster / map.grid_columns) + 3;
    const std::string text = map.tooltip_at(x, y);
    const unsigned long long first = cluster * size;
    EXPECT_EQ(text.substr(0, text.find('\n', text.find('\n') + 1)),
              "Cluster " + std::to_string(cluster) + "\nBlocks " + std::to_string(first) + " to " +
                  std::to_string(first + size - 1));
    EXPECT_LE(first, runs[0].physical);
    EXPECT_GE(first + size - 1, runs[0].physical);
    const size_t holders = engine.cluster_cache[int32_t(cluster)].files.size();
    EXPECT_GE(holders, 1u);
    EXPECT_NE(text.find("\n" + std::to_string(holders) + (holders == 1 ? " file has" : " files have")),
              std::string::npos)
        << text;

    // The toolkit shows the same text when the pointer rests on the box.
    int origin_x = 0, origin_y = 0;
    map.drawarea.get_window()->get_origin(origin_x, origin_y);
    testsupport::run_command("xdotool mousemove --sync " + std::to_string(origin_x + x - 2) + " " +
                             std::to_string(origin_y + y) + " mousemove --sync " + std::to_string(origin_x + x) + " " +
                             std::to_string(origin_y + y));
    std::string shown;
    maptest::run_until([&] {
        for (Gtk::Window* top : Gtk::Window::list_toplevels())
            if (top->get_type_hint() == Gdk::WINDOW_TYPE_HINT_TOOLTIP && top->get_mapped())
                shown = maptest::first_label_text(*top);
        return !shown.empty();
    });
    EXPECT_EQ(shown, text);
    save_screenshot(*window, "tooltip-window");

    window->on_file_activated(file);
    settle();
    ASSERT_TRUE(window->details);
    FileDetailsDialog& details = *window->details;
    EXPECT_TRUE(details.get_visible());
    ASSERT_EQ(details.runs.size(), runs.size());
    for (size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        EXPECT_EQ(details.row_texts(i), (std::vector<std::string>{std::to_string(runs[i].logical),
                                                                   std::to_string(runs[i].physical),
                                                                   std::to_string(runs[i].length), "data"}));
    }
    EXPECT_EQ(details.store->children().size(), runs.size());
    EXPECT_EQ(details.fragments_value.get_text(), std::to_string(engine.files[file].extents.size()));
    EXPECT_EQ(details.path_value.get_text(), fs->path("a"));
    EXPECT_EQ(map.display_mode, Fragmap::MODE_HIGHLIGHT_FILES);
    EXPECT_EQ(map.selected_files, std::vector<int>{file});
    save_screenshot(details, "details-dialog");
}

// "Export map..." writes what the screen shows, pixel for pixel, also while
// files are highlighted; the SVG is a picture of the same size.
TEST_F(ShownWindow, ExportedMapIsTheScreen)
{
    SKIP_WITHOUT_LOOP();
    start(64);
    Fragmap& map = window->fragmap;
    window->on_file_activated(file_index("a"));
    window->details->hide();
    window->on_action_view_zoom_in();
    settle();
    const std::string dir = make_temp_dir("export");
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(export_map(map, dir + "/map.png", PictureFormat::Png));
    const std::vector<uint32_t> exported = maptest::pixbuf_pixels(Gdk::Pixbuf::create_from_file(dir + "/map.png"));
    // The screen may still be redrawing where the details dialog was.
    int width = 0, height = 0;
    size_t differing = 0;
    maptest::run_until([&] {
        const std::vector<uint32_t> screen = screen_pixels(map.drawarea, width, height);
        differing = screen.size() == exported.size() ? 0 : screen.size();
        for (size_t i = 0; i < screen.size() && i < exported.size(); ++i)
            differing += screen[i] != exported[i];
        return differing == 0;
    });
    EXPECT_EQ(differing, 0u);

    ASSERT_TRUE(export_map(map, dir + "/map.svg", PictureFormat::Svg));
    std::ifstream svg(dir + "/map.svg");
    const std::string text((std::istreambuf_iterator<char>(svg)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("<svg"), std::string::npos);
    // Cairo gives the size in points, one per pixel of the map.
    EXPECT_NE(text.find("width=\"" + std::to_string(width) + "pt\" height=\"" + std::to_string(height) + "pt\""),
              std::string::npos)
        << text.substr(0, 300);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(export_map(map, dir + "/no/such/dir/map.png", PictureFormat::Png));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot write the map"), std::string::npos);
    testsupport::run_command("rm -rf " + testsupport::shell_quote(dir));
}

// "Export list..." writes every shown row; Python's csv module reads back
// the same fields, quoted name included.
TEST_F(ShownWindow, ExportedListReadsBackWithPythonCsv)
{
    SKIP_WITHOUT_LOOP();
    start(64);
    window->on_action_view_most_fragmented();
    const std::string dir = make_temp_dir("csv");
    ASSERT_TRUE(export_list(window->filelist, dir + "/files.csv"));
    std::string out;
    ASSERT_EQ(testsupport::run_command(
                  "python3 -c 'import csv,sys\nfor r in csv.DictReader(open(sys.argv[1], newline=\"\")):"
                  " print(r[\"fragments\"], r[\"type\"], r[\"size_bytes\"], r[\"directory\"] + \"/\" + r[\"name\"], sep=\"|\")' " +
                      testsupport::shell_quote(dir + "/files.csv"),
                  &out),
              0)
        << out;
    std::string expected;
    const FilelistView::ModelColumns& c = window->filelist.columns;
    for (const Gtk::TreeRow& row : window->filelist.store->children())
        expected += std::to_string(int(row[c.fragments])) + "|" + FilelistView::filetype_name(row[c.filetype]) + "|" +
                    std::to_string((unsigned long long)row[c.size]) + "|" + Glib::ustring(row[c.dir]) + "/" +
                    Glib::ustring(row[c.name]) + "\n";
    EXPECT_EQ(out, expected);
    EXPECT_NE(out.find("/odd, \"quoted\" name\n"), std::string::npos) << out;
    testsupport::run_command("rm -rf " + testsupport::shell_quote(dir));
}

// The window's size and split come back in the next window.
TEST_F(ShownWindow, SizeAndSplitAreRemembered)
{
    SKIP_WITHOUT_LOOP();
    start(64);
    window->resize(900, 640);
    settle();
    window->paned->set_position(200);
    settle();
    window->hide();
    GraphWindow next;
    int width = 0, height = 0;
    next.get_default_size(width, height);
    EXPECT_EQ(width, 900);
    EXPECT_EQ(height, 640);
    EXPECT_EQ(next.paned->get_position(), 200);
}

// With "Regular files only", both views leave directories out and still
// list up to 40; toggling redraws the view on screen.
TEST(RegularFilesOnly, ViewsLeaveDirectoriesOut)
{
    GraphWindow window;
    std::vector<Clusters::f_info>& files = window.clusters.files;
    for (int i = 0; i < 60; ++i) {
        Clusters::f_info file = maptest::file_record(std::vector<Clusters::tuple>(1 + i, {0, 1}), true,
                                                     "/t/" + std::to_string(i));
        file.is_dir = i % 2;
        file.severity = 1.0 + i;
        files.push_back(file);
    }
    auto listed_types = [&] {
        std::vector<int> types;
        for (const Gtk::TreeRow& row : window.filelist.store->children())
            types.push_back(row[window.filelist.columns.filetype]);
        return types;
    };
    for (auto view : {&GraphWindow::on_action_view_most_fragmented, &GraphWindow::on_action_view_most_severe}) {
        window.regular_only->set_active(false);
        (window.*view)();
        std::vector<int> types = listed_types();
        EXPECT_EQ(types.size(), 40u);
        EXPECT_EQ(types[0], 1) << "the largest record is a directory";
        window.regular_only->set_active(true);
        types = listed_types();
        EXPECT_EQ(types, std::vector<int>(30, 0)) << "all 30 regular files and nothing else";
        EXPECT_EQ(int(window.filelist.store->children().begin()->get_value(window.filelist.columns.file_index)), 58);
    }
    window.on_action_view_restore();
    window.regular_only->set_active(false);
    EXPECT_EQ(window.filelist.store->children().size(), 0u) << "no view is shown after a restore";
}

// The Open directory chooser starts where the last scan was, else in the
// current directory.
TEST(OpenDirectory, StartsInTheLastScanOrTheCurrentDirectory)
{
    GraphWindow window;
    EXPECT_EQ(window.chooser_start_folder(), Glib::get_current_dir());
    testing::internal::CaptureStdout();
    window.scan_dir("/tmp");
    finish_scan(window);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(window.chooser_start_folder(), "/tmp");
    window.last_scan_dir = "/no/such/dir";
    EXPECT_EQ(window.chooser_start_folder(), Glib::get_current_dir());
}
