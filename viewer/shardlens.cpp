// The viewer: the main window with map, file list and status bar, its
// menus, and the start-up that installs the number locale and scans the
// directory named on the command line.
#include "clusters.h"
#include "filelist-widget.h"
#include "fragmap-widget.h"
#include "helper-scan.h"
#include "mountpoint-select-dialog.h"
#include "util.h"

#include <gtkmm.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <locale>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

constexpr unsigned int kCoarseCellBlocks = 2000;
constexpr size_t kViewLength = 40;

constexpr const char* kUiDefinition =
    "<ui>  <menubar name='MenuBar'>    <menu action='MenuMain'>      <menuitem action='MainOpen' />"
    "      <menuitem action='MainOpenMountpoint' />      <menuitem action='MainOpenAsAdministrator' />"
    "      <separator />      <menuitem action='MainQuit' />"
    "    </menu>    <menu action='MenuView'>      <menuitem action='ViewFragmented' />"
    "      <menuitem action='ViewSevere' />      <separator />      <menuitem action='ViewRestore' />"
    "    </menu>  </menubar></ui>";

// The lead byte of U+00A0 in UTF-8: what a one-byte separator holds for a
// locale that groups digits with a no-break space. Alone it is not text.
constexpr unsigned char kNoBreakSpaceLead = 0xC2;

// Indices and keys of the records, largest key first; only the first
// `length` pairs are put in order, and ties fall as they may.
template <typename Key, typename KeyOf>
std::vector<std::pair<uint64_t, Key>> largest_first(const std::vector<Clusters::f_info>& files, size_t length,
                                                    KeyOf key_of)
{
    std::vector<std::pair<uint64_t, Key>> pairs;
    pairs.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i)
        pairs.emplace_back(i, key_of(files[i]));
    size_t shown = std::min(length, pairs.size());
    std::partial_sort(pairs.begin(), pairs.begin() + shown, pairs.end(),
                      [](const auto& a, const auto& b) { return a.second > b.second; });
    pairs.resize(shown);
    return pairs;
}

} // namespace

// Numeric punctuation of the environment's locale with a plain space as
// thousands separator; everything else stays the locale's own.
class numpunct_spacets : public std::numpunct_byname<char> {
public:
    // A reference count of 0: the locale it is installed in owns it.
    numpunct_spacets() : std::numpunct_byname<char>("", 0) {}

protected:
    ~numpunct_spacets() override = default;
    char do_thousands_sep() const override { return ' '; }
};

// The environment's locale for every stream, with a no-break space
// separator replaced by a plain one. A locale the environment names but the
// system lacks leaves the streams in the classic locale.
void install_number_locale()
{
    std::locale environment = std::locale::classic();
    try {
        environment = std::locale("");
    } catch (const std::runtime_error&) {
        std::cerr << "shardlens: the locale of the environment is not available; numbers use the C locale"
                  << std::endl;
    }
    char separator = std::use_facet<std::numpunct<char>>(environment).thousands_sep();
    if (static_cast<unsigned char>(separator) == kNoBreakSpaceLead)
        std::locale::global(std::locale(environment, new numpunct_spacets));
    else
        std::locale::global(environment);
}

class GraphWindow : public Gtk::Window {
public:
    GraphWindow();
    ~GraphWindow() override;

    void scan_dir(const Glib::ustring& dir);
    // Scans `dir` through the privileged helper, so the map holds what
    // this user may not read; a scan that never began (no polkit, the
    // authentication cancelled) only says so in the status bar.
    void scan_as_administrator(const std::string& dir);
    void show_directory_in_title(const Glib::ustring& dir);

    void on_action_main_open();
    void on_action_main_open_mountpoint();
    void on_action_main_open_as_administrator();
    void on_action_main_quit();
    void on_action_view_most_fragmented();
    void on_action_view_most_severe();
    void on_action_view_restore();

