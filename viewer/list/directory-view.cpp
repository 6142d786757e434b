// SPDX-License-Identifier: GPL-2.0-or-later
#include "list/directory-view.h"

#include "i18n.h"
#include "util.h"
#include "view/clusters.h"

#include <chrono>

namespace {

// Records folded between two looks at the clock, and the time one idle
// slice may take: well inside a frame, so drawing and input go on.
constexpr size_t kRecordsPerLook = 2048;
constexpr std::chrono::milliseconds kSliceTime(8);

constexpr int kNameWidth = 220;
constexpr int kFigureWidth = 110;

} // namespace

// A column must be registered here before a store is created from the set.
DirectoryView::ModelColumns::ModelColumns()
{
    add(node);
    add(name);
    add(subtree_fragmented_bytes);
    add(subtree_fragmented);
    add(subtree_bytes);
    add(subtree_entries);
    add(fragmented_bytes);
    add(fragmented);
    add(bytes);
    add(entries);
}

// The store is built from columns, which the class declares first, so they are registered by then;
// swapping the two members would break this.
DirectoryView::DirectoryView() : store(Gtk::TreeStore::create(columns))
{
    set_model(store);
    append_column(_("Directory"), columns.name);
    get_column(0)->set_sort_column(columns.name);
    append_size_column(_("Fragmented size below"), columns.subtree_fragmented_bytes);
    append_count_column(_("Fragmented below"), columns.subtree_fragmented);
    append_size_column(_("Size below"), columns.subtree_bytes);
    append_count_column(_("Entries below"), columns.subtree_entries);
    append_size_column(_("Fragmented size"), columns.fragmented_bytes);
    append_count_column(_("Fragmented"), columns.fragmented);
    append_size_column(_("Size"), columns.bytes);
    append_count_column(_("Entries"), columns.entries);
    // Fixed widths and one row height: rows are laid out without measuring.
    for (Gtk::TreeViewColumn* column : get_columns()) {
        column->set_resizable(true);
        column->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
        column->set_fixed_width(column == get_column(0) ? kNameWidth : kFigureWidth);
    }
    // GTK accepts this mode only when every column has fixed sizing, so it has to follow the loop.
    set_fixed_height_mode(true);
    set_search_column(columns.name);
    // Where the fragmented data lies is what the view is opened for.
    store->set_sort_column(columns.subtree_fragmented_bytes, Gtk::SORT_DESCENDING);
    get_selection()->set_mode(Gtk::SELECTION_SINGLE);
    get_selection()->signal_changed().connect(sigc::mem_fun(*this, &DirectoryView::on_selection_changed));
    // With false the handler runs before the default one, so the real children exist by the time
    // GTK decides on the expansion.
    signal_test_expand_row().connect(sigc::mem_fun(*this, &DirectoryView::on_test_expand), false);
}

DirectoryView::~DirectoryView()
{
    slice.disconnect();
}

void DirectoryView::append_count_column(const char* title, Gtk::TreeModelColumn<guint64>& column)
{
    append_column(title, column);
    // The column just appended is the last one; clicking its header sorts by the same model column
    // it shows.
    get_column(get_n_columns() - 1)->set_sort_column(column);
}

// The cell shows formatted text while sorting uses the raw number, so 900 bytes comes below 2000
// whatever units are shown. The cell function keeps a reference to the model column, so the
// argument must live as long as the view column; the members of columns do.
void DirectoryView::append_size_column(const char* title, Gtk::TreeModelColumn<guint64>& column)
{
    auto* view_column = Gtk::manage(new Gtk::TreeViewColumn(title));
    auto* cell = Gtk::manage(new Gtk::CellRendererText());
    view_column->pack_start(*cell, true);
    view_column->set_cell_data_func(*cell, [&column](Gtk::CellRenderer* renderer, const Gtk::TreeIter& iter) {
        static_cast<Gtk::CellRendererText*>(renderer)->property_text() =
            util::format_filesize((unsigned long long)guint64((*iter)[column]));
    });
    view_column->set_sort_column(column);
    append_column(*view_column);
}

// Only the growing tree is replaced: rows of the previous tree stay usable until the new one is
// complete. The records are kept by pointer and must outlive the build, or clear() must be called
// first.
void DirectoryView::build(Clusters& records, const std::string& root)
{
    slice.disconnect();
    engine = &records;
    growing = std::make_unique<DirectoryTree>(root);
    slice = Glib::signal_idle().connect(sigc::mem_fun(*this, &DirectoryView::build_slice));
}

void DirectoryView::clear()
{
    // The slice goes first, since it works on the growing tree. The rows go before the shown tree,
    // because their node numbers mean something only in that tree.
    slice.disconnect();
    growing.reset();
    clear_rows();
    shown.reset();
}

void DirectoryView::clear_rows()
{
    // Rows taken away are no choice of the user's: nothing to announce.
    filling = true;
    // Removing a selected row changes the selection, and on_selection_changed ignores that while
    // the flag is set.
    store->clear();
    filling = false;
}

// One idle call's share of the work: true asks to be called again, false ends the build. With 5000
// records and time enough, the folds take 2048, 2048 and 904.
bool DirectoryView::build_slice()
{
    const auto until = std::chrono::steady_clock::now() + kSliceTime;
    {
        // The lock lasts only to the end of this block, so it is not held between slices nor while
        // rows are made and handlers of the built signal run.
        const Clusters::FilesLock files(*engine); // a scan may be appending
        while (growing->records_taken() < files.size() && std::chrono::steady_clock::now() < until)
            growing->add(files, growing->records_taken(), kRecordsPerLook);
        // The size is read anew in each slice, so records appended since the last one are folded
        // too.
        if (growing->records_taken() < files.size())
            return true;
    }
    show_built_tree();
    return false;
}

