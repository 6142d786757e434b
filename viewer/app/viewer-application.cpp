// SPDX-License-Identifier: GPL-2.0-or-later
// The start-up: answers that need no display, the toolkit and the number
// locale, then the application, which owns the one main window.
#include "viewer-application.h"

#include "graph-window.h"
#include "i18n.h"
#include "number-locale.h"
#include "toolkit.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

namespace {

const char kUsage[] =
    "Usage: shardlens [OPTION...] [DIR]\n"
    "  or:  shardlens [OPTION...] --saved FILE\n"
    "Draws the device of the file system holding DIR as a grid of clusters,\n"
    "coloured by how fragmented the files in them are; or the device of a\n"
    "scan saved to FILE by shardtally save, on this machine or another.\n"
    "\n"
    "      --saved FILE open the scan saved in FILE instead of scanning\n"
    "  -h, --help       print this help and exit\n"
    "      --version    print the version and exit\n"
    "      --display=DISPLAY, --class=CLASS, --name=NAME,\n"
    "      --gtk-module=MODULES, --g-fatal-warnings\n"
    "                   taken by the toolkit, see shardlens(1)\n";

// Prints an answer on standard output; a full disk is reported, not hidden.
int print_answer(const std::string& text)
{
    if (std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) == EOF) {
        std::fprintf(stderr, "shardlens: cannot write to standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return 0;
}

// The answer to --help or --version, looked for before the toolkit starts so
// that both work without a display; empty when there is neither. Options end
// at "--"; a directory named like an option is reached as ./-h.
std::string information_asked_for(int argc, char* argv[])
{
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--")
            break;
        if (argument == "-h" || argument == "--help")
            return kUsage;
        if (argument == "--version")
            return "shardlens " SHARDLENS_VERSION "\n";
    }
    return "";
}

// The window's texts come from the installed catalogue of the user's
// language, when there is one, in UTF-8 as the toolkit wants them.
void use_installed_translations()
{
    bindtextdomain(SHARDLENS_TEXT_DOMAIN, SHARDLENS_LOCALE_DIR);
    bind_textdomain_codeset(SHARDLENS_TEXT_DOMAIN, "UTF-8");
    textdomain(SHARDLENS_TEXT_DOMAIN);
}

// Checked before the application starts so that a missing display gets
// one plain line and a status instead of the toolkit's warning. Takes the
// toolkit's own options (--display, ...) out of the arguments.
bool open_display(int& argc, char**& argv)
{
    if (start_toolkit(argc, argv, ToolkitLocale::FromEnvironment))
        return true;
    const char* display = gdk_get_display_arg_name();
    if (display == nullptr)
        display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0')
        std::cerr << "shardlens: no display to open (DISPLAY is not set); it needs a graphical session" << std::endl;
    else
        std::cerr << "shardlens: cannot open display " << display << "; it needs a graphical session" << std::endl;
    return false;
}

// The directory a start of the program names, as this process reaches it:
// a relative one from a later start is taken from where that start ran.
std::string directory_named(const Glib::RefPtr<Gio::ApplicationCommandLine>& command_line, const std::string& argument)
{
    if (!command_line->is_remote() || Glib::path_is_absolute(argument) || command_line->get_cwd().empty())
        return argument;
    return Glib::build_filename(command_line->get_cwd(), argument);
}

// What a start of the program asks to open: nothing, a directory to scan or
// a saved scan; or why its arguments make no sense.
struct Operand {
    enum class Kind { none, directory, saved_scan, wrong } kind = Kind::none;
    std::string text; // the path, or the complaint
};

const char kSavedOption[] = "--saved";

Operand operand_of(int argc, char** argv)
{
    if (argc < 2)
        return {};
    const std::string first = argv[1];
    if (first != kSavedOption && first.rfind(std::string(kSavedOption) + "=", 0) != 0)
        return {Operand::Kind::directory, first};
    if (first != kSavedOption)
        return {Operand::Kind::saved_scan, first.substr(sizeof kSavedOption)};
    if (argc < 3)
        return {Operand::Kind::wrong, "--saved needs the FILE of a saved scan"};
    return {Operand::Kind::saved_scan, argv[2]};
}

} // namespace

Glib::RefPtr<ViewerApplication> ViewerApplication::create(const HelperCommand& administrator)
{
    return Glib::RefPtr<ViewerApplication>(new ViewerApplication(administrator));
}

ViewerApplication::ViewerApplication(const HelperCommand& administrator)
    : Gtk::Application("org.shardlens.shardlens", Gio::APPLICATION_HANDLES_COMMAND_LINE),
      administrator(administrator)
{
    // The window goes while the toolkit is still there: its scan thread is
    // stopped and joined before the widgets it feeds.
    signal_shutdown().connect([this]() { main_window.reset(); });
}

ViewerApplication::~ViewerApplication() = default;

GraphWindow& ViewerApplication::window()
{
    if (!main_window) {
        main_window = std::make_unique<GraphWindow>();
        main_window->administrator_command = administrator;
        add_window(*main_window);
    }
    return *main_window;
}

int ViewerApplication::on_command_line(const Glib::RefPtr<Gio::ApplicationCommandLine>& command_line)
{
    int argc = 0;
    char** argv = command_line->get_arguments(argc);
    Operand operand = operand_of(argc, argv);
    g_strfreev(argv);
    if (operand.kind == Operand::Kind::wrong) {
        command_line->printerr("shardlens: " + operand.text + "\n");
        return 2;
    }
    if (operand.kind != Operand::Kind::none)
        operand.text = directory_named(command_line, operand.text);
    GraphWindow& shown = window();
    if (operand.kind == Operand::Kind::directory)
        shown.scan_dir(Glib::ustring(operand.text));
    else if (operand.kind == Operand::Kind::saved_scan)
        shown.open_saved_scan(operand.text, true);
    shown.present();
    return 0;
}

int run_viewer(int argc, char* argv[], const HelperCommand& administrator)
{
    use_installed_translations();
    const std::string information = information_asked_for(argc, argv);
    if (!information.empty())
        return print_answer(information);
    if (!open_display(argc, argv))
        return 1;
    install_number_locale();
    return ViewerApplication::create(administrator)->run(argc, argv);
}
