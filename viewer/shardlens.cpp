// SPDX-License-Identifier: GPL-2.0-or-later
// The viewer: the main window with map, file list and status bar, its
// menus, and the start-up that installs the number locale and scans the
// directory named on the command line.
#include "clusters.h"
#include "file-details-dialog.h"
#include "filelist-widget.h"
#include "fragmap-widget.h"
#include "helper-scan-source.h"
#include "i18n.h"
#include "legend-widget.h"
#include "live-scan.h"
#include "map-export.h"
#include "map-list-link.h"
#include "mountpoint-select-dialog.h"
#include "scan-summary.h"
#include "severity.h"
#include "space-layer.h"
#include "util.h"
#include "window-settings.h"

#include <gtkmm.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <locale>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr unsigned int kCoarseCellBlocks = 2000;
constexpr size_t kViewLength = 40;

constexpr const char* kUiDefinition =
    "<ui>  <menubar name='MenuBar'>    <menu action='MenuMain'>      <menuitem action='MainOpen' />"
    "      <menuitem action='MainOpenMountpoint' />      <menuitem action='MainOpenAsAdministrator' />"
    "      <menuitem action='MainStopScan' />      <separator />"
    "      <menuitem action='MainExportMap' />      <menuitem action='MainExportList' />      <separator />"
    "      <menuitem action='MainAbout' />      <menuitem action='MainQuit' />"
    "    </menu>    <menu action='MenuView'>      <menuitem action='ViewFragmented' />"
    "      <menuitem action='ViewSevere' />      <menuitem action='ViewRegularOnly' />      <separator />"
    "      <menuitem action='ViewRestore' />      <separator />      <menuitem action='ViewZoomIn' />"
    "      <menuitem action='ViewZoomOut' />      <menuitem action='ViewZoomFit' />      <separator />"
    "      <menuitem action='ViewSummary' />    </menu>  </menubar></ui>";

// The lead byte of U+00A0 in UTF-8: what a one-byte separator holds for a
// locale that groups digits with a no-break space. Alone it is not text.
constexpr unsigned char kNoBreakSpaceLead = 0xC2;

// Indices and keys of the records, largest key first; only the first
// `length` pairs are put in order, and ties fall as they may.
// With `regular_only`, directories are left out before the ranking.
template <typename Key, typename KeyOf>
std::vector<std::pair<uint64_t, Key>> largest_first(const std::vector<Clusters::f_info>& files, size_t length,
                                                    KeyOf key_of, bool regular_only = false)
{
    std::vector<std::pair<uint64_t, Key>> pairs;
    pairs.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i)
        if (!(regular_only && files[i].is_dir))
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
    // Scans `dir` through the privileged helper, so the map holds what
    // this user may not read. Until the helper's stream names its device
    // the window keeps what it shows; a scan that never begins (no polkit,
    // the authentication cancelled) only says why in the status bar.
    void scan_as_administrator(const std::string& dir);
    void show_directory_in_title(const Glib::ustring& dir);
    // What follows every scan: the summary, and a fitted map the first time.
    void after_scan(const Glib::ustring& dir);

    void on_action_main_open();
    void on_action_main_open_mountpoint();
    void on_action_main_open_as_administrator();
    void on_action_main_stop_scan();
    void on_action_main_quit();
    void on_action_view_most_fragmented();
    void on_action_view_most_severe();
    void on_action_view_restore();
    void on_action_view_regular_only();
    void on_action_view_zoom_in();
    void on_action_view_zoom_out();
    void on_action_view_zoom_fit();
    void on_action_view_summary();
    void on_action_export_map();
    void on_action_export_list();
    void on_action_about();
    void on_file_activated(int file_index);
    // The folder the directory chooser opens in.
    std::string chooser_start_folder() const;

    Fragmap fragmap;
    Clusters clusters;
    SpaceLayer space_layer; // over clusters.space_map
    FilelistView filelist;
    Glib::RefPtr<Gtk::ActionGroup> action_group;
    Glib::RefPtr<Gtk::UIManager> ui_manager;
    Gtk::Statusbar statusbar;
    unsigned int statusbar_context;
    unsigned int summary_context;
    MapLegend legend;
    Gtk::Paned* paned;                 // managed by the window
    Glib::RefPtr<Gtk::ToggleAction> regular_only;
    std::unique_ptr<FileDetailsDialog> details;
    std::string settings_dir;          // where the window's size is remembered
    Glib::ustring last_scan_dir;       // empty before the first scan
    std::string last_export_folder;    // where the save chooser was last taken
    ScanSummary summary;
    // What "Open as administrator..." runs: pkexec and the installed helper.
    HelperCommand administrator_command = installed_helper_command();
    unsigned int scan_context;
    // Emitted on the toolkit's thread once a scan's end has been taken in.
    sigc::signal<void> signal_scan_finished;
    // Last so that it goes first: its thread is stopped and joined before
    // the engine and widgets it feeds are destroyed.
    LiveScan live_scan;

