// SPDX-License-Identifier: GPL-2.0-or-later
// The details view's cost on one file: RUNS times, paired, the time to read
// the file's runs (the same FIEMAP walk the view makes) and the time from
// asking the view to show the file to the end of its first drawn frame.
//
//   details_open FILE RUNS     prints "read_s X open_s Y runs N" per pair
#include "view/clusters.h"
#include "dialogs/file-details-dialog.h"
#include "dialogs/file-runs.h"
#include "toolkit.h"

#include <gtkmm.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Runs the main loop until the run list has drawn a frame.
void until_drawn(FileDetailsDialog& dialog)
{
    bool drawn = false;
    sigc::connection watch = dialog.run_list.signal_draw().connect(
        [&drawn](const Cairo::RefPtr<Cairo::Context>&) {
            drawn = true;
            return false;
        },
        true);
    dialog.run_list.queue_draw();
    while (!drawn)
        Gtk::Main::iteration(true);
    watch.disconnect();
    while (Gtk::Main::events_pending())
        Gtk::Main::iteration(false);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: details_open FILE RUNS\n");
        return 2;
    }
    if (!start_toolkit(argc, argv, ToolkitLocale::KeepC)) {
        std::fprintf(stderr, "details_open: cannot open a display\n");
        return 2;
    }
    const std::string path = argv[1];
    const int rounds = std::atoi(argv[2]);

    Clusters engine;
    struct stat64 st;
    Clusters::f_info record{};
    record.name = path;
    if (lstat64(path.c_str(), &st) != 0 || !engine.get_file_extents(path.c_str(), &st, &record)) {
        std::fprintf(stderr, "details_open: cannot read the extents of %s\n", path.c_str());
        return 1;
    }
    record.size = st.st_size;

    Gtk::Window parent;
    parent.set_default_size(200, 100);
    parent.show();
    for (int round = 0; round < rounds; ++round) {
        std::vector<FileRun> runs;
        const double read_start = now();
        uint64_t unit = 0;
        if (!read_file_runs(path, runs, &unit))
            return 1;
        const double read_s = now() - read_start;

        // A fresh view each time, as a first opening costs.
        FileDetailsDialog dialog(parent);
        const double open_start = now();
        dialog.show_file(record, 4096);
        dialog.present();
        until_drawn(dialog);
        const double open_s = now() - open_start;
        std::printf("read_s %.6f open_s %.6f runs %zu\n", read_s, open_s, dialog.runs.size());
        std::fflush(stdout);
    }
    return 0;
}
