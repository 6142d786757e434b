// SPDX-License-Identifier: GPL-2.0-or-later
// The main window's scans: started beside the window, taken into the map at
// every tick and once more at their end.
#include "graph-window.h"
#include "i18n.h"
#include "util.h"

#include <memory>
#include <string>
#include <utility>

namespace {

constexpr unsigned int kCoarseCellBlocks = 2000;

// The status line of a scan through the helper says so, since it may show
// what this user cannot read.
std::string marked_as_administrator(const std::string& text, bool as_administrator)
{
    if (!as_administrator)
        return text;
    // TRANSLATORS: %1 is the scan's status line, its progress or its summary.
    return Glib::ustring::compose(_("As administrator: %1"), text);
}

} // namespace

void GraphWindow::scan_dir(const Glib::ustring& dir)
{
    scan_from(std::make_unique<LocalScanSource>(dir));
}

void GraphWindow::scan_from(std::unique_ptr<ScanSource> source)
{
    show_directory_in_title(source->root());
    filelist.clear();
    forget_record_views();
    live_scan.stop_and_wait();
    deferred_scan = nullptr;
    scan_as_administrator_running = false;
    // A cluster highlighted before listed records of the last scan; left
    // highlighted, a press on it would not list the new ones.
    fragmap.set_mode(Fragmap::MODE_NORMAL);
    {
        // The records of the last scan go now, not when the new one
        // begins, so nothing drawn meanwhile mixes the two.
        Clusters::ClustersLock hold(clusters);
        clusters.space_map = SpaceMap(); // the last device's, until this scan reads its own
    }
    clusters.files.begin_scan();
    update_map(MapUpdate::Rebuild);
    live_scan.start(std::move(source));
    set_scan_running(true);
    on_scan_tick();
}

void GraphWindow::scan_as_administrator(const std::string& dir)
{
    start_deferred_scan(std::make_unique<HelperScanSource>(administrator_command, dir));
    scan_as_administrator_running = true;
    on_scan_tick();
}

void GraphWindow::open_saved_scan(const std::string& path, bool complain_on_stderr)
{
    start_deferred_scan(std::make_unique<SavedScanSource>(path));
    complaint_on_stderr = complain_on_stderr;
    on_scan_tick();
}

void GraphWindow::on_action_main_open_saved_scan()
{
    Gtk::FileChooserDialog dialog(*this, _("Open saved scan"), Gtk::FILE_CHOOSER_ACTION_OPEN);
    dialog.add_button(util::toolkit_button_label("_Cancel"), Gtk::RESPONSE_CANCEL);
    dialog.add_button(util::toolkit_button_label("_Open"), Gtk::RESPONSE_OK);
    auto saved = Gtk::FileFilter::create();
    saved->set_name(_("Saved scans"));
    saved->add_pattern("*.slscan");
    dialog.add_filter(saved);
    auto all = Gtk::FileFilter::create();
    all->set_name(_("All files"));
    all->add_pattern("*");
    dialog.add_filter(all);
    // Read once the chooser is gone, so it is not left on screen meanwhile.
    if (dialog.run() != Gtk::RESPONSE_OK)
        return;
    const std::string chosen = dialog.get_filename();
    dialog.hide();
    open_saved_scan(chosen);
}

void GraphWindow::start_deferred_scan(std::unique_ptr<ScanSource> source)
{
    live_scan.stop_and_wait();
    deferred_scan = source.get();
    deferred_scan_shown = false;
    scan_as_administrator_running = false;
    complaint_on_stderr = false;
    // What the map shows stays until the source's records begin: the
    // engine empties its list then, and the next tick rebuilds the map.
    live_scan.start(std::move(source));
    set_scan_running(true);
}

void GraphWindow::set_scan_running(bool running)
{
    stop_scan_action->set_enabled(running);
}

void GraphWindow::show_deferred_scan_once_begun()
{
    if (!deferred_scan || deferred_scan_shown || !deferred_scan->began())
        return;
    deferred_scan_shown = true;
    show_directory_in_title(deferred_scan->root());
    filelist.clear();
    forget_record_views();
    fragmap.set_mode(Fragmap::MODE_NORMAL);
}