void DirectoryView::show_built_tree()
{
    // Called from the build's last slice, which is still connected.
    clear_rows();
    // The old rows are gone by now, so no row is left carrying a node number of the tree being
    // replaced. The new tree must be in place before rows are made, as they read from it.
    shown = std::move(growing);
    const Gtk::TreeIter root = append_row(store->children(), DirectoryTree::kRoot);
    // The first level is made before the root is expanded; the expand handler then finds no
    // placeholder and does nothing.
    fill_children(root);
    expand_row(store->get_path(root), false);
    built.emit();
}

Gtk::TreeIter DirectoryView::append_row(const Gtk::TreeNodeChildren& parent_rows, uint32_t node)
{
    const DirectoryTree::Node& directory = shown->node(node);
    // Tree store iterators stay valid when sorting moves a row, so the values can be set one after
    // another even with a sort column active.
    const Gtk::TreeIter row = store->append(parent_rows);
    (*row)[columns.node] = node;
    (*row)[columns.name] = util::display_name(directory.name);
    (*row)[columns.subtree_fragmented_bytes] = directory.subtree.fragmented_bytes;
    (*row)[columns.subtree_fragmented] = directory.subtree.fragmented_files;
    (*row)[columns.subtree_bytes] = directory.subtree.bytes;
    (*row)[columns.subtree_entries] = directory.subtree.entries;
    (*row)[columns.fragmented_bytes] = directory.own.fragmented_bytes;
    (*row)[columns.fragmented] = directory.own.fragmented_files;
    (*row)[columns.bytes] = directory.own.bytes;
    (*row)[columns.entries] = directory.own.entries;
    // A row with subdirectories gets one stand-in child, so it shows an
    // expander; the real ones are made when it is first expanded.
    if (!directory.children.empty())
        (*store->append(row->children()))[columns.node] = kPlaceholder;
    return row;
}

void DirectoryView::fill_children(const Gtk::TreeIter& row)
{
    const Gtk::TreeNodeChildren rows = row->children();
    // A row without subdirectories has no children, and a row already filled has no placeholder
    // first, so repeated calls change nothing.
    if (rows.empty() || (*rows.begin())[columns.node] != kPlaceholder)
        return;
    const unsigned int node = (*row)[columns.node];
    // Unsorted while the rows go in, so each one is placed once at the end
    // rather than once per column set.
    int sort_id = 0;
    Gtk::SortType order = Gtk::SORT_DESCENDING;
    // The user's sort column and direction are kept here and put back at the end.
    const bool sorted = store->get_sort_column_id(sort_id, order);
    store->set_sort_column(GTK_TREE_SORTABLE_UNSORTED_SORT_COLUMN_ID, order);
    for (uint32_t child : shown->node(node).children)
        append_row(rows, child);
    // New rows were appended with sorting off, so the placeholder is still the first. Removing it
    // last means the row is never without children, which would take away its expander.
    store->erase(rows.begin());
    if (sorted)
        store->set_sort_column(sort_id, order);
}

bool DirectoryView::on_test_expand(const Gtk::TreeIter& row, const Gtk::TreePath&)
{
    if (shown)
        fill_children(row);
    return false; // expand it
}

// Rows opened on the way down stay open even when a later name is not found.
bool DirectoryView::select_directory(const std::string& path)
{
    if (!shown)
        return false;
    Gtk::TreeIter row = store->children().begin();
    if (path == shown->root_path()) {
        get_selection()->select(row);
        return true;
    }
    const std::string& root = shown->root_path();
    if (path.compare(0, root.size(), root) != 0)
        return false;
    // Down the rows one name at a time, making each level as it is reached.
    std::string rest = path.substr(root.size());
    // For "/a/b" below the root, the slash is dropped, "a" is looked up and "/b" is left, then "b"
    // is looked up and nothing is left. Doubled and trailing slashes are skipped.
    while (!rest.empty()) {
        if (rest[0] == '/') {
            rest.erase(0, 1);
            continue;
        }
        const std::string::size_type slash = rest.find('/');
        const std::string part = rest.substr(0, slash);
        rest = slash == std::string::npos ? std::string() : rest.substr(slash);
        // Must come before the search: the placeholder's number is no valid node index, and the
        // loop below looks up every child's node.
        fill_children(row);
        expand_row(store->get_path(row), false);
        Gtk::TreeIter found;
        for (const Gtk::TreeIter& child : row->children())
            if (shown->node((*child)[columns.node]).name == part)
                found = child;
        // Also reached when the row has no subdirectories at all.
        if (!found)
            return false;
        row = found;
    }
    scroll_to_row(store->get_path(row));
    // The change of selection runs on_selection_changed, so a choice made here is announced like a
    // click.
    get_selection()->select(row);
    return true;
}

void DirectoryView::on_selection_changed()
{
    if (filling || !shown)
        return;
    const Gtk::TreeIter row = get_selection()->get_selected();
    // An emptied selection announces nothing, and the placeholder has no directory behind it.
    if (!row || (*row)[columns.node] == kPlaceholder)
        return;
    // The list is a temporary that lives only during the emission, so a handler that needs it
    // later must copy it.
    directory_selected.emit(shown->subtree_records((*row)[columns.node]));
}
