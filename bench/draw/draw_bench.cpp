// SPDX-License-Identifier: GPL-2.0-or-later
// Cost of one redraw of a full-screen map (1920 x 1080) on a large synthetic
// device: CPU time per frame and Cairo fill calls per frame, for a screen
// whose clusters are already filled and for one the engine must fill first.
// The floor is the same picture painted from a ready list of box colours,
// which is what the drawing costs without the engine and the cache.
//
// usage: draw_bench [--frames N] [--cluster-size N] [--only filled|unfilled|floor]
// With --only, just that kind of frame is drawn (under callgrind the
// instructions of exactly those frames are counted).
#include "view/clusters.h"
#include "map/fragmap-widget.h"
#include "toolkit.h"

#include <dlfcn.h>
#include <gtkmm.h>
#include <time.h>

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr uint64_t kDeviceBlocks = uint64_t(1) << 30; // 4 TiB of 4 KiB blocks
constexpr uint64_t kFiles = 1000000;
constexpr unsigned kCoarseCell = 2000;

long g_fills = 0;

} // namespace

// Counts every fill of a path, whoever makes it, then passes it on.
extern "C" void cairo_fill(cairo_t* context)
{
    using fill_fn = void (*)(cairo_t*);
    static const fill_fn real = reinterpret_cast<fill_fn>(dlsym(RTLD_NEXT, "cairo_fill"));
    ++g_fills;
    real(context);
}

namespace {

double cpu_ms()
{
    timespec now;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Files laid out one after another over the whole device with gaps between
// them: most in one piece, some in a few, a few large ones in many, with
// further pieces mostly near the first and some anywhere.
void fill_device(Clusters& engine)
{
    std::mt19937_64 rng(42);
    auto in = [&](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
    engine.device_blocks = kDeviceBlocks;
    engine.block_size = 4096;
    const uint64_t mean_gap = kDeviceBlocks / kFiles - 300;
    uint64_t cursor = 0;
    for (uint64_t n = 0; n < kFiles; ++n) {
        const double p = std::uniform_real_distribution<double>(0, 1)(rng);
        const uint64_t pieces = p < 0.85 ? 1 : p < 0.97 ? in(2, 8) : p < 0.999 ? in(9, 64) : in(100, 2000);
        const uint64_t blocks = std::max<uint64_t>(uint64_t(std::exp(
                                    std::uniform_real_distribution<double>(0, std::log(2048.0))(rng))), pieces);
        Clusters::f_info file;
        uint64_t left = blocks;
        for (uint64_t k = 0; k < pieces; ++k) {
            const uint64_t length = k + 1 == pieces ? left : std::max<uint64_t>(1, left / (pieces - k));
            left -= length;
            uint64_t start = k == 0 ? cursor : in(0, 9) < 7 ? cursor + in(1, 5000) : in(0, kDeviceBlocks - length - 1);
            if (start + length > kDeviceBlocks)
                start = kDeviceBlocks - length;
            file.extents.push_back({start, length});
            if (k == 0)
                cursor = start + length + in(0, 2 * mean_gap);
        }
        if (cursor >= kDeviceBlocks - 4096)
            cursor = 0;
        file.name = "/synthetic/" + std::to_string(n);
        file.severity = pieces > 1 ? 2.5 : 1.0;
        file.fragmented = pieces > 1;
        file.is_dir = 0;
        file.size = int64_t(blocks) * 4096;
        engine.files.append(std::move(file));
    }
    engine.create_coarse_map(kCoarseCell);
}

void settle()
{
    for (int quiet = 0; quiet < 5;) {
        if (Gtk::Main::events_pending()) {
            Gtk::Main::iteration(false);
            quiet = 0;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ++quiet;
        }
    }
}

struct Frames {
    double cpu_ms = 0;  // median per frame
    double fills = 0;   // per frame
};

template <typename Prepare, typename Draw>
Frames measure(int frames, Prepare prepare, Draw draw)
{
    std::vector<double> times;
    long fills = 0;
    for (int i = 0; i < frames; ++i) {
        prepare();
        const long fills_before = g_fills;
        CALLGRIND_START_INSTRUMENTATION;
        const double start = cpu_ms();
        draw();
        const double end = cpu_ms();
        CALLGRIND_STOP_INSTRUMENTATION;
        fills += g_fills - fills_before;
        times.push_back(end - start);
    }
    std::sort(times.begin(), times.end());
    return {times[times.size() / 2], double(fills) / frames};
}

// The floor: the same boxes in the same three colours, from a ready list.
void paint_floor(const Cairo::RefPtr<Cairo::Context>& context, const std::vector<unsigned char>& pass,
                 int columns, int width, int height)
{
    static const double kColors[3][3] = {{1, 1, 1}, {0.8, 0, 0}, {0, 0, 0.8}};
    context->set_source_rgb(0.25, 0.25, 0.25);
    context->rectangle(0, 0, width, height);
    context->fill();
    for (unsigned char p = 0; p < 3; ++p) {
        context->set_source_rgb(kColors[p][0], kColors[p][1], kColors[p][2]);
        for (size_t cell = 0; cell < pass.size(); ++cell)
            if (pass[cell] == p)
                context->rectangle(7.0 * (cell % columns), 7.0 * (cell / columns), 6, 6);
        context->fill();
    }
}

} // namespace

int main(int argc, char** argv)
{
    int frames = 30;
    unsigned long long cluster_size = 3500;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--frames"))
            frames = std::max(1, atoi(argv[i + 1]));
        else if (!strcmp(argv[i], "--cluster-size"))
            cluster_size = strtoull(argv[i + 1], nullptr, 10);
        else if (!strcmp(argv[i], "--only"))
            only = argv[i + 1];
    }
    if (!getenv("DISPLAY") || !*getenv("DISPLAY")) {
        fprintf(stderr, "draw_bench: needs a display; run it under xvfb-run -a\n");
        return 1;
    }
    if (!start_toolkit(argc, argv, ToolkitLocale::KeepC)) {
        fprintf(stderr, "draw_bench: cannot open the display\n");
        return 1;
    }

    Clusters engine;
    fill_device(engine);
    // As a scan leaves it: the size in force, the count that goes with it.
    engine.cluster_size = cluster_size;
    engine.cluster_count = (engine.device_blocks - 1) / cluster_size + 1;

    Fragmap map;
    Gtk::OffscreenWindow window;
    map.attach_clusters(engine);
    map.set_size_request(kWidth, kHeight);
    window.add(map);
    window.show_all();
    settle();
    map.top_block = kDeviceBlocks / 8;
    map.recalculate_sizes();
    settle();

    const int width = map.drawarea.get_allocated_width();
    const int height = map.drawarea.get_allocated_height();
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, width, height);
    auto context = Cairo::Context::create(surface);
    auto draw_map = [&] { map.on_drawarea_draw(context); };