protected:
    void on_hide() override;

private:
    enum class View { None, MostFragmented, MostSevere };
    void on_scan_tick();
    void on_scan_finished();
    // The administrator scan running or just ended; null for a local one.
    // Owned by live_scan.
    HelperScanSource* administrator_scan = nullptr;
    bool administrator_scan_shown = false; // its title and list are up
    void show_administrator_scan_once_begun();
    // Takes the records that arrived since the last call into the map.
    void take_new_records();
    void add_actions();
    void add_second_keys();
    void show_view(View view);
    void apply_settings();
    Gtk::Widget* build_menubar();
    void pack_widgets(Gtk::Widget& menubar);
    template <typename Pairs>
    void show_files(const Pairs& pairs);
    // A folder chosen in a dialog titled `title`; "" when cancelled.
    std::string choose_folder(const char* title);
    // A save chooser; the chosen path, or "" when cancelled.
    std::string choose_save_path(const char* title, const std::string& name,
                                 const std::vector<std::pair<const char*, const char*>>& filters);

    View shown_view = View::None;
    // What the map was last built from: the device's blocks and the records.
    uint64_t mapped_blocks = 0;
    size_t mapped_files = 0;
};

GraphWindow::GraphWindow()
    : Gtk::Window(Gtk::WINDOW_TOPLEVEL),
      statusbar_context(0),
      summary_context(0),
      paned(nullptr),
      settings_dir(g_get_user_config_dir()),
      scan_context(0),
      live_scan(clusters)
{
    show_directory_in_title("void");
    set_default_size(800, 560);

    fragmap.attach_clusters(clusters);
    space_layer.attach(&clusters.space_map);
    fragmap.attach_space_layer(&space_layer);
    link_map_and_list(fragmap, filelist);
    filelist.signal_file_activated().connect(sigc::mem_fun(*this, &GraphWindow::on_file_activated));
    statusbar_context = statusbar.get_context_id("main");
    summary_context = statusbar.get_context_id("summary");
    scan_context = statusbar.get_context_id("scan");
    fragmap.attach_statusbar(&statusbar, statusbar_context);
    wrap_status_lines(statusbar);
    live_scan.set_handlers([this]() { on_scan_tick(); }, [this]() { on_scan_finished(); });

    add_actions();
    pack_widgets(*build_menubar());
    apply_settings();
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
    auto add_keyed = [this](const char* name, const char* label, const char* accelerator,
                            void (GraphWindow::*handler)()) {
        action_group->add(Gtk::Action::create(name, label, ""), Gtk::AccelKey(accelerator),
                          sigc::mem_fun(*this, handler));
    };
    add("MenuMain", _("Shardlens"), nullptr);
    add_keyed("MainOpen", _("Open directory..."), "<control>o", &GraphWindow::on_action_main_open);
    add_keyed("MainOpenMountpoint", _("Open mountpoint..."), "<control>m", &GraphWindow::on_action_main_open_mountpoint);
    add("MainOpenAsAdministrator", _("Open as administrator..."), &GraphWindow::on_action_main_open_as_administrator);
    // Escape stops a scan as the menu item does.
    add_keyed("MainStopScan", _("Stop scan"), "Escape", &GraphWindow::on_action_main_stop_scan);
    action_group->get_action("MainStopScan")->set_sensitive(false);
    add_keyed("MainExportMap", _("Export map..."), "<control>e", &GraphWindow::on_action_export_map);
    add_keyed("MainExportList", _("Export list..."), "<control><shift>e", &GraphWindow::on_action_export_list);
    add("MainAbout", _("About"), &GraphWindow::on_action_about);
    add_keyed("MainQuit", _("Quit"), "<control>q", &GraphWindow::on_action_main_quit);
    add("MenuView", _("View"), nullptr);
    add("ViewFragmented", _("Most fragmented files"), &GraphWindow::on_action_view_most_fragmented);
    add("ViewSevere", _("Files with highest severity"), &GraphWindow::on_action_view_most_severe);
    regular_only = Gtk::ToggleAction::create("ViewRegularOnly", _("Regular files only"), "", false);
    action_group->add(regular_only, sigc::mem_fun(*this, &GraphWindow::on_action_view_regular_only));
    add("ViewRestore", _("Restore regular view"), &GraphWindow::on_action_view_restore);
    add_keyed("ViewZoomIn", _("Zoom in"), "<control>plus", &GraphWindow::on_action_view_zoom_in);
    add_keyed("ViewZoomOut", _("Zoom out"), "<control>minus", &GraphWindow::on_action_view_zoom_out);
    add_keyed("ViewZoomFit", _("Zoom to fit"), "<control>0", &GraphWindow::on_action_view_zoom_fit);
    add("ViewSummary", _("Scan summary..."), &GraphWindow::on_action_view_summary);
}

