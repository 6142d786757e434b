// shardlens as it starts, with the wall clock printed at each step: entry to
// main, window built, scan done, end of the first draw after it, and the
// resident size once the program has sat idle for a second after that frame.
// The window code is the program's own, compiled in unchanged.
#define main shardlens_main
#include "shardlens.cpp"
#undef main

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

} // namespace

int main(int argc, char* argv[])
{
    mark("main");
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "startup_first_frame: cannot open a display\n");
        return 1;
    }
    Gtk::Main kit(argc, argv, true);
    install_number_locale();
    GraphWindow window;
    mark("window");
    // The scan runs beside the window: "scanned" is its end as the window
    // takes it in, and "frame" the first frame drawn after that.
    bool scanned = argc < 2;
    window.signal_scan_finished.connect([&]() {
        scanned = true;
        mark("scanned");
    });
    if (argc > 1)
        window.scan_dir(Glib::ustring(argv[1]));
    else
        mark("scanned");

    // The map's own draw handler ends the map's draw signal, so the end of
    // the frame is taken from the window's, which draws the map inside it.
    bool drawn = false;
    window.signal_draw().connect(
        [&](const Cairo::RefPtr<Cairo::Context>&) {
            if (scanned && !drawn) {
                drawn = true;
                mark("frame");
                Glib::signal_timeout().connect_once(
                    [&]() {
                        std::printf("rss_at_rest_kib %ld\n", resident_kib());
                        std::fflush(stdout);
                        window.hide();
                    },
                    1000);
            }
            return false;
        },
        true);
    Gtk::Main::run(window);
    return 0;
}
