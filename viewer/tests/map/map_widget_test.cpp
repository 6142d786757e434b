// SPDX-License-Identifier: GPL-2.0-or-later
// The map widget in an off-screen window: geometry and scrollbar, wheel
// scrolling and zoom, and every pixel it draws for a known engine state.
#include "list/filelist-widget.h"
#include "map/fragmap-widget.h"
#include "map/map-list-link.h"
#include "map_test_support.h"

#include "view/clusters.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

using maptest::Colors;
using maptest::pixel_of;

namespace {

GdkEventScroll wheel(GdkScrollDirection direction, bool control)
{
    GdkEventScroll event{};
    event.type = GDK_SCROLL;
    event.direction = direction;
    event.state = control ? GDK_CONTROL_MASK : 0;
    return event;
}

// A map in an off-screen window, sized by the map's own size request.
class MapWindow {
public:
    MapWindow(Clusters& engine, int width, int height)
    {
        map.attach_clusters(engine);
        map.attach_statusbar(&bar, bar.get_context_id("map"));
        map.set_size_request(width, height);
        window.add(map);
        window.show_all();
        maptest::run_until([&] { return map.get_allocated_width() == width; });
        maptest::settle();
    }
    ~MapWindow() { window.remove(); }

    void send(GdkScrollDirection direction, bool control)
    {
        GdkEventScroll event = wheel(direction, control);
        map.on_drawarea_scroll_event(&event);
        maptest::settle();
    }

    Gtk::Statusbar bar;
    Fragmap map;
    Gtk::OffscreenWindow window;
};

void set_device(Clusters& engine, uint64_t blocks, uint64_t cluster_size)
{
    engine.device_blocks = blocks;
    engine.block_size = 4096;
    engine.cluster_size = cluster_size;
    engine.cluster_count = (blocks - 1) / cluster_size + 1;
    engine.clear_caches();
    engine.create_coarse_map(2000);
}

} // namespace

// The scrollbar appears only when the rows do not fit, and then the grid
// gives up the columns it covers.
TEST(MapGeometry, ScrollbarOnlyWhenRowsDoNotFit)
{
    struct Case {
        unsigned long long clusters;
        bool scrollbar;
    };
    // 400 x 50 pixels: 57 columns and 8 rows without a scrollbar.
    const Case cases[] = {{1, false}, {10, false}, {456, false}, {457, true}, {100000, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clusters);
        Clusters engine;
        set_device(engine, c.clusters, 1);
        MapWindow view(engine, 400, 50);
        Fragmap& map = view.map;

        EXPECT_EQ(map.scrollbar.get_visible(), c.scrollbar);
        const int drawn_width = map.drawarea.get_allocated_width();
        EXPECT_EQ(drawn_width, c.scrollbar ? 400 - map.scrollbar.get_allocated_width() : 400);
        EXPECT_EQ(map.grid_columns, (drawn_width - 1) / 7);
        EXPECT_EQ(map.grid_rows, 8);
        EXPECT_EQ(map.total_rows, int((c.clusters - 1) / map.grid_columns + 1));

        Glib::RefPtr<Gtk::Adjustment> adjustment = map.scrollbar.get_adjustment();
        EXPECT_EQ(adjustment->get_lower(), 0);
        EXPECT_EQ(adjustment->get_upper(), map.total_rows);
        EXPECT_EQ(adjustment->get_page_size(), 8);
        EXPECT_EQ(adjustment->get_step_increment(), 1);
        EXPECT_EQ(adjustment->get_page_increment(), 8);
    }
}

// One wheel step scrolls one row; the ends hold.
TEST(MapGeometry, WheelScrollsByRowsWithinRange)
{
    Clusters engine;
    set_device(engine, 1000000, 1000); // 1000 clusters
    MapWindow view(engine, 400, 50);
    Fragmap& map = view.map;
    const int last_row = map.total_rows - map.grid_rows;
    ASSERT_GT(last_row, 2);

    view.send(GDK_SCROLL_UP, false);
    EXPECT_EQ(map.scrollbar.get_value(), 0);
    EXPECT_EQ(map.top_block, 0u);

    view.send(GDK_SCROLL_DOWN, false);
    EXPECT_EQ(map.scrollbar.get_value(), 1);
    EXPECT_EQ(map.top_block, (unsigned long long)map.grid_columns * 1000);

    view.send(GDK_SCROLL_LEFT, false);
    EXPECT_EQ(map.scrollbar.get_value(), 1);

    for (int i = 0; i < last_row + 5; ++i)
        view.send(GDK_SCROLL_DOWN, false);
    EXPECT_EQ(map.scrollbar.get_value(), last_row);
    EXPECT_EQ(map.top_block, (unsigned long long)last_row * map.grid_columns * 1000);
}