Gtk::Widget* GraphWindow::build_menubar()
{
    ui_manager = Gtk::UIManager::create();
    ui_manager->insert_action_group(action_group, 0);
    add_accel_group(ui_manager->get_accel_group());
    // The definition is a constant, so it cannot fail here.
    ui_manager->add_ui_from_string(kUiDefinition);
    add_second_keys();
    return ui_manager->get_widget("/MenuBar");
}

void GraphWindow::add_second_keys()
{
    // Control with "=" (plus without Shift) and the keypad's keys zoom too,
    // as in other programs; a menu shows only one key per item.
    struct SecondKey {
        const char* item;
        guint key;
    };
    const SecondKey keys[] = {
        {"/MenuBar/MenuView/ViewZoomIn", GDK_KEY_equal},     {"/MenuBar/MenuView/ViewZoomIn", GDK_KEY_KP_Add},
        {"/MenuBar/MenuView/ViewZoomOut", GDK_KEY_KP_Subtract}, {"/MenuBar/MenuView/ViewZoomFit", GDK_KEY_KP_0},
    };
    for (const SecondKey& key : keys)
        ui_manager->get_widget(key.item)->add_accelerator("activate", ui_manager->get_accel_group(), key.key,
                                                          Gdk::CONTROL_MASK, Gtk::AccelFlags(0));
}

