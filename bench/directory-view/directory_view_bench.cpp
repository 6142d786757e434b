// SPDX-License-Identifier: GPL-2.0-or-later
// The window with a tree of ENTRIES synthetic records (100 files a
// directory, 100 directories a level): the longest stall of its main loop
// while the directory view is built and its rows expanded, and the time from
// a search's text changing to its results being listed.
//
//   directory_view_bench ENTRIES   prints "build_s X build_stall_ms Y
//                                   expand_stall_ms Z search_ms W"
#include "graph-window.h"
#include "toolkit.h"

#include <gtkmm.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

double ms_between(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// Records of a made-up tree: /bench/dA/dB/fC, every tenth file in two runs.
class SyntheticTree : public ScanSource {
public:
    explicit SyntheticTree(size_t entries) : entries_(entries) {}
    std::string root() const override { return "/bench"; }
    void run(Clusters& engine) override
    {
        engine.begin_records(uint64_t(entries_) * 4 + 1024, 4096);
        uint64_t block = 0;
        for (size_t i = 0; i < entries_; ++i) {
            const size_t file = i % 100, low = i / 100 % 100, high = i / 10000;
            if (file == 0)
                add(engine, "/bench/d" + std::to_string(high) + "/d" + std::to_string(low), true, block);
            add(engine, "/bench/d" + std::to_string(high) + "/d" + std::to_string(low) + "/f" + std::to_string(file),
                i % 10 == 0, block);
        }
        engine.end_records(record::ScanReport());
    }

private:
    static void add(Clusters& engine, std::string name, bool split, uint64_t& block)
    {
        Clusters::f_info record{};
        record.name = std::move(name);
        record.size = 8192;
        record.severity = split ? 3.0 : 1.0;
        record.fragmented = split ? 1 : 0;
        record.extents = {Clusters::tuple(block, 1)};
        if (split)
            record.extents.push_back(Clusters::tuple(block + 2, 1));
        block += 4;
        engine.add_record(std::move(record));
    }
    size_t entries_;
};

// The longest gap between two ticks of a 1 ms high-priority timer: how long
// the loop was held by anything else.
class StallWatch {
public:
    StallWatch()
    {
        last = Clock::now();
        tick = Glib::signal_timeout().connect(
            [this] {
                const Clock::time_point now = Clock::now();
                longest = std::max(longest, ms_between(last, now));
                last = now;
                return true;
            },
            1, Glib::PRIORITY_HIGH);
    }
    ~StallWatch() { tick.disconnect(); }
    double longest = 0;

private:
    Clock::time_point last;
    sigc::connection tick;
};

template <typename Done>
void run_until(Done done)
{
    while (!done())
        Gtk::Main::iteration(true);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: directory_view_bench ENTRIES\n");
        return 2;
    }
    if (!start_toolkit(argc, argv, ToolkitLocale::KeepC)) {
        std::fprintf(stderr, "directory_view_bench: cannot open a display\n");
        return 2;
    }
    const size_t entries = size_t(std::atoll(argv[1]));
    GraphWindow window;
    window.settings_dir = "/nonexistent"; // remember no size of the bench's window
    window.scan_from(std::make_unique<SyntheticTree>(entries));
    run_until([&] { return !window.live_scan.running() && window.last_scan_dir == "/bench"; });
    window.show();
    run_until([&] { return !Gtk::Main::events_pending(); });

    const Clock::time_point build_start = Clock::now();
    double build_stall = 0;
    {
        StallWatch watch;
        window.activate_action("directory-tree");
        run_until([&] { return window.directory_view.tree() != nullptr; });
        run_until([&] { return !Gtk::Main::events_pending(); });
        build_stall = watch.longest;
    }
    const double build_s = ms_between(build_start, Clock::now()) / 1000;

    double expand_stall = 0;
    {
        StallWatch watch;
        DirectoryView& view = window.directory_view;
        // The first three top directories, then one of their subdirectories.
        int expanded = 0;
        for (const Gtk::TreeIter& row : view.store->children().begin()->children())
            if (expanded++ < 3)
                view.expand_row(view.store->get_path(row), false);
        run_until([&] { return !Gtk::Main::events_pending(); });
        const std::string one = view.tree()->path_of(view.tree()->node(1).children.front());
        view.select_directory(one);
        run_until([&] { return !Gtk::Main::events_pending(); });
        expand_stall = watch.longest;
    }

    // From the entry's search-changed to the list holding the results.
    Clock::time_point typed;
    bool answered = false;
    window.search_entry.signal_search_changed().connect([&] { typed = Clock::now(); }, false);
    sigc::connection listed = window.statusbar.signal_text_pushed().connect(
        [&](guint context, const Glib::ustring&) { answered |= context == window.statusbar.get_context_id("search"); });
    window.activate_action("find");
    window.search_entry.set_text("d7/f99");
    run_until([&] { return answered; });
    const double search_ms = ms_between(typed, Clock::now());
    listed.disconnect();

    std::printf("build_s %.3f build_stall_ms %.1f expand_stall_ms %.1f search_ms %.1f found %zu directories %zu\n", build_s,
                build_stall, expand_stall, search_ms, size_t(window.filelist.store->children().size()), window.directory_view.tree()->size());
    return 0;
}
