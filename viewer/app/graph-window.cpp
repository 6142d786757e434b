// SPDX-License-Identifier: GPL-2.0-or-later
// The main window: its parts and their layout, the views and dialogs its
// menus open, and the size it remembers.
#include "graph-window.h"
#include "i18n.h"
#include "export/map-export.h"
#include "map/map-list-link.h"
#include "dialogs/mountpoint-select-dialog.h"
#include "record/severity.h"
#include "util.h"
#include "app/window-settings.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace {

// How many files the two ranked views put in the list.
constexpr size_t kViewLength = 40;

// Indices and keys of the records, largest key first; only the first
// `length` pairs are put in order, and ties fall as they may.
// With `regular_only`, directories are left out before the ranking.
template <typename Key, typename KeyOf>
std::vector<std::pair<uint64_t, Key>> largest_first(const Clusters::FilesLock& files, size_t length,
                                                    KeyOf key_of, bool regular_only = false)
{
    // Each pair keeps the record's index next to its key, so the caller can find the record again
    // after sorting. The indices mean something only while the caller's lock on `files` is held.
    std::vector<std::pair<uint64_t, Key>> pairs;
    pairs.reserve(files.size());
    for (size_t i = 0; i < files.size(); ++i)
        if (!(regular_only && files[i].is_dir))
            pairs.emplace_back(i, key_of(files[i]));
    // Fewer records than asked for, or none, must not move the middle iterator of partial_sort
    // past the end.
    size_t shown = std::min(length, pairs.size());
    std::partial_sort(pairs.begin(), pairs.begin() + shown, pairs.end(),
                      [](const auto& a, const auto& b) { return a.second > b.second; });
    pairs.resize(shown);
    return pairs;
}

} // namespace

// The order of the steps matters: the status bar contexts are fetched before the map is given one,
// and the widgets are packed before the settings are applied, because pack_widgets creates the
// pane whose position apply_settings restores.
GraphWindow::GraphWindow()
    : statusbar_context(0),
      summary_context(0),
      search_context(0),
      paned(nullptr),
      settings_dir(g_get_user_config_dir()),
      history_dir(g_get_user_state_dir()),
      scan_context(0),
      live_scan(clusters)
{
    show_directory_in_title("void");
    set_default_size(800, 560);

    fragmap.attach_clusters(clusters);
    space_layer.attach(&clusters.space_map);
    fragmap.attach_space_layer(&space_layer);
    link_map_and_list(fragmap, filelist);
    link_directories_and_search();
    filelist.signal_file_activated().connect(sigc::mem_fun(*this, &GraphWindow::on_file_activated));
    statusbar_context = statusbar.get_context_id("main");
    summary_context = statusbar.get_context_id("summary");
    search_context = statusbar.get_context_id("search");
    scan_context = statusbar.get_context_id("scan");
    fragmap.attach_statusbar(&statusbar, statusbar_context);
    wrap_status_lines(statusbar);
    live_scan.set_handlers([this]() { on_scan_tick(); }, [this]() { on_scan_finished(); });

    add_actions();
    pack_widgets();
    apply_settings();
    show_all_children();
    // show_all_children has just shown every packed widget, so the directory view has to be hidden
    // after it.
    directory_scroller->hide();
}

GraphWindow::~GraphWindow() = default;