    Fragmap fragmap;
    Clusters clusters;
    FilelistView filelist;
    Glib::RefPtr<Gtk::ActionGroup> action_group;
    Glib::RefPtr<Gtk::UIManager> ui_manager;
    Gtk::Statusbar statusbar;
    unsigned int statusbar_context;
    // What "Open as administrator..." runs: pkexec and the installed helper.
    HelperCommand administrator_command;
    // The directory the map shows; empty before the first scan.
    std::string shown_root;

private:
    // The map of the records just scanned.
    void show_scan();
    void show_status(const std::string& text);
    void add_actions();
    Gtk::Widget* build_menubar();
    void pack_widgets(Gtk::Widget& menubar);
    template <typename Pairs>
    void show_files(const Pairs& pairs);
};

GraphWindow::GraphWindow()
    : Gtk::Window(Gtk::WINDOW_TOPLEVEL), statusbar_context(0), administrator_command(installed_helper_command())
{
    show_directory_in_title("void");
    set_default_size(800, 560);

    fragmap.attach_clusters(clusters);
    fragmap.attach_filelist_widget(filelist);
    statusbar_context = statusbar.get_context_id("main");
    fragmap.attach_statusbar(&statusbar, statusbar_context);

    add_actions();
    pack_widgets(*build_menubar());
    show_all_children();
}

GraphWindow::~GraphWindow() = default;

void GraphWindow::add_actions()
{
    action_group = Gtk::ActionGroup::create();
    auto add = [this](const char* name, const char* label, void (GraphWindow::*handler)()) {
        auto action = Gtk::Action::create(name, label, "");
        if (handler)
            action_group->add(action, sigc::mem_fun(*this, handler));
        else
            action_group->add(action);
    };
    add("MenuMain", "Shardlens", nullptr);
    add("MainOpen", "Open directory...", &GraphWindow::on_action_main_open);
    add("MainOpenMountpoint", "Open mountpoint...", &GraphWindow::on_action_main_open_mountpoint);
    add("MainOpenAsAdministrator", "Open as administrator...", &GraphWindow::on_action_main_open_as_administrator);
    add("MainQuit", "Quit", &GraphWindow::on_action_main_quit);
    add("MenuView", "View", nullptr);
    add("ViewFragmented", "Most fragmented files", &GraphWindow::on_action_view_most_fragmented);
    add("ViewSevere", "Files with highest severity", &GraphWindow::on_action_view_most_severe);
    add("ViewRestore", "Restore regular view", &GraphWindow::on_action_view_restore);
}

Gtk::Widget* GraphWindow::build_menubar()
{
    ui_manager = Gtk::UIManager::create();
    ui_manager->insert_action_group(action_group, 0);
    add_accel_group(ui_manager->get_accel_group());
    // The definition is a constant, so it cannot fail here.
    ui_manager->add_ui_from_string(kUiDefinition);
    return ui_manager->get_widget("/MenuBar");
}

void GraphWindow::pack_widgets(Gtk::Widget& menubar)
{
    auto* scrolled = Gtk::manage(new Gtk::ScrolledWindow());
    scrolled->add(filelist);
    auto* paned = Gtk::manage(new Gtk::Paned(Gtk::ORIENTATION_VERTICAL));
    paned->pack1(fragmap, true, false);
    paned->pack2(*scrolled, true, false);
    auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
    box->pack_start(menubar, false, false, 0);
    box->pack_start(*paned, true, true, 0);
    box->pack_start(statusbar, false, false, 0);
    add(*box);
}

void GraphWindow::show_directory_in_title(const Glib::ustring& dir)
{
    set_title("shardlens - " + util::display_name(dir));
}

void GraphWindow::scan_dir(const Glib::ustring& dir)
{
    show_directory_in_title(dir);
    filelist.clear();
    clusters.collect_fragments(dir);
    shown_root = dir;
    show_scan();
}

void GraphWindow::show_scan()
{
    // A cluster highlighted before listed records of the last scan; left
    // highlighted, a press on it would not list the new ones.
    fragmap.set_mode(Fragmap::MODE_NORMAL);
    clusters.create_coarse_map(kCoarseCellBlocks);
    fragmap.recalculate_sizes();
    fragmap.queue_draw();
}

void GraphWindow::show_status(const std::string& text)
{
    statusbar.remove_all_messages(statusbar_context);
    statusbar.push(util::display_name(text), statusbar_context);
}

