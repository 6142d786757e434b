// SPDX-License-Identifier: GPL-2.0-or-later
// The main window's additions as a user sees them, on a loop-mounted ext4
// image: the legend's colours against the map's, the first scan fitted,
// tooltips and the details view against filefrag, the exported picture
// against the screen, the exported list read back by Python's csv module,
// the remembered size and split, and the "regular files only" views.
#include "graph-window.h"
#include "export/map-export.h"

#include "shown_window.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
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

using windowtest::save_screenshot;

// A window of its own on a fresh ext4 image of `size_mib` with two
// interleaved (fragmented) files, one contiguous one and one whose name
// needs quoting in CSV.
class ShownWindow : public windowtest::WindowOnImage {
protected:
    void start(unsigned size_mib)
    {
        fs = std::make_unique<LoopFs>("ext4", size_mib, "-b 4096");
        ASSERT_TRUE(fs->ok()) << fs->error();
        std::string error;
        ASSERT_TRUE(testsupport::write_interleaved({fs->path("a"), fs->path("b")}, 1 << 20, &error)) << error;
        ASSERT_TRUE(testsupport::write_contiguous(fs->path("contiguous"), 4 << 20, &error)) << error;
        ASSERT_TRUE(testsupport::write_contiguous(fs->path("odd, \"quoted\" name"), 8192, &error)) << error;
        window = windowtest::scanned_window(fs->mountpoint());
        ASSERT_TRUE(window);
    }
    // Pixel (x, y) of the map's drawing area on the screen's pixels.
    static uint32_t at(const std::vector<uint32_t>& pixels, int width, int x, int y) { return pixels[y * width + x]; }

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

    // Each swatch has the colour the map paints that kind of space with; the
    // kinds files make are on the map too. The pressed box and the keyboard
    // cursor are states, not kinds of space, and have no entry.
    const std::set<uint32_t> on_map(boxes.begin(), boxes.end());
    const double* const kShown[] = {Colors::free_, Colors::nfrag, Colors::frag, Colors::metadata, Colors::unlisted};
    ASSERT_EQ(MapLegend::entries().size(), 5u);
    for (size_t i = 0; i < 5; ++i) {
        const Gdk::Rectangle swatch = window->legend.swatch(i);
        SCOPED_TRACE(MapLegend::entries()[i].label);
        for (int dy = 0; dy < swatch.get_height(); ++dy)
            for (int dx = 0; dx < swatch.get_width(); ++dx)
                ASSERT_EQ(maptest::hex(at(legend, width, swatch.get_x() + dx, swatch.get_y() + dy)),
                          maptest::hex(pixel_of(kShown[i])));
        if (i < 3) {
            EXPECT_TRUE(on_map.count(pixel_of(kShown[i]))) << "the map shows no box of this colour";
        }
    }
    // The background between swatches is the map's.
    EXPECT_EQ(maptest::hex(at(legend, width, 1, 1)), maptest::hex(pixel_of(Colors::back)));
}

namespace {

Gtk::Label* status_label(Gtk::Statusbar& bar)
{
    auto* area = dynamic_cast<Gtk::Container*>(bar.get_message_area());
    for (Gtk::Widget* child : area ? area->get_children() : std::vector<Gtk::Widget*>())
        if (auto* label = dynamic_cast<Gtk::Label*>(child))
            return label;
    return nullptr;
}

} // namespace