void GraphWindow::pack_widgets(Gtk::Widget& menubar)
{
    auto* scrolled = Gtk::manage(new Gtk::ScrolledWindow());
    scrolled->add(filelist);
    auto* map_and_legend = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
    map_and_legend->pack_start(fragmap, true, true, 0);
    map_and_legend->pack_start(legend, false, false, 0);
    paned = Gtk::manage(new Gtk::Paned(Gtk::ORIENTATION_VERTICAL));
    paned->pack1(*map_and_legend, true, false);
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
    administrator_scan = nullptr;
    // A cluster highlighted before listed records of the last scan; left
    // highlighted, a press on it would not list the new ones.
    fragmap.set_mode(Fragmap::MODE_NORMAL);
    {
        // The records of the last scan go now, not when the new one
        // begins, so nothing drawn meanwhile mixes the two.
        Clusters::ClustersLock hold_clusters(clusters);
        Clusters::FilesLock hold_files(clusters);
        clusters.files.clear();
        clusters.space_map = SpaceMap(); // the last device's, until this scan reads its own
        clusters.create_coarse_map(kCoarseCellBlocks);
        clusters.clear_caches();
        mapped_blocks = clusters.device_blocks;
        mapped_files = 0;
    }
    live_scan.start(std::move(source));
    action_group->get_action("MainStopScan")->set_sensitive(true);
    on_scan_tick();
}

void GraphWindow::scan_as_administrator(const std::string& dir)
{
    live_scan.stop_and_wait();
    auto source = std::make_unique<HelperScanSource>(administrator_command, dir);
    administrator_scan = source.get();
    administrator_scan_shown = false;
    // What the map shows stays until the helper's records begin: the
    // engine empties its list then, and the next tick rebuilds the map.
    live_scan.start(std::move(source));
    action_group->get_action("MainStopScan")->set_sensitive(true);
    on_scan_tick();
}

void GraphWindow::show_administrator_scan_once_begun()
{
    if (!administrator_scan || administrator_scan_shown || !administrator_scan->began())
        return;
    administrator_scan_shown = true;
    show_directory_in_title(administrator_scan->root());
    filelist.clear();
    fragmap.set_mode(Fragmap::MODE_NORMAL);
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
    if (resized) {
        // The first scan is fitted as soon as the device's size is known.
        if (last_scan_dir.empty())
            fragmap.fit_when_allocated();
        fragmap.recalculate_sizes();
    }
    fragmap.queue_draw();
}

void GraphWindow::on_scan_tick()
{
    show_administrator_scan_once_begun();
    take_new_records();
    const scan::Progress& progress = clusters.progress;
    statusbar.remove_all_messages(scan_context);
    statusbar.push(scan_progress_text(progress.entries(), progress.bytes(), live_scan.elapsed_seconds(),
                                      progress.directory()),
                   scan_context);
}

void GraphWindow::on_scan_finished()
{
    action_group->get_action("MainStopScan")->set_sensitive(false);
    const std::string complaint = administrator_scan ? administrator_scan->message() : std::string();
    if (administrator_scan && !administrator_scan->began()) {
        // Nothing was scanned: the window keeps what it showed.
        administrator_scan = nullptr;
        statusbar.remove_all_messages(scan_context);
        statusbar.remove_all_messages(statusbar_context);
        statusbar.push(util::display_name(complaint), statusbar_context);
        signal_scan_finished.emit();
        return;
    }
    show_administrator_scan_once_begun();
    administrator_scan = nullptr;
    {
        // As after a scan that ran before the first draw: a map built once
        // over all records for the device as it ended, and an empty cache.
        Clusters::ClustersLock hold_clusters(clusters);
        Clusters::FilesLock hold_files(clusters);
        clusters.create_coarse_map(kCoarseCellBlocks);
        clusters.clear_caches();
        mapped_blocks = clusters.device_blocks;
        mapped_files = clusters.files.size();
    }
    fragmap.recalculate_sizes();
    fragmap.queue_draw();
    statusbar.remove_all_messages(scan_context);
    after_scan(live_scan.root());
    if (!complaint.empty()) {
        // A stream that broke off: the records so far stay, and why it ended is said.
        statusbar.remove_all_messages(statusbar_context);
        statusbar.push(util::display_name(complaint), statusbar_context);
    }
    signal_scan_finished.emit();
}

