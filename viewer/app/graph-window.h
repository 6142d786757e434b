// SPDX-License-Identifier: GPL-2.0-or-later
// The main window: map, file list and status bar under a menu bar, the scan
// that runs beside it, the directory view and the search beside the list,
// and the views and dialogs its menus open.
#pragma once

#include "view/clusters.h"
#include "dialogs/file-details-dialog.h"
#include "list/directory-view.h"
#include "list/file-search.h"
#include "list/filelist-widget.h"
#include "map/fragmap-widget.h"
#include "scan/helper-scan.h"
#include "scan/helper-scan-source.h"
#include "scan/saved-scan-source.h"
#include "map/legend-widget.h"
#include "scan/live-scan.h"
#include "scan/scan-history.h"
#include "scan/scan-summary.h"
#include "map/space-layer.h"

#include <gtkmm.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class GraphWindow : public Gtk::ApplicationWindow {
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
    // Opens a scan saved by shardtally save, perhaps on another machine: the
    // window keeps what it shows until the whole file has been read, and a
    // file that holds no whole scan only says why in the status bar (and on
    // standard error when `complain_on_stderr`, for a command-line operand).
    void open_saved_scan(const std::string& path, bool complain_on_stderr = false);
    void show_directory_in_title(const Glib::ustring& dir);
    // What follows every scan: the summary, and a fitted map the first time;
    // the summary says when the scan was made as administrator.
    void after_scan(const Glib::ustring& dir, bool as_administrator = false, bool from_saved_scan = false);
    // After a scan of this machine read to its end: keeps its figures for
    // `dir` and says in the summary what changed since the scan before.
    void keep_scan_figures(const std::string& dir);

    void on_action_main_open();
    void on_action_main_open_mountpoint();
    void on_action_main_open_as_administrator();
    void on_action_main_open_saved_scan();
    void on_action_main_stop_scan();
    void on_action_main_quit();
    void on_action_view_most_fragmented();
    void on_action_view_most_severe();
    void on_action_view_restore();
    void on_action_view_zoom_in();
    void on_action_view_zoom_out();
    void on_action_view_zoom_fit();
    void on_action_view_summary();
    void on_action_find();
    void on_action_export_map();
    void on_action_export_list();
    void on_action_help_manual();
    void on_action_about();
    void on_file_activated(int file_index);
    // The folder the directory chooser opens in.
    std::string chooser_start_folder() const;

    Fragmap fragmap;
    Clusters clusters;
    SpaceLayer space_layer; // over clusters.space_map
    FilelistView filelist;
    DirectoryView directory_view; // shown beside the list by "Directory tree"
    Gtk::SearchBar search_bar;    // Control+F: find scanned entries by name
    Gtk::SearchEntry search_entry;
    Gtk::MenuBar menubar; // bound to the menus' model (window-menus.cpp)
    // Enabled while a scan runs.
    Glib::RefPtr<Gio::SimpleAction> stop_scan_action;
    // Its boolean state is whether the views leave directories out.
    Glib::RefPtr<Gio::SimpleAction> regular_only;
    // Its boolean state is whether the directory view is shown.
    Glib::RefPtr<Gio::SimpleAction> directory_tree_shown;
    Gtk::Statusbar statusbar;
    unsigned int statusbar_context;
    unsigned int summary_context;
    unsigned int search_context;
    MapLegend legend;
    Gtk::Paned* paned;                 // managed by the window
    Gtk::Paned* lists = nullptr;       // the directory view and the file list; managed
    Gtk::ScrolledWindow* directory_scroller = nullptr; // managed
    std::unique_ptr<FileDetailsDialog> details;
    std::string settings_dir;          // where the window's size is remembered
    std::string history_dir;           // where the last scans' figures are kept
    std::string change_since_previous; // for the summary; empty after a first scan
    Glib::ustring last_scan_dir;       // empty before the first scan
    std::string last_export_folder;    // where the save chooser was last taken
    ScanSummary summary;
    // What "Open as administrator..." runs: pkexec and the installed helper.
    HelperCommand administrator_command = installed_helper_command();
    // Where "Manual" opens the manual page.
    Glib::ustring manual_uri = "man:shardlens";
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
    // How the map follows the records: extended by the new ones while the
    // device and the earlier records stay, built anew otherwise.
    enum class MapUpdate { Follow, Rebuild };

    // Menus and actions (window-menus.cpp).
    void add_actions();
    void on_regular_only_changed(const Glib::VariantBase& state);
    void on_directory_tree_changed(const Glib::VariantBase& state);
    Glib::RefPtr<Gio::Menu> menu_model() const;
    void add_accelerators();
    // Lets `accelerator` activate the window's `action` while it is enabled.
    void bind_key(const char* action, const char* accelerator);

    // Scans (window-scan.cpp).
    void on_scan_tick();
    void on_scan_finished();
    // Starts a scan whose source fills the engine only once it began.
    void start_deferred_scan(std::unique_ptr<ScanSource> source);
    void show_deferred_scan_once_begun();
    // Takes the records that arrived since the last call into the map.
    void take_new_records();
    // Brings the map up to the records; true when it was built anew.
    bool update_map(MapUpdate how);
    void set_scan_running(bool running);

    void show_view(View view);
    // The directory view and the search (window-find.cpp).
    void link_directories_and_search();
    void on_search_changed();
    bool search_slice();
    void show_found();
    void on_list_selection(const std::vector<int>& file_indices);
    // Drops what was made of the records, which are about to go.
    void forget_record_views();
    void apply_settings();
    void pack_widgets();
    template <typename Pairs>
    void show_files(const Pairs& pairs);
    // A folder chosen in a dialog titled `title`; "" when cancelled.
    std::string choose_folder(const char* title);
    // A save chooser; the chosen path, or "" when cancelled.
    std::string choose_save_path(const char* title, const std::string& name,
                                 const std::vector<std::pair<const char*, const char*>>& filters);

    Glib::RefPtr<Gtk::AccelGroup> accelerators;
    // The administrator or saved scan running or just ended, which leaves
    // the window as it was until it begins; null for a local one. Owned by
    // live_scan.
    ScanSource* deferred_scan = nullptr;
    bool deferred_scan_shown = false;     // its title and list are up
    bool scan_as_administrator_running = false;
    bool complaint_on_stderr = false;     // a refused saved scan says so there too
    View shown_view = View::None;
    FileSearch search;
    sigc::connection search_step;
    // The list holds what the search found: a selection there also
    // scrolls the map to the file.
    bool listing_found = false;
    // What the map was last built from: the device's blocks and the records.
    uint64_t mapped_blocks = 0;
    size_t mapped_files = 0;
};
