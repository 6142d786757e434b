// SPDX-License-Identifier: GPL-2.0-or-later
// What the window tests on a loop-mounted image share: a window shown with
// a finished scan of the image, let to settle, and its records by name.
#pragma once

#include "graph-window.h"

#include "app_test_main.h"
#include "loopfs.h"
#include "map_test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace windowtest {

// Lets queued drawing run, then the toolkit's short timers.
inline void settle()
{
    maptest::settle();
    maptest::run_until([] { return false; }, 300);
    maptest::settle();
}

// A window at the screen's corner showing the scan of `dir` run to its end;
// null when it never mapped its map.
inline std::unique_ptr<GraphWindow> scanned_window(const std::string& dir)
{
    // No tooltip of an earlier test's pointer over the new window. The
    // window comes after the move, so nothing need wait for it; --sync
    // would wait in vain (about 15 s) once the pointer is already there.
    testsupport::run_command("xdotool mousemove 1270 1010");
    auto window = std::make_unique<GraphWindow>();
    window->move(0, 0);
    window->scan_dir(dir);
    finish_scan(*window);
    window->show();
    if (!maptest::run_until([&] { return window->fragmap.drawarea.get_mapped(); }))
        return nullptr;
    settle();
    return window;
}

// The index of the record of `path`; -1 when the scan has none.
inline int file_index(const GraphWindow& window, const std::string& path)
{
    const record::Store& files = window.clusters.files; // the scan has ended
    for (size_t i = 0; i < files.size(); ++i)
        if (files[i].name == path)
            return int(i);
    return -1;
}

// A test of a window on an image of its own: the window goes before the
// image is unmounted.
class WindowOnImage : public testing::Test {
protected:
    void TearDown() override
    {
        window.reset();
        fs.reset();
    }
    void settle() { windowtest::settle(); }
    int file_index(const std::string& name) { return windowtest::file_index(*window, fs->path(name)); }

    std::unique_ptr<testsupport::LoopFs> fs;
    std::unique_ptr<GraphWindow> window;
};

#ifdef APP_ARTIFACT_DIR
// The whole window as a PNG named `name` among the test's artifacts.
inline void save_screenshot(Gtk::Window& window, const std::string& name)
{
    const std::string dir = APP_ARTIFACT_DIR;
    testsupport::run_command("mkdir -p " + testsupport::shell_quote(dir));
    Glib::RefPtr<Gdk::Window> toplevel = window.get_window();
    Gdk::Pixbuf::create(toplevel, 0, 0, toplevel->get_width(), toplevel->get_height())
        ->save(dir + "/" + name + ".png", "png");
}
#endif

} // namespace windowtest