// In the default window and in a narrow one, every legend entry is drawn
// whole (its box and text inside the strip, rows added as needed), and the
// status line after the scan is shown in full.
TEST_F(ShownWindow, LegendAndStatusLineFitTheWindow)
{
    SKIP_WITHOUT_LOOP();
    start(64);
    for (const int window_width : {800, 480}) {
        SCOPED_TRACE("window width " + std::to_string(window_width));
        window->resize(window_width, 560);
        maptest::run_until([&] { return window->get_width() == window_width; });
        settle();
        MapLegend& legend = window->legend;
        int width = 0, height = 0;
        const std::vector<uint32_t> strip = screen_pixels(legend, width, height);
        EXPECT_LE(width, window_width);
        int rows_seen = 0, last_top = -1;
        for (size_t i = 0; i < MapLegend::entries().size(); ++i) {
            SCOPED_TRACE(MapLegend::entries()[i].label);
            const Gdk::Rectangle box = legend.swatch(i), text = legend.label_area(i);
            EXPECT_GE(box.get_x(), 0);
            EXPECT_LE(text.get_x() + text.get_width(), width);
            EXPECT_LE(text.get_y() + text.get_height(), height);
            rows_seen += box.get_y() != last_top;
            last_top = box.get_y();
            bool drawn = false; // some of the text's pixels are not the background
            for (int y = text.get_y(); y < text.get_y() + text.get_height(); ++y)
                for (int x = text.get_x(); x < text.get_x() + text.get_width(); ++x)
                    drawn |= at(strip, width, x, y) != pixel_of(Colors::back);
            EXPECT_TRUE(drawn);
        }
        if (window_width == 800) {
            EXPECT_EQ(rows_seen, 1) << "the default window has room for one row";
            save_screenshot(*window, "default-window");
        } else {
            EXPECT_GT(rows_seen, 1) << "a narrow window wraps the legend";
            save_screenshot(*window, "narrow-window");
        }
        Gtk::Label* status = status_label(window->statusbar);
        ASSERT_NE(status, nullptr);
        EXPECT_NE(std::string(status->get_text()).find("runs per file: median"), std::string::npos);
        EXPECT_FALSE(status->get_layout()->is_ellipsized()) << status->get_text();
        EXPECT_LE(status->get_allocated_width(), window_width);
    }
}

// Where the file system keeps no map of its own space (tmpfs), the map
// draws no metadata and no unscanned space: neither the legend nor the
// exported picture names them.
TEST(MapLegend, WithoutASpaceMapOnlyTheKindsFilesMake)
{
    SKIP_WITHOUT_LOOP();
    LoopFs fs("tmpfs", 8);
    ASSERT_TRUE(fs.ok()) << fs.error();
    std::string error;
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("f"), 1 << 20, &error)) << error;
    GraphWindow window;
    testing::internal::CaptureStdout();
    window.scan_dir(fs.mountpoint());
    finish_scan(window);
    testing::internal::GetCapturedStdout();
    window.show();
    ASSERT_TRUE(maptest::run_until([&] { return window.legend.get_mapped(); }));
    maptest::settle();
    EXPECT_FALSE(window.legend.space_kinds_shown());
    EXPECT_EQ(window.legend.swatch(3).get_width(), 0) << "no fourth entry";

    const std::string dir = make_temp_dir("legend");
    ASSERT_TRUE(export_map(window.fragmap, caption_of(window.fragmap, fs.mountpoint()), dir + "/map.png",
                           PictureFormat::Png, error))
        << error;
    const std::vector<uint32_t> exported = maptest::pixbuf_pixels(Gdk::Pixbuf::create_from_file(dir + "/map.png"));
    int width = 0, height = 0;
    std::vector<uint32_t> strip = screen_pixels(window.legend, width, height);
    strip.insert(strip.end(), exported.begin(), exported.end());
    for (const double* kind : {Colors::metadata, Colors::unlisted}) {
        EXPECT_EQ(std::count(strip.begin(), strip.end(), pixel_of(kind)), 0) << maptest::hex(pixel_of(kind));
    }
    EXPECT_GT(std::count(strip.begin(), strip.end(), pixel_of(Colors::nfrag)), 0);
    testsupport::run_command("rm -rf " + testsupport::shell_quote(dir));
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

// A press on a box after a row of the list was selected shows that box in
// full colour over the dimmed map and lists its files: the list's emptying
// for the new rows does not switch the map back to the (now empty) selection.
TEST_F(ShownWindow, PressAfterASelectionHighlightsThePressedBox)
{
    SKIP_WITHOUT_LOOP();
    start(64);
    Fragmap& map = window->fragmap;
    window->on_action_view_most_fragmented();
    window->filelist.get_selection()->select(Gtk::TreePath("0"));
    ASSERT_EQ(map.display_mode, Fragmap::MODE_HIGHLIGHT_FILES);

    std::string error;
    const std::vector<testsupport::Run> runs = testsupport::filefrag_runs(fs->path("contiguous"), 4096, &error);
    ASSERT_FALSE(runs.empty()) << error;
    const unsigned long long cluster = runs[0].physical / window->clusters.get_actual_cluster_size();
    const int x = 7 * int(cluster % map.grid_columns) + 3;
    const int y = 7 * int(cluster / map.grid_columns) + 3;
    GdkEventButton press{};
    press.type = GDK_BUTTON_PRESS;
    press.button = 1;
    press.x = x;
    press.y = y;
    map.on_button_press_event(&press);
    settle();

    EXPECT_EQ(map.display_mode, Fragmap::MODE_HIGHLIGHT_CLUSTER);
    EXPECT_EQ(map.highlighted_cluster, cluster);
    std::vector<std::string> listed;
    for (const Gtk::TreeRow& row : window->filelist.store->children())
        listed.push_back(Glib::ustring(row[window->filelist.columns.name]));
    EXPECT_NE(std::find(listed.begin(), listed.end(), "contiguous"), listed.end());
    int width = 0, height = 0;
    const std::vector<uint32_t> screen = screen_pixels(map.drawarea, width, height);
    const std::string pressed = maptest::hex(at(screen, width, x, y));
    EXPECT_TRUE(pressed == maptest::hex(pixel_of(Colors::nfrag)) || pressed == maptest::hex(pixel_of(Colors::frag)))
        << "the pressed box is " << pressed << ", not in full colour";
    EXPECT_EQ(maptest::hex(at(screen, width, 6, 6)), maptest::hex(pixel_of(Colors::back + 3)))
        << "the gaps between the boxes are dimmed";
    save_screenshot(*window, "press-after-selection");
}

