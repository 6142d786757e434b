// SPDX-License-Identifier: GPL-2.0-or-later
// The main window's ways into the records besides the map: the directory
// view beside the file list, and the search Control+F opens above it. Both
// go through the records between frames, so neither holds the window up.
#include "graph-window.h"
#include "i18n.h"

#include <chrono>

namespace {

// Records looked at between two looks at the clock, and the time one idle
// slice of a search may take.
constexpr size_t kSearchedPerLook = 4096;
constexpr std::chrono::milliseconds kSearchSlice(8);

// The first block of `file` the map can show; false when none is placed.
bool first_placed_block(const Clusters::f_info& file, unsigned long long& block)
{
    for (const Clusters::tuple& run : file.extents)
        if (run.length > 0 && run.placed()) {
            block = run.start;
            return true;
        }
    return false;
}

} // namespace

void GraphWindow::link_directories_and_search()
{
    directory_view.signal_directory_selected().connect(sigc::mem_fun(fragmap, &Fragmap::show_files));
    search_entry.signal_search_changed().connect(sigc::mem_fun(*this, &GraphWindow::on_search_changed));
    // After the map's own handler, which has highlighted the selection.
    filelist.signal_files_selected().connect(sigc::mem_fun(*this, &GraphWindow::on_list_selection));
    // A press lists the box's files in place of what was found.
    fragmap.signal_cluster_pressed().connect(
        [this](unsigned long long, const std::vector<uint32_t>&) { listing_found = false; });
}

void GraphWindow::on_directory_tree_changed(const Glib::VariantBase& state)
{
    directory_tree_shown->set_state(state);
    bool shown = false;
    directory_tree_shown->get_state(shown);
    const bool first_time = !directory_scroller->get_visible() && lists->get_position() <= 0;
    directory_scroller->set_visible(shown);
    // Its natural width, all columns, would leave the file list no room.
    if (shown && first_time)
        lists->set_position(std::max(lists->get_allocated_width() / 2, 1));
    if (shown && !directory_view.tree() && !directory_view.building() && !last_scan_dir.empty())
        directory_view.build(clusters, last_scan_dir);
}

void GraphWindow::on_action_find()
{
    search_bar.set_search_mode(true);
    search_entry.grab_focus();
}

void GraphWindow::on_search_changed()
{
    search_step.disconnect();
    search.start(search_entry.get_text(), last_scan_dir);
    if (search.finished()) {
        statusbar.remove_all_messages(search_context);
        return;
    }
    search_step = Glib::signal_idle().connect(sigc::mem_fun(*this, &GraphWindow::search_slice));
}

bool GraphWindow::search_slice()
{
    const auto until = std::chrono::steady_clock::now() + kSearchSlice;
    {
        const Clusters::FilesLock files(clusters); // a scan may be appending
        while (search.step(files, kSearchedPerLook))
            if (std::chrono::steady_clock::now() >= until)
                return true;
    }
    show_found();
    return false;
}

void GraphWindow::show_found()
{
    {
        const Clusters::FilesLock files(clusters);
        FilelistView::Fill fill(filelist);
        for (int index : search.results())
            if (size_t(index) < files.size())
                filelist.add_file_record(index, files[size_t(index)]);
    }
    shown_view = View::None;
    listing_found = true;
    const size_t count = search.results().size();
    const Glib::ustring found =
        count >= FileSearch::kMaxResults
            ? Glib::ustring::compose(_("The first %1 entries matching \"%2\""), std::to_string(count), search.text())
            : Glib::ustring::compose(ngettext("%1 entry matches \"%2\"", "%1 entries match \"%2\"",
                                              (unsigned long)count),
                                     std::to_string(count), search.text());
    statusbar.remove_all_messages(search_context);
    statusbar.push(found, search_context);
}

void GraphWindow::on_list_selection(const std::vector<int>& file_indices)
{
    if (!listing_found || file_indices.empty())
        return;
    unsigned long long block = 0;
    bool placed = false;
    {
        Clusters::FilesLock hold(clusters);
        const int index = file_indices.front();
        placed = index >= 0 && size_t(index) < clusters.files.size() &&
                 first_placed_block(clusters.files[size_t(index)], block);
    }
    if (placed)
        fragmap.scroll_to_block(block);
}

void GraphWindow::forget_record_views()
{
    directory_view.clear();
    search_step.disconnect();
    listing_found = false;
    statusbar.remove_all_messages(search_context);
}