// Control+wheel changes the cluster size step by step, writes the status bar
// at once and keeps at the top the row that holds the old top block.
TEST(MapGeometry, ZoomKeepsTopOfViewAndWritesStatus)
{
    Clusters engine;
    set_device(engine, 10000000, 3500);
    MapWindow view(engine, 400, 50);
    Fragmap& map = view.map;
    for (int i = 0; i < 20; ++i)
        view.send(GDK_SCROLL_DOWN, false);
    ASSERT_EQ(map.scrollbar.get_value(), 20);

    struct Step {
        GdkScrollDirection direction;
        unsigned long long size;
        const char* status;
    };
    const Step steps[] = {
        {GDK_SCROLL_UP, 3043, "Cluster 0, 3043 block(s) in cluster (11.9 MiB)"},
        {GDK_SCROLL_UP, 2646, "Cluster 0, 2646 block(s) in cluster (10.3 MiB)"},
        {GDK_SCROLL_DOWN, 3042, "Cluster 0, 3042 block(s) in cluster (11.9 MiB)"},
        {GDK_SCROLL_DOWN, 3498, "Cluster 0, 3498 block(s) in cluster (13.7 MiB)"},
        {GDK_SCROLL_DOWN, 4022, "Cluster 0, 4022 block(s) in cluster (15.7 MiB)"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.size);
        const unsigned long long old_top = map.top_block;
        view.send(step.direction, true);
        EXPECT_EQ(engine.get_actual_cluster_size(), step.size);
        EXPECT_EQ(maptest::statusbar_text(view.bar), step.status);
        const unsigned long long row_blocks = (unsigned long long)map.grid_columns * step.size;
        EXPECT_LE(map.top_block, old_top);
        EXPECT_LT(old_top, map.top_block + row_blocks);
        EXPECT_EQ(map.scrollbar.get_value(), double((old_top / step.size) / map.grid_columns));
        EXPECT_EQ(map.total_rows, int((engine.cluster_count - 1) / map.grid_columns + 1));
    }
}

// At the engine's cap, zooming out keeps the size; a sideways wheel with
// Control changes no size but still refreshes the status bar.
TEST(MapGeometry, ZoomAtCapAndSideways)
{
    Clusters engine;
    set_device(engine, 1000000, 3500);
    MapWindow view(engine, 400, 50);
    engine.set_desired_cluster_size(20000);
    ASSERT_EQ(engine.get_actual_cluster_size(), 10001u);

    view.send(GDK_SCROLL_RIGHT, true);
    EXPECT_EQ(engine.get_actual_cluster_size(), 10001u);
    EXPECT_EQ(maptest::statusbar_text(view.bar), "Cluster 0, 10001 block(s) in cluster (39.1 MiB)");
    EXPECT_EQ(view.map.total_rows, 2); // 100 clusters in 57 columns

    view.map.highlighted_cluster = 42;
    view.send(GDK_SCROLL_DOWN, true);
    EXPECT_EQ(engine.get_actual_cluster_size(), 10001u);
    EXPECT_EQ(engine.cluster_count, 100u);
    EXPECT_EQ(maptest::statusbar_text(view.bar), "Cluster 42, 10001 block(s) in cluster (39.1 MiB)");
}

// ---- rendering ------------------------------------------------------------