void GraphWindow::scan_as_administrator(const std::string& dir)
{
    HelperScanResult result;
    const bool began = clusters.collect_records([&](scan::Consumer& consumer) {
        result = scan_through_helper(administrator_command, dir, consumer, clusters.progress);
        return result.summary;
    });
    if (began) {
        show_directory_in_title(dir);
        filelist.clear();
        shown_root = dir;
        show_scan();
        scan::print_record_count(clusters.files.size());
    }
    if (!result.message.empty())
        show_status(result.message);
}

void GraphWindow::on_action_main_open()
{
    Gtk::FileChooserDialog dialog(*this, "Select directory", Gtk::FILE_CHOOSER_ACTION_SELECT_FOLDER);
    dialog.add_button(Gtk::Stock::CANCEL, Gtk::RESPONSE_CANCEL);
    dialog.add_button(Gtk::Stock::OK, Gtk::RESPONSE_OK);
    if (dialog.run() == Gtk::RESPONSE_OK)
        scan_dir(Glib::ustring(dialog.get_filename()));
}

void GraphWindow::on_action_main_open_mountpoint()
{
    MountpointSelectDialog dialog;
    if (dialog.run() == Gtk::RESPONSE_OK)
        scan_dir(dialog.get_path());
}

void GraphWindow::on_action_main_open_as_administrator()
{
    Gtk::FileChooserDialog dialog(*this, "Select directory or mount point to scan as administrator",
                                  Gtk::FILE_CHOOSER_ACTION_SELECT_FOLDER);
    dialog.add_button(Gtk::Stock::CANCEL, Gtk::RESPONSE_CANCEL);
    dialog.add_button(Gtk::Stock::OK, Gtk::RESPONSE_OK);
    // Most often the tree just scanned as the user is to be scanned again.
    if (!shown_root.empty())
        dialog.set_current_folder(shown_root);
    if (dialog.run() != Gtk::RESPONSE_OK)
        return;
    dialog.hide();
    scan_as_administrator(dialog.get_filename());
}

void GraphWindow::on_action_main_quit()
{
    hide();
}

template <typename Pairs>
void GraphWindow::show_files(const Pairs& pairs)
{
    std::vector<Clusters::f_info>& files = clusters.get_files();
    filelist.clear();
    for (const auto& pair : pairs) {
        const Clusters::f_info& file = files[pair.first];
        filelist.add_file_info(int(pair.first), int(file.extents.size()), file.severity, file.is_dir,
                               static_cast<unsigned long long>(file.size), file.name);
    }
}

void GraphWindow::on_action_view_most_fragmented()
{
    show_files(largest_first<uint64_t>(clusters.get_files(), kViewLength,
                                       [](const Clusters::f_info& f) { return uint64_t(f.extents.size()); }));
}

void GraphWindow::on_action_view_most_severe()
{
    show_files(largest_first<double>(clusters.get_files(), kViewLength,
                                     [](const Clusters::f_info& f) { return f.severity; }));
}

void GraphWindow::on_action_view_restore()
{
    fragmap.set_mode(Fragmap::MODE_NORMAL);
    filelist.clear();
    fragmap.queue_draw();
}

// The program, with `administrator` as what "Open as administrator..."
// runs. Test programs give a stand-in for pkexec here; the shipped one
// always gives pkexec and the installed helper.
int run_viewer(int argc, char* argv[], const HelperCommand& administrator)
{
    // Checked first so that a missing display gets one plain line and a
    // status instead of the toolkit's warning.
    if (!gtk_init_check(&argc, &argv)) {
        const char* display = gdk_get_display_arg_name();
        if (display == nullptr)
            display = std::getenv("DISPLAY");
        if (display == nullptr || *display == '\0')
            std::cerr << "shardlens: no display to open (DISPLAY is not set); it needs a graphical session"
                      << std::endl;
        else
            std::cerr << "shardlens: cannot open display " << display << "; it needs a graphical session"
                      << std::endl;
        return 1;
    }
    Gtk::Main kit(argc, argv, true);
    install_number_locale();

    GraphWindow window;
    window.administrator_command = administrator;
    if (argc > 1)
        window.scan_dir(Glib::ustring(argv[1]));
    Gtk::Main::run(window);
    return 0;
}

int main(int argc, char* argv[])
{
    return run_viewer(argc, argv, installed_helper_command());
}