// Nests the widgets from the inside out: search bar above file list, directory view to their left,
// map and legend above both, and menu and status bar around the whole. The containers made here
// are managed, so their parents delete them; the pointers kept in members do not own them.
void GraphWindow::pack_widgets()
{
    auto* scrolled = Gtk::manage(new Gtk::ScrolledWindow());
    scrolled->add(filelist);
    // The search bar takes no room until Control+F opens it, and the
    // directory view none until it is asked for: the window looks as it
    // did without them.
    search_bar.add(search_entry);
    search_bar.connect_entry(search_entry);
    search_bar.set_show_close_button(true);
    auto* found_and_files = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
    found_and_files->pack_start(search_bar, false, false, 0);
    found_and_files->pack_start(*scrolled, true, true, 0);
    directory_scroller = Gtk::manage(new Gtk::ScrolledWindow());
    directory_scroller->add(directory_view);
    lists = Gtk::manage(new Gtk::Paned(Gtk::ORIENTATION_HORIZONTAL));
    // In both panes the children may grow but not shrink below their minimum size, so dragging a
    // divider cannot squeeze one away.
    lists->pack1(*directory_scroller, true, false);
    lists->pack2(*found_and_files, true, false);
    auto* map_and_legend = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL, 0));
    map_and_legend->pack_start(fragmap, true, true, 0);
    map_and_legend->pack_start(legend, false, false, 0);
    paned = Gtk::manage(new Gtk::Paned(Gtk::ORIENTATION_VERTICAL));
    paned->pack1(*map_and_legend, true, false);
    paned->pack2(*lists, true, false);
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

std::string GraphWindow::chooser_start_folder() const
{
    // The last scanned directory may have been removed or unmounted since, so it is tested again
    // each time a chooser opens.
    if (!last_scan_dir.empty() && Glib::file_test(last_scan_dir, Glib::FILE_TEST_IS_DIR))
        return last_scan_dir;
    return Glib::get_current_dir();
}

std::string GraphWindow::choose_folder(const char* title)
{
    Gtk::FileChooserDialog dialog(*this, title, Gtk::FILE_CHOOSER_ACTION_SELECT_FOLDER);
    dialog.add_button(util::toolkit_button_label("_Cancel"), Gtk::RESPONSE_CANCEL);
    dialog.add_button(util::toolkit_button_label("_OK"), Gtk::RESPONSE_OK);
    // Opened in a real folder, OK picks it even before anything is
    // selected; the empty "Recent" page would leave nothing to pick.
    dialog.set_current_folder(chooser_start_folder());
    // An empty string stands for a cancelled dialog, and the callers start no scan on it.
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
    // Hiding the window runs on_hide, which stores its size and divider position.
    hide();
}

template <typename Pairs>
void GraphWindow::show_files(const Pairs& pairs)
{
    // show_view holds a FilesLock of its own while it calls this, so the lock has to allow nesting
    // within one thread. That outer lock also keeps the ranked indices matched to their records
    // until the rows are added.
    const Clusters::FilesLock files(clusters);
    FilelistView::Fill fill(filelist);
    for (const auto& pair : pairs)
        filelist.add_file_record(int(pair.first), files[pair.first]);
}

// Ranks the records as they stand now and puts the first kViewLength in the file list. View::None
// is only noted in shown_view: it fills nothing and leaves listing_found as it was.
void GraphWindow::show_view(View view)
{
    const Clusters::FilesLock files(clusters); // a scan may be appending
    shown_view = view;
    // A ranked view replaces whatever a search had listed, so the list no longer counts as found
    // files.
    if (view != View::None)
        listing_found = false;
    bool regular = false;
    regular_only->get_state(regular);
    // The two rankings differ only in their key: a whole number of fragments here, a
    // floating-point severity below. Both leave out directories when the regular_only action is
    // on.
    if (view == View::MostFragmented)
        show_files(largest_first<uint64_t>(
            files, kViewLength,
            [](const Clusters::f_info& f) { return uint64_t(severity::fragment_count(f.extents)); }, regular));
    else if (view == View::MostSevere)
        show_files(largest_first<double>(
            files, kViewLength, [](const Clusters::f_info& f) { return f.severity; }, regular));
}

void GraphWindow::on_action_view_most_fragmented()
{
    show_view(View::MostFragmented);
}

void GraphWindow::on_action_view_most_severe()
{
    show_view(View::MostSevere);
}

