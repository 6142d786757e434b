// SPDX-License-Identifier: GPL-2.0-or-later
// The viewer as one application on the session: the first start opens the
// window; a later start, or a file manager's "Open with", hands its
// directory to that window instead of opening a second one.
#pragma once

#include "scan/helper-scan.h"

#include <gtkmm.h>

#include <memory>
#include <string>

class GraphWindow;

class ViewerApplication : public Gtk::Application {
public:
    // `administrator` is what "Open as administrator..." runs.
    static Glib::RefPtr<ViewerApplication> create(const HelperCommand& administrator);
    ~ViewerApplication() override;

protected:
    explicit ViewerApplication(const HelperCommand& administrator);
    // A start of the program, this one or a later one: its directory, if it
    // names one, is scanned, and the window is brought to the front.
    int on_command_line(const Glib::RefPtr<Gio::ApplicationCommandLine>& command_line) override;

private:
    GraphWindow& window();

    HelperCommand administrator;
    std::unique_ptr<GraphWindow> main_window;
};

// The program, with `administrator` as what "Open as administrator..."
// runs. Test programs give a stand-in for pkexec here; the shipped one
// always gives pkexec and the installed helper.
int run_viewer(int argc, char* argv[], const HelperCommand& administrator);