    map.on_drawarea_draw(context); // the first screen, filled
    const auto keep = [] {};
    const auto empty_cache = [&] { engine.clear_caches(); };

    // What the floor paints: the pass of every visible cell of this screen.
    std::vector<unsigned char> pass;
    const unsigned long long first = (map.top_block / cluster_size) / map.grid_columns * map.grid_columns;
    for (long long cell = 0; cell < (long long)map.grid_columns * map.grid_rows; ++cell) {
        const Clusters::cluster_info& info = engine.cluster_cache[int32_t(first + cell)];
        pass.push_back(info.free ? 0 : info.fragmented ? 1 : 2);
    }
    auto draw_floor = [&] { paint_floor(context, pass, map.grid_columns, width, height); };
    // The engine's share of a filled frame: the fill call the draw makes.
    auto fill_only = [&] {
        Clusters::ClustersLock hold(engine);
        engine.__fill_clusters(first, (unsigned long long)map.grid_columns * map.grid_rows);
    };

    if (!only.empty()) {
        // One kind of frame only, for the instruction counter.
        if (only == "filled")
            measure(frames, keep, draw_map);
        else if (only == "unfilled")
            measure(frames, empty_cache, draw_map);
        else
            measure(frames, keep, draw_floor);
        return 0;
    }

    const Frames floor = measure(frames, keep, draw_floor);
    const Frames filled = measure(frames, keep, draw_map);
    const Frames fill_of_filled = measure(frames, keep, fill_only);
    const Frames unfilled = measure(std::max(3, frames / 5), empty_cache, draw_map);
    map.display_mode = Fragmap::MODE_HIGHLIGHT_CLUSTER;
    map.highlighted_cluster = first + 100;
    const Frames highlighted = measure(frames, keep, draw_map);

    size_t used = 0;
    for (unsigned char p : pass)
        used += p != 0;
    printf("device %llu blocks, %zu files, cluster size %llu, %llu clusters; "
           "drawing area %d x %d: %d columns x %d rows = %zu boxes, %zu of them used\n",
           (unsigned long long)engine.device_blocks, engine.files.size(), cluster_size,
           (unsigned long long)engine.cluster_count, width, height, map.grid_columns, map.grid_rows,
           pass.size(), used);
    printf("%-52s | %10s | %10s | %6s | %s\n", "figure", "value", "peer", "ratio", "goal");
    auto row = [&](const std::string& figure, double value, double peer, const char* goal) {
        if (peer > 0)
            printf("%-52s | %10.3f | %10.3f | %6.2f | %s\n", figure.c_str(), value, peer, value / peer, goal);
        else
            printf("%-52s | %10.3f | %10s | %6s | %s\n", figure.c_str(), value, "-", "-", goal);
    };
    const std::string at = " (cs " + std::to_string(cluster_size) + ")";
    row("draw filled: CPU ms per frame" + at, filled.cpu_ms, floor.cpu_ms, "< 16 ms, well under");
    row("  of which engine fill: CPU ms per frame" + at, fill_of_filled.cpu_ms, 0, "-");
    row("draw unfilled: CPU ms per frame" + at, unfilled.cpu_ms, floor.cpu_ms, "-");
    row("draw cluster highlight: CPU ms per frame" + at, highlighted.cpu_ms, floor.cpu_ms, "< 16 ms");
    row("fills per frame, normal" + at, filled.fills, 0, "<= 5");
    row("fills per frame, cluster highlight" + at, highlighted.fills, 0, "<= 5");
    return 0;
}
