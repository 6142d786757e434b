// SPDX-License-Identifier: GPL-2.0-or-later
// shardlens as it starts, with the wall clock printed at each step: entry to
// main, window built, scan done, end of the first draw after it, and the
// resident size once the program has sat idle for a second after that frame.
// The window and its application are the program's own, linked unchanged.
#include "graph-window.h"
#include "number-locale.h"
#include "toolkit.h"
#include "viewer-application.h"

#include <time.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

double now()
{
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

void mark(const char* what)
{
    std::printf("%s %.6f\n", what, now());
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

// How far the start has come.
struct Steps {
    bool scanned = false;
    bool drawn = false;
};

// Marks the window once the application has made it, and the steps after.
void watch(GraphWindow& window, Steps& steps)
{
    mark("window");
    if (steps.scanned)
        mark("scanned"); // nothing to scan
    // The scan runs beside the window: "scanned" is its end as the window
    // takes it in, and "frame" the first frame drawn after that.
    window.signal_scan_finished.connect([&steps]() {
        steps.scanned = true;
        mark("scanned");
    });
    // The map's own draw handler ends the map's draw signal, so the end of
    // the frame is taken from the window's, which draws the map inside it.
    window.signal_draw().connect(
        [&window, &steps](const Cairo::RefPtr<Cairo::Context>&) {
            if (steps.scanned && !steps.drawn) {
                steps.drawn = true;
                mark("frame");
                Glib::signal_timeout().connect_once(
                    [&window]() {
                        std::printf("rss_at_rest_kib %ld\n", resident_kib());
                        std::fflush(stdout);
                        window.hide();
                    },
                    1000);
            }
            return false;
        },
        true);
}

} // namespace

int main(int argc, char* argv[])
{
    mark("main");
    if (!start_toolkit(argc, argv, ToolkitLocale::FromEnvironment)) {
        std::fprintf(stderr, "startup_first_frame: cannot open a display\n");
        return 1;
    }
    install_number_locale();
    // The program's own start: its application makes the window and
    // starts the scan of the directory named.
    auto application = ViewerApplication::create(installed_helper_command());
    Steps steps;
    steps.scanned = argc < 2;
    application->signal_window_added().connect(
        [&steps](Gtk::Window* window) { watch(*static_cast<GraphWindow*>(window), steps); });
    return application->run(argc, argv);
}