bool GraphWindow::update_map(MapUpdate how)
{
    Clusters::ClustersLock hold(clusters);
    // Records only ever come after those mapped, on the same device; fewer
    // records or another size mean another list, which is mapped anew.
    const bool rebuild = how == MapUpdate::Rebuild || clusters.device_blocks != mapped_blocks ||
                         clusters.files.size() < mapped_files;
    if (rebuild) {
        mapped_files = clusters.create_coarse_map(kCoarseCellBlocks);
        clusters.clear_caches();
        mapped_blocks = clusters.device_blocks;
    } else {
        mapped_files = clusters.extend_cluster_view(mapped_files);
    }
    return rebuild;
}

void GraphWindow::take_new_records()
{
    if (update_map(MapUpdate::Follow)) {
        // The first scan is fitted as soon as the device's size is known.
        if (last_scan_dir.empty())
            fragmap.fit_when_allocated();
        fragmap.recalculate_sizes();
    }
    fragmap.queue_draw();
}

void GraphWindow::on_scan_tick()
{
    show_deferred_scan_once_begun();
    take_new_records();
    const scan::Progress& progress = clusters.progress;
    statusbar.remove_all_messages(scan_context);
    statusbar.push(marked_as_administrator(scan_progress_text(progress.entries(), progress.bytes(),
                                                              live_scan.elapsed_seconds(), progress.directory()),
                                           scan_as_administrator_running),
                   scan_context);
}

void GraphWindow::on_scan_finished()
{
    set_scan_running(false);
    const bool by_administrator = scan_as_administrator_running;
    scan_as_administrator_running = false;
    const std::string complaint = deferred_scan ? deferred_scan->message() : std::string();
    if (complaint_on_stderr && !complaint.empty())
        g_printerr("shardlens: %s\n", complaint.c_str());
    complaint_on_stderr = false;
    if (deferred_scan && !deferred_scan->began()) {
        // Nothing was scanned: the window keeps what it showed.
        deferred_scan = nullptr;
        statusbar.remove_all_messages(scan_context);
        statusbar.remove_all_messages(statusbar_context);
        statusbar.push(util::display_name(complaint), statusbar_context);
        signal_scan_finished.emit();
        return;
    }
    show_deferred_scan_once_begun();
    const bool from_saved_scan = deferred_scan && !deferred_scan->on_this_machine();
    deferred_scan = nullptr;
    // As after a scan that ran before the first draw: a map built once
    // over all records for the device as it ended, and an empty cache.
    update_map(MapUpdate::Rebuild);
    fragmap.recalculate_sizes();
    fragmap.queue_draw();
    statusbar.remove_all_messages(scan_context);
    after_scan(live_scan.root(), by_administrator, from_saved_scan);
    if (complaint.empty() && !from_saved_scan)
        keep_scan_figures(live_scan.root());
    if (!complaint.empty()) {
        // A stream that broke off: the records so far stay, and why it ended is said.
        statusbar.remove_all_messages(statusbar_context);
        statusbar.push(util::display_name(complaint), statusbar_context);
    }
    signal_scan_finished.emit();
}

void GraphWindow::after_scan(const Glib::ustring& dir, bool as_administrator, bool from_saved_scan)
{
    // A device that grew to its furthest extent at the end is fitted anew,
    // unless the user has zoomed meanwhile.
    if (last_scan_dir.empty() || fragmap.keep_fitted)
        fragmap.fit_when_allocated();
    last_scan_dir = dir;
    if (directory_scroller->get_visible())
        directory_view.build(clusters, dir);
    legend.show_space_kinds(space_layer.active());
    summary = ScanSummary::of(clusters);
    summary.from_saved_scan = from_saved_scan;
    statusbar.remove_all_messages(summary_context);
    statusbar.push(marked_as_administrator(scan_end_text(dir, live_scan.elapsed_seconds(), clusters.scan_stopped(),
                                                         summary.status_line() + summary.map_source_note()),
                                           as_administrator),
                   summary_context);
}