// "Export map..." writes what the screen shows, pixel for pixel, also while
// files are highlighted, and under it the legend in the map's colours and a
// caption; the SVG is a picture of the same size.
TEST_F(ShownWindow, ExportedMapIsTheScreenWithLegendAndCaption)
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
    const MapCaption caption = caption_of(map, fs->mountpoint());
    std::string error;
    ASSERT_TRUE(export_map(map, caption, dir + "/map.png", PictureFormat::Png, error)) << error;
    Glib::RefPtr<Gdk::Pixbuf> picture = Gdk::Pixbuf::create_from_file(dir + "/map.png");
    const std::vector<uint32_t> exported = maptest::pixbuf_pixels(picture);
    // The screen may still be redrawing where the details dialog was.
    int width = 0, height = 0;
    size_t differing = 0;
    maptest::run_until([&] {
        const std::vector<uint32_t> screen = screen_pixels(map.drawarea, width, height);
        differing = screen.size() <= exported.size() ? 0 : screen.size();
        for (size_t i = 0; i < screen.size() && i < exported.size(); ++i)
            differing += screen[i] != exported[i];
        return differing == 0;
    });
    EXPECT_EQ(differing, 0u);
    ASSERT_EQ(picture->get_width(), width);

    // Below the map: the legend's boxes where a legend of that width puts
    // them, then the caption's text.
    LegendLayout legend(map.drawarea.get_pango_context(), true);
    const int legend_height = legend.arrange(width);
    ASSERT_GT(picture->get_height(), height + legend_height);
    for (size_t i = 0; i < MapLegend::entries().size(); ++i) {
        const Gdk::Rectangle box = legend.swatch(i);
        SCOPED_TRACE(MapLegend::entries()[i].label);
        EXPECT_EQ(maptest::hex(at(exported, width, box.get_x() + 2, height + box.get_y() + 2)),
                  maptest::hex(pixel_of(MapLegend::entries()[i].rgb)));
    }
    size_t text_pixels = 0;
    for (int y = height + legend_height; y < picture->get_height(); ++y)
        for (int x = 0; x < width; ++x)
            text_pixels += at(exported, width, x, y) != pixel_of(Colors::back);
    EXPECT_GT(text_pixels, 100u) << "no caption under the legend";
    EXPECT_NE(caption_text(caption).find(fs->mountpoint() + "; one box: "), std::string::npos);

    ASSERT_TRUE(export_map(map, caption, dir + "/map.svg", PictureFormat::Svg, error)) << error;
    std::ifstream svg(dir + "/map.svg");
    const std::string text((std::istreambuf_iterator<char>(svg)), std::istreambuf_iterator<char>());
    // Cairo gives the size in points, one per pixel of the picture.
    EXPECT_NE(text.find("width=\"" + std::to_string(width) + "pt\" height=\"" +
                        std::to_string(picture->get_height()) + "pt\""),
              std::string::npos)
        << text.substr(0, 300);
    save_screenshot(*window, "export-screen");
    testsupport::run_command("cp " + testsupport::shell_quote(dir + "/map.png") + " " +
                             testsupport::shell_quote(std::string(APP_ARTIFACT_DIR) + "/exported-map.png"));
    testsupport::run_command("rm -rf " + testsupport::shell_quote(dir));
}

namespace {

// The names in `dir`, sorted.
std::string listing(const std::string& dir)
{
    std::string out;
    testsupport::run_command("ls -A " + testsupport::shell_quote(dir), &out);
    return out;
}

} // namespace

