// The viewer: the main window with map, file list and status bar, its
// menus, and the start-up that installs the number locale and scans the
// directory named on the command line.
#include "clusters.h"
#include "filelist-widget.h"
#include "fragmap-widget.h"
#include "i18n.h"
#include "live-scan.h"
#include "mountpoint-select-dialog.h"
#include "util.h"

#include <gtkmm.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <locale>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

constexpr unsigned int kCoarseCellBlocks = 2000;
constexpr size_t kViewLength = 40;

constexpr const char* kUiDefinition =
    "<ui>  <menubar name='MenuBar'>    <menu action='MenuMain'>      <menuitem action='MainOpen' />"
    "      <menuitem action='MainOpenMountpoint' />      <menuitem action='MainStopScan' />"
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

    // Starts a scan of `dir` beside the window, stopping one still running.
    void scan_dir(const Glib::ustring& dir);
    void scan_from(std::unique_ptr<ScanSource> source);
    void show_directory_in_title(const Glib::ustring& dir);

    void on_action_main_open();
    void on_action_main_open_mountpoint();
    void on_action_main_stop_scan();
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
    unsigned int scan_context;
    // Emitted on the toolkit's thread once a scan's end has been taken in.
    sigc::signal<void> signal_scan_finished;
    // Last so that it goes first: its thread is stopped and joined before
    // the engine and widgets it feeds are destroyed.
    LiveScan live_scan;

private:
    void on_scan_tick();
    void on_scan_finished();
    // Takes the records that arrived since the last call into the map.
    void take_new_records();
    void show_scan_status(const std::string& text);
    void add_actions();
    Gtk::Widget* build_menubar();
    void pack_widgets(Gtk::Widget& menubar);
    template <typename Pairs>
    void show_files(const Pairs& pairs);

    // What the map was last built from: the device's blocks and the records.
    uint64_t mapped_blocks = 0;
    size_t mapped_files = 0;
};

GraphWindow::GraphWindow()
    : Gtk::Window(Gtk::WINDOW_TOPLEVEL), statusbar_context(0), scan_context(0), live_scan(clusters)
{
    show_directory_in_title("void");
    set_default_size(800, 560);

    fragmap.attach_clusters(clusters);
    fragmap.attach_filelist_widget(filelist);
    statusbar_context = statusbar.get_context_id("main");
    scan_context = statusbar.get_context_id("scan");
    fragmap.attach_statusbar(&statusbar, statusbar_context);
    live_scan.set_handlers([this]() { on_scan_tick(); }, [this]() { on_scan_finished(); });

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
    // Escape stops a scan as the menu item does.
    auto stop = Gtk::Action::create("MainStopScan", _("Stop scan"), "");
    stop->set_sensitive(false);
    action_group->add(stop, Gtk::AccelKey("Escape"), sigc::mem_fun(*this, &GraphWindow::on_action_main_stop_scan));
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
    scan_from(std::make_unique<LocalScanSource>(dir));
}

void GraphWindow::scan_from(std::unique_ptr<ScanSource> source)
{
    show_directory_in_title(source->root());
    filelist.clear();
    live_scan.stop_and_wait();
    {
        // The records of the last scan go now, not when the new one
        // begins, so nothing drawn meanwhile mixes the two.
        Clusters::ClustersLock hold_clusters(clusters);
        Clusters::FilesLock hold_files(clusters);
        clusters.files.clear();
        clusters.create_coarse_map(kCoarseCellBlocks);
        clusters.clear_caches();
        mapped_blocks = clusters.device_blocks;
        mapped_files = 0;
    }
    live_scan.start(std::move(source));
    action_group->get_action("MainStopScan")->set_sensitive(true);
    on_scan_tick();
}

void GraphWindow::take_new_records()
{
    bool resized = false;
    {
        Clusters::ClustersLock hold_clusters(clusters);
        Clusters::FilesLock hold_files(clusters);
        if (clusters.device_blocks != mapped_blocks || clusters.files.size() < mapped_files) {
            clusters.create_coarse_map(kCoarseCellBlocks);
            clusters.clear_caches();
            mapped_blocks = clusters.device_blocks;
            resized = true;
        } else {
            clusters.extend_cluster_view(mapped_files);
        }
        mapped_files = clusters.files.size();
    }
    if (resized)
        fragmap.recalculate_sizes();
    fragmap.queue_draw();
}

void GraphWindow::show_scan_status(const std::string& text)
{
    statusbar.remove_all_messages(scan_context);
    statusbar.push(text, scan_context);
}

void GraphWindow::on_scan_tick()
{
    take_new_records();
    const scan::Progress& progress = clusters.progress;
    show_scan_status(scan_progress_text(progress.entries(), progress.bytes(), live_scan.elapsed_seconds(),
                                        progress.directory()));
}

void GraphWindow::on_scan_finished()
{
    action_group->get_action("MainStopScan")->set_sensitive(false);
    uint64_t fragmented = 0;
    {
        // As after a scan that ran before the first draw: a map built once
        // over all records for the device as it ended, and an empty cache.
        Clusters::ClustersLock hold_clusters(clusters);
        Clusters::FilesLock hold_files(clusters);
        clusters.create_coarse_map(kCoarseCellBlocks);
        clusters.clear_caches();
        mapped_blocks = clusters.device_blocks;
        mapped_files = clusters.files.size();
        for (const Clusters::f_info& file : clusters.files)
            fragmented += file.fragmented ? 1 : 0;
    }
    fragmap.recalculate_sizes();
    fragmap.queue_draw();
    show_scan_status(scan_end_text(live_scan.root(), mapped_files, clusters.unreadable_entries, fragmented,
                                   live_scan.elapsed_seconds(), clusters.scan_stopped));
    signal_scan_finished.emit();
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

void GraphWindow::on_action_main_stop_scan()
{
    live_scan.request_stop();
}

void GraphWindow::on_action_main_quit()
{
    hide();
}

template <typename Pairs>
void GraphWindow::show_files(const Pairs& pairs)
{
    std::vector<Clusters::f_info>& files = clusters.get_files();
    FilelistView::Fill fill(filelist);
    for (const auto& pair : pairs) {
        const Clusters::f_info& file = files[pair.first];
        filelist.add_file_info(int(pair.first), int(file.extents.size()), file.severity, file.is_dir,
                               static_cast<unsigned long long>(file.size), file.name);
    }
}

void GraphWindow::on_action_view_most_fragmented()
{
    Clusters::FilesLock hold(clusters); // a scan may be appending
    show_files(largest_first<uint64_t>(clusters.get_files(), kViewLength,
                                       [](const Clusters::f_info& f) { return uint64_t(f.extents.size()); }));
}

void GraphWindow::on_action_view_most_severe()
{
    Clusters::FilesLock hold(clusters);
    show_files(largest_first<double>(clusters.get_files(), kViewLength,
                                     [](const Clusters::f_info& f) { return f.severity; }));
}

void GraphWindow::on_action_view_restore()
{
    fragmap.set_mode(Fragmap::MODE_NORMAL);
    filelist.clear();
    fragmap.queue_draw();
}

int main(int argc, char* argv[])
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
    if (argc > 1)
        window.scan_dir(Glib::ustring(argv[1]));
    Gtk::Main::run(window);
    return 0;
}
