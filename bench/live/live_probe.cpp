// SPDX-License-Identifier: GPL-2.0-or-later
// The live viewer measured from inside: the program's own window code,
// linked unchanged, with clocks read around it.
//
//   live_probe scan DIR   the scan of DIR beside the window: seconds from the
//                         scan's start to the first drawn map with a used
//                         cluster in it and to the scan's end, and the longest
//                         stall of the main loop (between two frames, or
//                         between two runs of a 5 ms timer) while it ran
//   live_probe list DIR   after a scan of DIR: widest zoom, a press on the
//                         cluster with the most files, and the seconds until
//                         the list holding them is drawn; the same rows put
//                         into a bare list store, as the floor
//   live_probe scroll DIR after a scan of DIR: one block per cluster, the map
//                         scrolled from top to bottom a screen at a time;
//                         resident KiB before and after
//
// Prints "key value" lines.
#include "graph-window.h"
#include "number-locale.h"
#include "toolkit.h"
#include "util.h"

#include <time.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>

namespace {

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void report(const char* key, double value)
{
    std::printf("%s %.6f\n", key, value);
    std::fflush(stdout);
}

void report_count(const char* key, unsigned long long value)
{
    std::printf("%s %llu\n", key, value);
    std::fflush(stdout);
}

long resident_kib()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    long value = -1;
    while (status >> key) {
        if (key == "VmRSS:") {
            status >> value;
            break;
        }
        status.ignore(1 << 16, '\n');
    }
    return value;
}

bool map_shows_used_cluster(GraphWindow& window)
{
    Clusters::ClustersLock hold(window.clusters);
    for (const auto& entry : window.clusters.cluster_cache)
        if (!entry.second.free)
            return true;
    return false;
}

void run_until(const std::function<bool()>& done)
{
    while (!done())
        Gtk::Main::iteration(true);
}

void settle()
{
    while (Gtk::Main::events_pending())
        Gtk::Main::iteration(false);
}

// Zooms to `cluster_size` and draws the map once, so the cache holds the
// clusters of the screen.
void zoom_and_draw(GraphWindow& window, unsigned long long cluster_size)
{
    window.fragmap.keep_fitted = false;
    {
        Clusters::ClustersLock hold(window.clusters);
        window.clusters.set_desired_cluster_size(cluster_size);
    }
    window.fragmap.recalculate_sizes();
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, window.fragmap.drawarea.get_allocated_width(),
                                               window.fragmap.drawarea.get_allocated_height());
    window.fragmap.on_drawarea_draw(Cairo::Context::create(surface));
    window.fragmap.queue_draw();
    settle();
}

void scan_and_wait(GraphWindow& window, const char* dir)
{
    bool finished = false;
    sigc::connection end = window.signal_scan_finished.connect([&]() { finished = true; });
    window.scan_dir(Glib::ustring(dir));
    run_until([&]() { return finished; });
    end.disconnect();
    settle();
}

int measure_scan(GraphWindow& window, const char* dir)
{
    double start = 0, first_map = -1, last_beat = 0, longest_gap = 0, finished_at = -1;
    auto beat = [&]() {
        const double t = now();
        if (finished_at < 0 && last_beat > 0)
            longest_gap = std::max(longest_gap, t - last_beat);
        last_beat = t;
    };
    // A redraw asked for on every frame, and a timer far quicker than any
    // tick: either stalls when the main loop does. The map's own handler
    // ends its draw signal, so frames are taken from the window's, which
    // draws the map inside it.
    window.signal_draw().connect(
        [&](const Cairo::RefPtr<Cairo::Context>&) {
            beat();
            if (first_map < 0 && map_shows_used_cluster(window))
                first_map = now();
            return false;
        },
        true);
    window.fragmap.drawarea.add_tick_callback([&](const Glib::RefPtr<Gdk::FrameClock>&) {
        window.fragmap.drawarea.queue_draw();
        return finished_at < 0 || first_map < 0;
    });
    sigc::connection timer = Glib::signal_timeout().connect(
        [&]() {
            beat();
            return true;
        },
        5);
    window.signal_scan_finished.connect([&]() { finished_at = now(); });

    start = now();
    last_beat = start;
    window.scan_dir(Glib::ustring(dir));
    run_until([&]() { return finished_at >= 0 && first_map >= 0; });
    timer.disconnect();
    report("first_map_s", first_map - start);
    report("scan_s", finished_at - start);
    report("longest_gap_s", longest_gap);
    return 0;
}