namespace {

enum class State { Free, Frag, NFrag };

// 40 clusters of 100 blocks drawn in a grid of 10 columns and 6 rows, so two
// rows lie past the end of the device:
//   file 0, unfragmented: blocks 0-249         clusters 0, 1, 2
//   file 1, fragmented:   500-599, 1000-1049   clusters 5, 10
//   file 2, unfragmented: 1020-1030, 2000-2099 clusters 10, 20
//   file 3, fragmented:   690-710, 3950-3999   clusters 6, 7, 39
constexpr int kWidth = 71;
constexpr int kHeight = 42;
constexpr int kColumns = 10;
constexpr int kRows = 6;
constexpr unsigned long long kClusterCount = 40;

std::vector<State> device_states()
{
    std::vector<State> states(kClusterCount, State::Free);
    for (int c : {0, 1, 2, 20})
        states[c] = State::NFrag;
    for (int c : {5, 6, 7, 10, 39})
        states[c] = State::Frag;
    return states;
}

void load_device(Clusters& engine)
{
    set_device(engine, 4000, 100);
    engine.files.begin_scan();
    engine.files.append(maptest::file_record({{0, 250}}, false, "/a/contiguous"));
    engine.files.append(maptest::file_record({{500, 100}, {1000, 50}}, true, "/a/split"));
    engine.files.append(maptest::file_record({{1020, 11}, {2000, 100}}, false, "/a/shares"));
    engine.files.append(maptest::file_record({{690, 21}, {3950, 50}}, true, "/a/edge"));
    engine.create_coarse_map(2000);
}

const double* state_color(State state)
{
    switch (state) {
    case State::Free: return Colors::free_;
    case State::Frag: return Colors::frag;
    case State::NFrag: return Colors::nfrag;
    }
    return Colors::back;
}

// The picture the map should show, worked out cell by cell from the layout
// rules: 6 x 6 boxes on a 7-pixel pitch, background in the gaps, in the strip
// right of the last column and past the last cluster; `overlay` paints
// clusters in full colour on top.
std::vector<uint32_t> expected_picture(const std::vector<State>& states, int first_row, bool dimmed,
                                       const std::map<unsigned long long, const double*>& overlay)
{
    const int shade = dimmed ? 3 : 0;
    std::vector<uint32_t> picture(kWidth * kHeight, pixel_of(Colors::back + shade));
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            const int column = x / 7;
            if (x % 7 == 6 || y % 7 == 6 || column >= kColumns)
                continue;
            const unsigned long long cluster = (unsigned long long)(first_row + y / 7) * kColumns + column;
            if (cluster >= states.size())
                continue;
            auto highlight = overlay.find(cluster);
            picture[y * kWidth + x] = highlight != overlay.end()
                                          ? pixel_of(highlight->second)
                                          : pixel_of(state_color(states[cluster]) + shade);
        }
    }
    return picture;
}

std::vector<uint32_t> draw(Fragmap& map, int width, int height)
{
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, width, height);
    auto context = Cairo::Context::create(surface);
    EXPECT_TRUE(map.on_drawarea_draw(context));
    surface->flush();
    std::vector<uint32_t> pixels(width * height);
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const uint32_t*>(surface->get_data() + y * surface->get_stride());
        for (int x = 0; x < width; ++x)
            pixels[y * width + x] = row[x] & 0xffffff;
    }
    return pixels;
}

void expect_same_picture(const std::vector<uint32_t>& actual, const std::vector<uint32_t>& expected)
{
    ASSERT_EQ(actual.size(), expected.size());
    int wrong = 0;
    for (size_t i = 0; i < actual.size(); ++i) {
        if (actual[i] == expected[i])
            continue;
        if (++wrong <= 8)
            ADD_FAILURE() << "pixel (" << i % kWidth << ", " << i / kWidth << ") is " << maptest::hex(actual[i])
                          << ", expected " << maptest::hex(expected[i]);
    }
    EXPECT_EQ(wrong, 0) << "pixels differ";
}

struct RenderCase {
    const char* name;
    Fragmap::mode mode;
    unsigned long long highlighted;
    std::vector<int> selected;
    int first_row;
    bool file0_flag_flipped; // file 0 turns fragmented after the grid was filled
    std::map<unsigned long long, const double*> overlay;
};

