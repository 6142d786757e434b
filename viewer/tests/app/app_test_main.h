// SPDX-License-Identifier: GPL-2.0-or-later
// Shared by the widget tests: warnings the toolkit logged so far, and a way
// to let it draw what is queued.
#pragma once

#include <glibmm/main.h>

#include <string>

// GLib and GTK warnings and criticals logged since the program started.
int toolkit_warnings_seen();
// Runs the main loop until nothing is pending, so that queued drawing and
// size allocation happen.
void run_pending_events();
// A new directory of the test's own below /tmp. When it cannot be made the
// exception fails the test there, before anything is written elsewhere.
std::string make_temp_dir(const char* purpose);

// Runs the main loop until the window has taken in the end of its scan,
// which runs beside it.
template <typename Window>
void finish_scan(Window& window)
{
    while (window.live_scan.running())
        Glib::MainContext::get_default()->iteration(true);
}