void GraphWindow::after_scan(const Glib::ustring& dir)
{
    // A device that grew to its furthest extent at the end is fitted anew,
    // unless the user has zoomed meanwhile.
    if (last_scan_dir.empty() || fragmap.keep_fitted)
        fragmap.fit_when_allocated();
    last_scan_dir = dir;
    legend.show_space_kinds(space_layer.active());
    summary = ScanSummary::of(clusters);
    statusbar.remove_all_messages(summary_context);
    statusbar.push(scan_end_text(dir, live_scan.elapsed_seconds(), clusters.scan_stopped,
                                 summary.status_line() + summary.map_source_note()),
                   summary_context);
}

std::string GraphWindow::chooser_start_folder() const
{
    if (!last_scan_dir.empty() && Glib::file_test(last_scan_dir, Glib::FILE_TEST_IS_DIR))
        return last_scan_dir;
    return Glib::get_current_dir();
}

std::string GraphWindow::choose_folder(const char* title)
{
    Gtk::FileChooserDialog dialog(*this, title, Gtk::FILE_CHOOSER_ACTION_SELECT_FOLDER);
    dialog.add_button(Gtk::Stock::CANCEL, Gtk::RESPONSE_CANCEL);
    dialog.add_button(Gtk::Stock::OK, Gtk::RESPONSE_OK);
    // Opened in a real folder, OK picks it even before anything is
    // selected; the empty "Recent" page would leave nothing to pick.
    dialog.set_current_folder(chooser_start_folder());
    return dialog.run() == Gtk::RESPONSE_OK ? std::string(dialog.get_filename()) : std::string();
}

void GraphWindow::on_action_main_open()
{
    // Scanned once the chooser is gone, so it is not left on screen
    // while the walk runs.
    const std::string chosen = choose_folder(_("Select directory"));
    if (!chosen.empty())
        scan_dir(Glib::ustring(chosen));
}

void GraphWindow::on_action_main_open_as_administrator()
{
    const std::string chosen = choose_folder(_("Select directory or mount point to scan as administrator"));
    if (!chosen.empty())
        scan_as_administrator(chosen);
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
    for (const auto& pair : pairs)
        filelist.add_file_record(int(pair.first), files[pair.first]);
}

void GraphWindow::show_view(View view)
{
    Clusters::FilesLock hold(clusters); // a scan may be appending
    shown_view = view;
    const bool regular = regular_only->get_active();
    if (view == View::MostFragmented)
        show_files(largest_first<uint64_t>(
            clusters.get_files(), kViewLength,
            [](const Clusters::f_info& f) { return uint64_t(severity::fragment_count(f.extents)); }, regular));
    else if (view == View::MostSevere)
        show_files(largest_first<double>(
            clusters.get_files(), kViewLength, [](const Clusters::f_info& f) { return f.severity; }, regular));
}

void GraphWindow::on_action_view_most_fragmented()
{
    show_view(View::MostFragmented);
}

void GraphWindow::on_action_view_most_severe()
{
    show_view(View::MostSevere);
}

void GraphWindow::on_action_view_regular_only()
{
    // A view on screen is listed again under the new rule.
    show_view(shown_view);
}

void GraphWindow::on_action_view_restore()
{
    shown_view = View::None;
    fragmap.set_mode(Fragmap::MODE_NORMAL);
    filelist.clear();
    fragmap.queue_draw();
}

void GraphWindow::on_action_view_zoom_in()
{
    fragmap.zoom_in();
}

void GraphWindow::on_action_view_zoom_out()
{
    fragmap.zoom_out();
}

void GraphWindow::on_action_view_zoom_fit()
{
    fragmap.zoom_to_fit();
}

void GraphWindow::on_file_activated(int file_index)
{
    Clusters::FilesLock hold(clusters); // a scan may be appending
    const std::vector<Clusters::f_info>& files = clusters.get_files();
    if (file_index < 0 || size_t(file_index) >= files.size())
        return;
    if (!details)
        details = std::make_unique<FileDetailsDialog>(*this);
    details->show_file(files[file_index], uint64_t(std::max<int64_t>(clusters.block_size, 1)));
    details->present();
    fragmap.show_files({file_index});
}