int measure_list(GraphWindow& window, const char* dir)
{
    scan_and_wait(window, dir);
    zoom_and_draw(window, window.clusters.device_blocks); // held to the widest the engine allows

    long long densest = -1;
    size_t most = 0;
    {
        Clusters::ClustersLock hold(window.clusters);
        for (const auto& entry : window.clusters.cluster_cache)
            if (entry.second.files.size() > most) {
                most = entry.second.files.size();
                densest = entry.first;
            }
    }
    if (densest < 0) {
        std::fprintf(stderr, "live_probe: no cluster holds files\n");
        return 1;
    }
    const int columns = window.fragmap.grid_columns;
    bool drawn = false;
    window.signal_draw().connect(
        [&](const Cairo::RefPtr<Cairo::Context>&) {
            drawn = true;
            return false;
        },
        true);
    const double start = now();
    window.fragmap.highlight_cluster_at(double(7 * (densest % columns) + 3), double(7 * (densest / columns) + 3));
    window.fragmap.queue_draw();
    run_until([&]() { return drawn; });
    const double shown = now() - start;

    // The floor: the same rows into a list store that no view shows.
    std::vector<uint32_t> files;
    {
        Clusters::ClustersLock hold(window.clusters);
        files = window.clusters.cluster_cache[int32_t(densest)].files;
    }
    FilelistView::ModelColumns columns_record;
    Glib::RefPtr<Gtk::ListStore> bare = Gtk::ListStore::create(columns_record);
    const double floor_start = now();
    for (uint32_t index : files) {
        const Clusters::f_info& file = window.clusters.files[index];
        const std::string::size_type slash = file.name.rfind('/');
        const Glib::ustring name = util::display_name(file.name.substr(slash + 1));
        const Glib::ustring dir_name = util::display_name(file.name.substr(0, slash));
        gtk_list_store_insert_with_values(bare->gobj(), nullptr, -1, 0, int(index), 1, int(file.extents.size()), 2,
                                          file.severity, 3, name.c_str(), 4, dir_name.c_str(), 5, file.is_dir, 6,
                                          guint64(file.size), -1);
    }
    const double floor = now() - floor_start;
    report_count("list_rows", window.filelist.store->children().size());
    report("list_fill_s", shown);
    report("list_floor_s", floor);
    return 0;
}

int measure_scroll(GraphWindow& window, const char* dir)
{
    scan_and_wait(window, dir);
    zoom_and_draw(window, 1);
    const long before = resident_kib();

    Glib::RefPtr<Gtk::Adjustment> adjustment = window.fragmap.scrollbar.get_adjustment();
    const double last = adjustment->get_upper() - adjustment->get_page_size();
    const int width = window.fragmap.drawarea.get_allocated_width();
    const int height = window.fragmap.drawarea.get_allocated_height();
    auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_RGB24, width, height);
    auto context = Cairo::Context::create(surface);
    long screens = 0;
    for (double value = 0; value <= last; value += adjustment->get_page_size(), ++screens) {
        adjustment->set_value(value);
        window.fragmap.on_drawarea_draw(context);
    }
    settle();
    report_count("scroll_screens", (unsigned long long)screens);
    report_count("scroll_clusters", window.clusters.cluster_count);
    report_count("rss_before_scroll_kib", (unsigned long long)before);
    report_count("rss_after_scroll_kib", (unsigned long long)resident_kib());
    return 0;
}

} // namespace

int main(int argc, char* argv[])
{
    if (!start_toolkit(argc, argv, ToolkitLocale::FromEnvironment) || argc != 3) {
        std::fprintf(stderr, "usage: live_probe scan|list|scroll DIR (on a display)\n");
        return 2;
    }
    install_number_locale();
    GraphWindow window;
    window.set_default_size(1280, 1000);
    window.show();
    settle();
    const std::string what = argv[1];
    int status = 2;
    if (what == "scan")
        status = measure_scan(window, argv[2]);
    else if (what == "list")
        status = measure_list(window, argv[2]);
    else if (what == "scroll")
        status = measure_scroll(window, argv[2]);
    return status;
}