const RenderCase kRenderCases[] = {
    {"Normal", Fragmap::MODE_NORMAL, 0, {}, 0, false, {}},
    {"NormalScrolled", Fragmap::MODE_NORMAL, 0, {}, 1, false, {}},
    {"FreeClusterYellow", Fragmap::MODE_HIGHLIGHT_CLUSTER, 3, {}, 0, false, {{3, Colors::free_selected}}},
    {"FragmentedClusterRed", Fragmap::MODE_HIGHLIGHT_CLUSTER, 10, {}, 0, false, {{10, Colors::frag}}},
    {"UnfragmentedClusterBlue", Fragmap::MODE_HIGHLIGHT_CLUSTER, 20, {}, 0, false, {{20, Colors::nfrag}}},
    {"HighlightScrolled", Fragmap::MODE_HIGHLIGHT_CLUSTER, 39, {}, 1, false, {{39, Colors::frag}}},
    {"NoSelection", Fragmap::MODE_HIGHLIGHT_FILES, 0, {}, 0, false, {}},
    // The file's own flag decides: blue over a cluster the grid shows red ...
    {"UnfragmentedFileOverFragmentedCluster", Fragmap::MODE_HIGHLIGHT_FILES, 0, {2}, 0, false,
     {{10, Colors::nfrag}, {20, Colors::nfrag}}},
    // ... and red over clusters the grid shows blue.
    {"FragmentedFileOverUnfragmentedClusters", Fragmap::MODE_HIGHLIGHT_FILES, 0, {0}, 0, true,
     {{0, Colors::frag}, {1, Colors::frag}, {2, Colors::frag}}},
    {"TwoFilesBoundaryExtent", Fragmap::MODE_HIGHLIGHT_FILES, 0, {3, 1}, 0, false,
     {{5, Colors::frag}, {6, Colors::frag}, {7, Colors::frag}, {10, Colors::frag}, {39, Colors::frag}}},
    // An index that names no file draws nothing.
    {"StaleSelection", Fragmap::MODE_HIGHLIGHT_FILES, 0, {7, -1, 2}, 0, false,
     {{10, Colors::nfrag}, {20, Colors::nfrag}}},
};

void PrintTo(const RenderCase& c, std::ostream* out)
{
    *out << c.name;
}

class MapRendering : public testing::TestWithParam<RenderCase> {};

} // namespace

// Every box and gap, in every mode, against the picture the rules give.
TEST_P(MapRendering, EveryPixel)
{
    const RenderCase& c = GetParam();
    Clusters engine;
    load_device(engine);
    MapWindow view(engine, kWidth, kHeight);
    Fragmap& map = view.map;
    ASSERT_EQ(map.drawarea.get_allocated_width(), kWidth);
    ASSERT_EQ(map.drawarea.get_allocated_height(), kHeight);
    ASSERT_EQ(map.grid_columns, kColumns);
    ASSERT_EQ(map.grid_rows, kRows);
    ASSERT_FALSE(map.scrollbar.get_visible());

    draw(map, kWidth, kHeight); // fills the cluster records
    if (c.file0_flag_flipped)
        Clusters::FilesLock(engine)[0].fragmented = 1;
    map.top_block = (unsigned long long)c.first_row * kColumns * 100 + 42;
    map.display_mode = c.mode;
    map.highlighted_cluster = c.highlighted;
    map.selected_files = c.selected;

    const bool dimmed = c.mode != Fragmap::MODE_NORMAL;
    expect_same_picture(draw(map, kWidth, kHeight), expected_picture(device_states(), c.first_row, dimmed, c.overlay));
}

INSTANTIATE_TEST_SUITE_P(AllModes, MapRendering, testing::ValuesIn(kRenderCases),
                         [](const testing::TestParamInfo<RenderCase>& info) { return info.param.name; });

// A zoom out that leaves the highlighted index past the end of the device:
// the next drawing moves it to the last cluster, in every mode, and a
// highlight then shows that cluster.
TEST(MapRenderingClamp, HighlightMovesToLastClusterAfterZoomOut)
{
    for (Fragmap::mode mode : {Fragmap::MODE_NORMAL, Fragmap::MODE_HIGHLIGHT_CLUSTER, Fragmap::MODE_HIGHLIGHT_FILES}) {
        SCOPED_TRACE(mode);
        Clusters engine;
        load_device(engine);
        engine.set_desired_cluster_size(10); // 400 clusters
        MapWindow view(engine, kWidth, kHeight);
        Fragmap& map = view.map;
        map.display_mode = mode;
        map.highlighted_cluster = 399;

        view.send(GDK_SCROLL_DOWN, true); // 11 blocks: 364 clusters
        ASSERT_EQ(engine.cluster_count, 364u);
        EXPECT_EQ(maptest::statusbar_text(view.bar), "Cluster 399, 11 block(s) in cluster (44.0 kiB)");
        map.scrollbar.set_value(map.total_rows);
        maptest::settle();
        const int first_row = int(map.scrollbar.get_value());
        ASSERT_EQ(first_row, map.total_rows - map.grid_rows);

        const int width = map.drawarea.get_allocated_width();
        const std::vector<uint32_t> pixels = draw(map, width, map.drawarea.get_allocated_height());
        EXPECT_EQ(map.highlighted_cluster, 363u);
        if (mode != Fragmap::MODE_HIGHLIGHT_CLUSTER)
            continue;
        // Cluster 363 holds blocks 3993-3999 of the fragmented file 3.
        const int x = 7 * (363 % map.grid_columns) + 2, y = 7 * (363 / map.grid_columns - first_row) + 2;
        EXPECT_EQ(maptest::hex(pixels[y * width + x]), maptest::hex(pixel_of(Colors::frag)))
            << "columns " << map.grid_columns << " first row " << first_row << " at " << x << "," << y;
    }
}