void GraphWindow::on_action_view_summary()
{
    ScanSummaryDialog dialog(*this, summary, last_scan_dir);
    dialog.run();
}

std::string GraphWindow::choose_save_path(const char* title, const std::string& name,
                                          const std::vector<std::pair<const char*, const char*>>& filters)
{
    Gtk::FileChooserDialog dialog(*this, title, Gtk::FILE_CHOOSER_ACTION_SAVE);
    dialog.add_button(_("_Cancel"), Gtk::RESPONSE_CANCEL);
    dialog.add_button(_("_Save"), Gtk::RESPONSE_OK);
    dialog.set_do_overwrite_confirmation(true);
    dialog.set_current_folder(export_start_folder(last_export_folder, name));
    dialog.set_current_name(name);
    for (const auto& entry : filters) {
        auto filter = Gtk::FileFilter::create();
        filter->set_name(_(entry.first));
        filter->add_pattern(entry.second);
        dialog.add_filter(filter);
    }
    std::string path;
    if (dialog.run() == Gtk::RESPONSE_OK)
        path = dialog.get_filename();
    if (!path.empty())
        last_export_folder = Glib::path_get_dirname(path);
    dialog.hide();
    return path;
}

void GraphWindow::on_action_export_map()
{
    const std::string path =
        choose_save_path(_("Export map"), "map.png", {{N_("PNG image"), "*.png"}, {N_("SVG image"), "*.svg"}});
    if (path.empty())
        return;
    std::string error;
    export_map(fragmap, caption_of(fragmap, last_scan_dir), path, picture_format_for(path), error);
    statusbar.push(export_outcome(true, path, error), summary_context);
}

void GraphWindow::on_action_export_list()
{
    const std::string path = choose_save_path(_("Export list"), "files.csv", {{N_("CSV table"), "*.csv"}});
    if (path.empty())
        return;
    std::string error;
    export_list(filelist, path, error);
    statusbar.push(export_outcome(false, path, error), summary_context);
}

void GraphWindow::on_action_about()
{
    Gtk::AboutDialog about;
    about.set_transient_for(*this);
    about.set_program_name("shardlens");
    // The installed icon when there is one; never the toolkit's "missing
    // image" in its place.
    if (Gtk::IconTheme::get_default()->has_icon("shardlens"))
        about.set_logo_icon_name("shardlens");
    else
        about.set_logo(MapLegend::picture(48));
    about.set_version(SHARDLENS_VERSION);
    about.set_comments(_("Shows where the files of a tree lie on the device and how fragmented each one is."));
    about.set_license(SHARDLENS_LICENSE);
    about.set_wrap_license(true);
    about.set_website(SHARDLENS_HOMEPAGE);
    about.set_website_label(SHARDLENS_HOMEPAGE);
    about.run();
}

void GraphWindow::apply_settings()
{
    const WindowSettings saved = WindowSettings::load(settings_dir);
    if (saved.width > 0)
        set_default_size(saved.width, saved.height);
    if (saved.split >= 0)
        paned->set_position(saved.split);
}

void GraphWindow::on_hide()
{
    WindowSettings settings;
    get_size(settings.width, settings.height);
    settings.split = paned->get_position();
    settings.save(settings_dir);
    Gtk::Window::on_hide();
}

namespace {

const char kUsage[] =
    "Usage: shardlens [OPTION...] [DIR]\n"
    "Draws the device of the file system holding DIR as a grid of clusters,\n"
    "coloured by how fragmented the files in them are.\n"
    "\n"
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

} // namespace

// The program, with `administrator` as what "Open as administrator..."
// runs. Test programs give a stand-in for pkexec here; the shipped one
// always gives pkexec and the installed helper.
int run_viewer(int argc, char* argv[], const HelperCommand& administrator)
{
    use_installed_translations();
    const std::string information = information_asked_for(argc, argv);
    if (!information.empty())
        return print_answer(information);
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