// An export that cannot be written says why and leaves the place as it was:
// no empty or half file, no temporary one, a link not written through.
TEST_F(ShownWindow, FailedExportsSayWhyAndLeaveNothing)
{
    SKIP_WITHOUT_LOOP();
    start(64);
    window->on_action_view_most_fragmented();
    LoopFs full("tmpfs", 1);
    ASSERT_TRUE(full.ok()) << full.error();
    testsupport::run_command("dd if=/dev/zero of=" + testsupport::shell_quote(full.path("filler")) + " bs=4k");
    LoopFs readonly("tmpfs", 1);
    ASSERT_TRUE(readonly.ok()) << readonly.error();
    const std::string victim = readonly.path("victim");
    std::ofstream(victim) << "keep";
    ASSERT_EQ(symlink(victim.c_str(), readonly.path("link.png").c_str()), 0);
    ASSERT_EQ(symlink(victim.c_str(), readonly.path("link.csv").c_str()), 0);
    const std::string before_link = listing(readonly.mountpoint());

    struct Case {
        std::string place; // without the extension
        std::string why;
        const LoopFs* fs;
        bool readonly;
    };
    const Case cases[] = {
        {full.path("out"), "No space left on device", &full, false},
        {readonly.path("link"), "it is a symbolic link, which is not followed", &readonly, false},
        {readonly.path("out"), "Read-only file system", &readonly, true},
        {readonly.path("missing/out"), "No such file or directory", &readonly, false},
    };
    for (const Case& c : cases) {
        if (c.readonly) {
            ASSERT_TRUE(readonly.remount_readonly());
        }
        const std::string before = listing(c.fs->mountpoint());
        for (const bool is_map : {true, false}) {
            const std::string path = c.place + (is_map ? ".png" : ".csv");
            SCOPED_TRACE(path);
            std::string error;
            const bool written = is_map ? export_map(window->fragmap, caption_of(window->fragmap, "/"), path,
                                                     PictureFormat::Png, error)
                                        : export_list(window->filelist, path, error);
            EXPECT_FALSE(written);
            EXPECT_EQ(error, c.why);
            EXPECT_EQ(export_outcome(is_map, path, error),
                      std::string(is_map ? "Could not write the map to " : "Could not write the list to ") + path +
                          ": " + c.why);
            EXPECT_EQ(listing(c.fs->mountpoint()), before);
        }
    }
    EXPECT_EQ(listing(readonly.mountpoint()), before_link);
    std::ifstream kept(victim);
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(kept)), std::istreambuf_iterator<char>()), "keep");
    EXPECT_EQ(export_outcome(true, "/x/map.png", ""), "Map written to /x/map.png");
}

// "Export list..." writes every shown row with its flags and severity as
// held; Python's csv module reads back the same fields, quoted name
// included, and an export over an older file replaces it.
TEST_F(ShownWindow, ExportedListReadsBackWithPythonCsv)
{
    SKIP_WITHOUT_LOOP();
    start(64);
    window->on_action_view_most_fragmented();
    Clusters::f_info odd = maptest::file_record({{10, 1}, {20, 1}}, true, "/x/compressed");
    odd.extents[0].kind = Clusters::compressed;
    odd.severity = 2.0 / 3.0;
    window->filelist.add_file_record(99, odd);
    const std::string dir = make_temp_dir("csv");
    std::ofstream(dir + "/files.csv") << "older and longer text than the list's header line\n";
    std::string error;
    ASSERT_TRUE(export_list(window->filelist, dir + "/files.csv", error)) << error;
    std::string out;
    ASSERT_EQ(testsupport::run_command(
                  "python3 -c 'import csv,sys\nfor r in csv.DictReader(open(sys.argv[1], newline=\"\")):"
                  " print(r[\"fragments\"], r[\"severity\"], r[\"type\"], r[\"size_bytes\"], r[\"flags\"],"
                  " r[\"directory\"] + \"/\" + r[\"name\"], sep=\"|\")' " +
                      testsupport::shell_quote(dir + "/files.csv"),
                  &out),
              0)
        << out;
    std::vector<std::string> lines;
    std::istringstream read_back(out);
    for (std::string line; std::getline(read_back, line);)
        lines.push_back(line);
    const FilelistView::ModelColumns& c = window->filelist.columns;
    size_t i = 0;
    for (const Gtk::TreeRow& row : window->filelist.store->children()) {
        ASSERT_LT(i, lines.size());
        std::vector<std::string> field;
        std::istringstream parts(lines[i++]);
        for (std::string part; std::getline(parts, part, '|');)
            field.push_back(part);
        ASSERT_EQ(field.size(), 6u) << lines[i - 1];
        EXPECT_EQ(field[0], std::to_string(int(row[c.fragments])));
        EXPECT_EQ(g_ascii_strtod(field[1].c_str(), nullptr), double(row[c.severity])) << field[1];
        EXPECT_EQ(field[2], FilelistView::filetype_word(row[c.filetype]));
        EXPECT_EQ(field[3], std::to_string((unsigned long long)row[c.size]));
        EXPECT_EQ(field[4], Glib::ustring(row[c.flags]));
        EXPECT_EQ(field[5], Glib::ustring(row[c.dir]) + "/" + Glib::ustring(row[c.name]));
    }
    EXPECT_EQ(i, lines.size());
    EXPECT_NE(out.find("/odd, \"quoted\" name\n"), std::string::npos) << out;
    EXPECT_NE(out.find("|C|/x/compressed\n"), std::string::npos) << out;
    testsupport::run_command("rm -rf " + testsupport::shell_quote(dir));
}

