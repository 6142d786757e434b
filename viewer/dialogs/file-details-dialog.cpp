// SPDX-License-Identifier: GPL-2.0-or-later
#include "dialogs/file-details-dialog.h"

#include "i18n.h"
#include "record/severity.h"
#include "util.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// Shows one file's figures and its runs in a dialog that can be filled again for another file.
// show_file sets the labels, gets the runs from the file system or, failing that, from the scan's
// record, and then has fill_store rebuild the list. The list's model holds only indices into
// `runs`; the columns' cell functions turn an index into text through the small formatters here,
// which row_texts uses too. `runs` must therefore be replaced before the store is rebuilt, and
// stay unchanged while the rows are shown.
std::string logical_text(const FileRun& run)
{
    return std::to_string(run.logical);
}

std::string physical_text(const FileRun& run)
{
    return std::to_string(run.physical);
}

std::string length_text(const FileRun& run)
{
    return std::to_string(run.length);
}

std::string kind_text(const FileRun& run)
{
    return run_kind_text(run.flags);
}

} // namespace

FileDetailsDialog::ModelColumns::ModelColumns()
{
    // A column has to be added before a store is created from the record; `columns` is declared
    // before `store` in the dialog, so it is ready when the constructor creates one.
    add(run);
}

FileDetailsDialog::FileDetailsDialog(Gtk::Window& parent)
    : Gtk::Dialog(_("File details"), parent, false), store(Gtk::ListStore::create(columns))
{
    set_default_size(620, 460);
    set_border_width(8);
    add_button(_("_Close"), Gtk::RESPONSE_CLOSE);
    // Closing only hides the dialog, so its owner can call show_file on it again.
    signal_response().connect([this](int) { hide(); });

    auto* grid = Gtk::manage(new Gtk::Grid());
    grid->set_row_spacing(4);
    grid->set_column_spacing(12);
    add_field(*grid, 0, N_("Path"), path_value);
    add_field(*grid, 1, N_("Size"), size_value);
    add_field(*grid, 2, N_("Severity"), severity_value);
    add_field(*grid, 3, N_("Fragments"), fragments_value);
    add_field(*grid, 4, N_("Runs"), runs_value);
    source_note.set_xalign(0);
    source_note.set_line_wrap(true);

    // Fixed widths and a fixed row height: the view measures one row, not
    // every row of a long file.
    append_run_column(N_("Logical block"), 130, logical_text);
    append_run_column(N_("Device block"), 150, physical_text);
    append_run_column(N_("Length (blocks)"), 130, length_text);
    append_run_column(N_("Kind"), 160, kind_text);
    // GTK allows this mode only when the columns have fixed sizing, which append_run_column sets.
    run_list.set_fixed_height_mode(true);
    run_list.set_enable_search(false);

    auto* scroller = Gtk::manage(new Gtk::ScrolledWindow());
    scroller->add(run_list);
    scroller->set_vexpand(true);
    Gtk::Box* content = get_content_area();
    content->set_spacing(6);
    content->pack_start(*grid, false, false);
    content->pack_start(source_note, false, false);
    content->pack_start(*scroller, true, true);
    show_all_children();
}

FileDetailsDialog::~FileDetailsDialog() = default;

// Titles arrive marked with N_ and are translated here. The name label is managed by the grid,
// while `value` is a member of the dialog that show_file writes to later.
void FileDetailsDialog::add_field(Gtk::Grid& grid, int row, const char* title, Gtk::Label& value)
{
    auto* name = Gtk::manage(new Gtk::Label(_(title)));
    name->set_xalign(1);
    value.set_xalign(0);
    value.set_selectable(true);
    value.set_ellipsize(Pango::ELLIPSIZE_MIDDLE);
    value.set_hexpand(true);
    grid.attach(*name, 0, row, 1, 1);
    grid.attach(value, 1, row, 1, 1);
}

// The formatter is a plain function pointer, copied into the cell function; the runs themselves
// are looked up through `this` at each drawing.
void FileDetailsDialog::append_run_column(const char* title, int width, RunText text)
{
    auto* column = Gtk::manage(new Gtk::TreeViewColumn(_(title)));
    auto* cell = Gtk::manage(new Gtk::CellRendererText());
    column->pack_start(*cell, true);
    column->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
    column->set_fixed_width(width);
    column->set_resizable(true);
    column->set_cell_data_func(*cell, [this, text](Gtk::CellRenderer* renderer, const Gtk::TreeIter& iter) {
        const int row = (*iter)[columns.run];
        auto* cell_text = static_cast<Gtk::CellRendererText*>(renderer);
        // Between a change of `runs` and the rebuilt store, old rows may point past the end: with
        // 500 old rows and 3 new runs, row 10 gives an empty cell instead of a read out of bounds.
        cell_text->property_text() = row >= 0 && size_t(row) < runs.size() ? text(runs[row]) : std::string();
    });
    run_list.append_column(*column);
}

std::vector<std::string> FileDetailsDialog::row_texts(size_t row) const
{
    if (row >= runs.size())
        return {};
    const FileRun& run = runs[row];
    return {logical_text(run), physical_text(run), length_text(run), kind_text(run)};
}

void FileDetailsDialog::fill_store()
{
    // Filled while no view watches it, one call per row, and as the
    // toolkit's own list type: the C++ type would pass every row's
    // announcement through its wrappers.
    run_list.unset_model();
    // The single int column must match ModelColumns, whose `run` is read from these rows.
    GtkListStore* rows = gtk_list_store_new(1, G_TYPE_INT);
    for (size_t i = 0; i < runs.size(); ++i)
        gtk_list_store_insert_with_values(rows, nullptr, -1, 0, int(i), -1);
    // The wrapper takes over the reference from gtk_list_store_new, so no unref is needed; the
    // assignment drops the dialog's hold on the previous store.
    store = Glib::wrap(rows);
    run_list.set_model(store);
}

void FileDetailsDialog::show_file(const Clusters::f_info& record, uint64_t block_size)
{
    path_value.set_text(util::display_name(record.name));
    path_value.set_tooltip_text(util::display_name(record.name));
    // A negative size would turn into a huge unsigned number, so the formatted figure is held at 0
    // or above; the count in brackets is the record's own value.
    size_value.set_text(util::format_filesize((unsigned long long)std::max<int64_t>(record.size, 0)) + " (" +
                        std::to_string(record.size) + " " + _("bytes") + ")");
    char severity[32];
    std::snprintf(severity, sizeof severity, "%.1f", record.severity);
    severity_value.set_text(severity);
    // Counted from the scan's extents, while the number of runs below may come from a new reading,
    // so the two can differ for a file changed since.
    fragments_value.set_text(std::to_string(severity::fragment_count(record.extents)));

    uint64_t unit = block_size;
    if (read_file_runs(record.name, runs, &unit)) {
        source_note.set_text(Glib::ustring::compose(_("Runs as the file system reports them now, in blocks of %1 bytes."),
                                                    std::to_string(unit)));
    } else {
        // Saved at once, because the calls that follow may change errno before the message is
        // composed.
        const int error = errno;
        runs = runs_of_record(record);
        source_note.set_text(Glib::ustring::compose(
            _("The file could not be read again (%1); these are the runs the scan recorded."),
            std::strerror(error)));
    }
    // Set after both branches, since each of them replaces `runs`.
    runs_value.set_text(std::to_string(runs.size()));
    fill_store();
    set_title(Glib::ustring::compose(_("File details: %1"), util::display_name(record.name)));
}