// ---- pointer highlight ----------------------------------------------------

namespace {

std::vector<int> listed_files(FilelistView& list)
{
    std::vector<int> indices;
    for (const Gtk::TreeRow& row : list.store->children())
        indices.push_back(row[list.columns.file_index]);
    return indices;
}

bool press(Fragmap& map, unsigned button, double x, double y)
{
    GdkEventButton event{};
    event.type = GDK_BUTTON_PRESS;
    event.button = button;
    event.x = x;
    event.y = y;
    return map.on_button_press_event(&event);
}

bool drag(Fragmap& map, double x, double y, bool button1)
{
    GdkEventMotion event{};
    event.type = GDK_MOTION_NOTIFY;
    event.x = x;
    event.y = y;
    event.state = button1 ? GDK_BUTTON1_MASK : 0;
    return map.on_motion_notify_event(&event);
}

} // namespace

// Button 1 and drags with it held pick the cluster under the pointer, list
// its files and describe it; other buttons and plain moves change nothing.
TEST(MapPointer, PressAndDragHighlightAndList)
{
    Clusters engine;
    load_device(engine);
    FilelistView list;
    MapWindow view(engine, kWidth, kHeight);
    Fragmap& map = view.map;
    link_map_and_list(map, list);
    draw(map, kWidth, kHeight);

    EXPECT_TRUE(press(map, 3, 0, 0));
    EXPECT_TRUE(press(map, 2, 0, 0));
    EXPECT_TRUE(drag(map, 0, 0, false));
    EXPECT_EQ(map.display_mode, Fragmap::MODE_NORMAL);
    EXPECT_EQ(maptest::statusbar_text(view.bar), "");

    struct Step {
        double x, y;
        bool drag;
        unsigned long long cluster;
        std::vector<int> files;
    };
    const Step steps[] = {
        {0 * 7 + 3, 1 * 7 + 6, false, 10, {1, 2}}, // the gap below a box is that box's
        {0 * 7 + 5, 1 * 7 + 1, true, 10, {1, 2}},  // moving within the cluster
        {6 * 7 + 2, 0 * 7 + 2, true, 6, {3}},
        {3 * 7 + 2, 0 * 7 + 2, true, 3, {}},       // a free cluster empties the list
        {70, 3, false, 10, {1, 2}},               // right of the last column: next row
        {20, 40, false, 39, {3}},                  // past the last cluster
        {3, -9, true, 39, {3}},                    // above the top: the last cluster
    };
    unsigned long long last = ~0ULL;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::to_string(step.x) + "," + std::to_string(step.y));
        list.clear();
        list.add_file_info(0, 1, 1.0, 0, 1, "/marker"); // shows whether the list was refilled
        // A press lists the box afresh (records may have come in since); a
        // drag only when it reaches another box.
        const bool changed = !step.drag || step.cluster != last;
        EXPECT_TRUE(step.drag ? drag(map, step.x, step.y, true) : press(map, 1, step.x, step.y));
        EXPECT_EQ(map.display_mode, Fragmap::MODE_HIGHLIGHT_CLUSTER);
        EXPECT_EQ(map.highlighted_cluster, step.cluster);
        EXPECT_EQ(listed_files(list), changed ? step.files : std::vector<int>{0});
        EXPECT_EQ(maptest::statusbar_text(view.bar),
                  "Cluster " + std::to_string(step.cluster) + ", 100 block(s) in cluster (400.0 kiB)");
        last = step.cluster;
    }
}