// A save chooser for an export opens in the last export's folder while it
// is there, else in the user's pictures folder for the map and documents
// folder for the list, each the other's second choice, else at home.
TEST(ExportFolder, LastExportThenPicturesOrDocumentsThenHome)
{
    const std::string dir = make_temp_dir("folders");
    ASSERT_FALSE(dir.empty());
    const std::string pictures = dir + "/Pictures", documents = dir + "/Documents";
    std::ofstream(std::string(getenv("XDG_CONFIG_HOME")) + "/user-dirs.dirs")
        << "XDG_PICTURES_DIR=\"" << pictures << "\"\nXDG_DOCUMENTS_DIR=\"" << documents << "\"\n";
    g_reload_user_special_dirs_cache();
    ASSERT_EQ(mkdir(pictures.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(documents.c_str(), 0700), 0);
    EXPECT_EQ(export_start_folder("", "map.png"), pictures);
    EXPECT_EQ(export_start_folder("", "files.csv"), documents);
    EXPECT_EQ(export_start_folder(dir, "map.png"), dir);
    EXPECT_EQ(export_start_folder(dir + "/gone", "files.csv"), documents);
    rmdir(documents.c_str());
    EXPECT_EQ(export_start_folder("", "files.csv"), pictures);
    rmdir(pictures.c_str());
    EXPECT_EQ(export_start_folder("", "map.png"), Glib::get_home_dir());
    unlink((std::string(getenv("XDG_CONFIG_HOME")) + "/user-dirs.dirs").c_str());
    g_reload_user_special_dirs_cache();
    rmdir(dir.c_str());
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

namespace {

// As the menu item does it: activating the action flips its state.
void set_regular_only(GraphWindow& window, bool on)
{
    bool state = false;
    window.regular_only->get_state(state);
    if (state != on)
        window.activate_action("regular-only");
}

} // namespace

// With "Regular files only", both views leave directories out and still
// list up to 40; toggling redraws the view on screen.
TEST(RegularFilesOnly, ViewsLeaveDirectoriesOut)
{
    GraphWindow window;
    record::Store& files = window.clusters.files;
    for (int i = 0; i < 60; ++i) {
        Clusters::f_info file = maptest::file_record(std::vector<Clusters::tuple>(1 + i, {0, 1}), true,
                                                     "/t/" + std::to_string(i));
        file.is_dir = i % 2;
        file.severity = 1.0 + i;
        files.append(file);
    }
    auto listed_types = [&] {
        std::vector<int> types;
        for (const Gtk::TreeRow& row : window.filelist.store->children())
            types.push_back(row[window.filelist.columns.filetype]);
        return types;
    };
    for (auto view : {&GraphWindow::on_action_view_most_fragmented, &GraphWindow::on_action_view_most_severe}) {
        set_regular_only(window, false);
        (window.*view)();
        std::vector<int> types = listed_types();
        EXPECT_EQ(types.size(), 40u);
        EXPECT_EQ(types[0], 1) << "the largest record is a directory";
        set_regular_only(window, true);
        types = listed_types();
        EXPECT_EQ(types, std::vector<int>(30, 0)) << "all 30 regular files and nothing else";
        EXPECT_EQ(int(window.filelist.store->children().begin()->get_value(window.filelist.columns.file_index)), 58);
    }
    window.on_action_view_restore();
    set_regular_only(window, false);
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