void GraphWindow::on_action_view_restore()
{
    // Both marks are reset along with the list, so that neither a ranked view nor a search result
    // is still recorded as showing once the list is empty.
    shown_view = View::None;
    listing_found = false;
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
    const int64_t block_size = clusters.geometry().block_size; // before the store: the engine's lock order
    const Clusters::FilesLock files(clusters);                 // a scan may be appending
    // The index comes from a list row and is checked against the records as they are now. The
    // negative test comes first because the cast would turn -1 into a huge size.
    if (file_index < 0 || size_t(file_index) >= files.size())
        return;
    // The dialog is created on the first activation and kept; later activations fill the same one
    // with another file and bring it to the front.
    if (!details)
        details = std::make_unique<FileDetailsDialog>(*this);
    // A block size of zero or less is passed on as 1, so the dialog is never handed a zero.
    details->show_file(files[file_index], uint64_t(std::max<int64_t>(block_size, 1)));
    details->present();
    fragmap.show_files({file_index});
}

void GraphWindow::on_action_view_summary()
{
    ScanSummaryDialog dialog(*this, summary, last_scan_dir, change_since_previous);
    dialog.run();
}

// Compares the finished scan with the one remembered for the same directory, then remembers the
// new one. The text left in change_since_previous is what the summary dialog is given.
void GraphWindow::keep_scan_figures(const std::string& dir)
{
    change_since_previous.clear();
    // A stopped scan saw only part of the tree, so it is neither compared nor remembered, and the
    // older record stays for the next full scan. The text was cleared first so that no earlier
    // comparison lingers.
    if (summary.stopped)
        return;
    // The clock counts microseconds; the record takes whole seconds.
    const ScanRecord now = ScanRecord::of(summary, g_get_real_time() / G_USEC_PER_SEC);
    // The earlier record has to be read before remember() is called, or the scan could be compared
    // with itself. On the first scan of a directory there is none, and the text stays empty.
    if (const std::optional<ScanRecord> before = scan_history::previous(history_dir, dir))
        change_since_previous = scan_history::change_text(*before, now);
    scan_history::remember(history_dir, dir, now);
}

// Returns the chosen path, or an empty string when the dialog was cancelled. Each filter is a pair
// of a label and a file name pattern.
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
        // Callers only mark the labels with N_(), which leaves them untranslated; the lookup
        // happens here.
        filter->set_name(_(entry.first));
        filter->add_pattern(entry.second);
        dialog.add_filter(filter);
    }
    std::string path;
    if (dialog.run() == Gtk::RESPONSE_OK)
        path = dialog.get_filename();
    // Only a confirmed choice moves the folder the next export starts from; cancelling leaves it
    // alone.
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
    // The picture format is worked out from the path alone, so the name typed decides it and not
    // the filter selected in the dialog.
    export_map(fragmap, caption_of(fragmap, last_scan_dir), path, picture_format_for(path), error);
    statusbar.push(export_outcome(true, path, error), summary_context);
}

void GraphWindow::on_action_export_list()
{
    const std::string path = choose_save_path(_("Export list"), "files.csv", {{N_("CSV table"), "*.csv"}});
    if (path.empty())
        return;
    std::string error;
    // Success and failure both end in the status bar: export_outcome gets the path and the error
    // text and makes the message from them.
    export_list(filelist, path, error);
    statusbar.push(export_outcome(false, path, error), summary_context);
}

void GraphWindow::on_action_help_manual()
{
    // Launched here rather than by the toolkit, which would only log a
    // failure once it is too late to say so in the window.
    try {
        Gio::AppInfo::launch_default_for_uri(manual_uri, get_display()->get_app_launch_context());
    } catch (const Glib::Error&) {
        // No help viewer for the manual page: the terminal always has one.
        statusbar.remove_all_messages(statusbar_context);
        statusbar.push(_("No help viewer could open the manual page; read it in a terminal with: man shardlens"),
                       statusbar_context);
    }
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
    // Width decides for both dimensions: without a positive saved width the 800 by 560 set in the
    // constructor stays.
    if (saved.width > 0)
        set_default_size(saved.width, saved.height);
    // Zero is a valid divider position, so only a negative value counts as not saved.
    if (saved.split >= 0)
        paned->set_position(saved.split);
}

void GraphWindow::on_hide()
{
    WindowSettings settings;
    // Size and divider are read before the base handler runs, while the window is still laid out
    // on screen.
    get_size(settings.width, settings.height);
    settings.split = paned->get_position();
    settings.save(settings_dir);
    Gtk::Window::on_hide();
}