// A press while rows are selected highlights the pressed box at once: the
// list's emptying for the box's files does not reach the map as a new,
// empty file selection that would dim everything.
TEST(MapPointer, PressWhileRowsAreSelected)
{
    Clusters engine;
    load_device(engine);
    FilelistView list;
    MapWindow view(engine, kWidth, kHeight);
    Fragmap& map = view.map;
    link_map_and_list(map, list);
    draw(map, kWidth, kHeight);

    press(map, 1, 3, 10); // cluster 10: files 1 and 2
    ASSERT_EQ(listed_files(list), (std::vector<int>{1, 2}));
    list.get_selection()->select_all();
    EXPECT_EQ(map.display_mode, Fragmap::MODE_HIGHLIGHT_FILES);
    EXPECT_EQ(map.selected_files, (std::vector<int>{1, 2}));

    press(map, 1, 3, 3); // cluster 0: file 0
    EXPECT_EQ(listed_files(list), std::vector<int>{0});
    EXPECT_EQ(map.display_mode, Fragmap::MODE_HIGHLIGHT_CLUSTER);
    EXPECT_EQ(map.highlighted_cluster, 0u);
    const std::vector<State> states = device_states();
    expect_same_picture(draw(map, kWidth, kHeight), expected_picture(states, 0, true, {{0, state_color(states[0])}}));
}

// The map alone: a press announces the cluster and the files with data in
// it, every time (a scan may have added files to the same box since), and
// needs no list to do so.
TEST(MapPointer, PressAnnouncesTheClusterAndItsFiles)
{
    Clusters engine;
    load_device(engine);
    MapWindow view(engine, kWidth, kHeight);
    Fragmap& map = view.map;
    draw(map, kWidth, kHeight);
    std::vector<std::pair<unsigned long long, std::vector<uint32_t>>> pressed;
    map.signal_cluster_pressed().connect(
        [&](unsigned long long cluster, const std::vector<uint32_t>& files) { pressed.emplace_back(cluster, files); });

    press(map, 1, 3, 10);   // cluster 10
    press(map, 1, 5, 8);    // cluster 10 again: announced again
    press(map, 3, 6 * 7 + 2, 2); // not button 1
    press(map, 1, 6 * 7 + 2, 2); // cluster 6
    ASSERT_EQ(pressed.size(), 3u);
    EXPECT_EQ(pressed[0].first, 10u);
    EXPECT_EQ(pressed[0].second, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(pressed[1], pressed[0]);
    EXPECT_EQ(pressed[2].first, 6u);
    EXPECT_EQ(pressed[2].second, std::vector<uint32_t>{3});

    // Told which files to show, it draws them over the dimmed map.
    map.show_files({1});
    EXPECT_EQ(map.display_mode, Fragmap::MODE_HIGHLIGHT_FILES);
    EXPECT_EQ(map.selected_files, std::vector<int>{1});
}

// The keyboard: arrows, pages and Home/End move the cursor within the
// device; Enter presses the box under it like the pointer does.
TEST(MapKeyboard, CursorMovesAndEnterPresses)
{
    Clusters engine;
    load_device(engine);
    MapWindow view(engine, kWidth, kHeight);
    Fragmap& map = view.map;
    draw(map, kWidth, kHeight);
    std::vector<unsigned long long> pressed;
    map.signal_cluster_pressed().connect(
        [&](unsigned long long cluster, const std::vector<uint32_t>&) { pressed.push_back(cluster); });
    auto key = [&](unsigned int keyval) {
        GdkEventKey event{};
        event.type = GDK_KEY_PRESS;
        event.keyval = keyval;
        return map.on_drawarea_key_press(&event);
    };
    EXPECT_TRUE(key(GDK_KEY_Right));
    EXPECT_TRUE(key(GDK_KEY_Down));
    EXPECT_TRUE(key(GDK_KEY_Return));
    EXPECT_TRUE(key(GDK_KEY_End));
    EXPECT_TRUE(key(GDK_KEY_KP_Enter));
    EXPECT_FALSE(key(GDK_KEY_a)) << "other keys are left to the window";
    EXPECT_EQ(pressed, (std::vector<unsigned long long>{11, 39}));
    EXPECT_EQ(maptest::statusbar_text(view.bar), "Cluster 39, 100 block(s) in cluster (400.0 kiB)");

    // A frame with the cursor shown reads it before taking the grid's lock
    // (a second take would hang, or stop a debug build).
    map.drawarea.grab_focus();
    ASSERT_TRUE(map.drawarea.is_focus());
    draw(map, kWidth, kHeight);
    EXPECT_TRUE(map.cursor_shown);
}
