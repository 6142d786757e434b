// SPDX-License-Identifier: GPL-2.0-or-later
#include "dialogs/mountpoint-select-dialog.h"

#include "i18n.h"
#include "util.h"

#include <sys/stat.h>
#include <sys/statfs.h>

#include <iostream>

namespace {

// Offers the mounted file systems in a list with their sizes and use, and keeps the path of the
// one picked. The constructor builds the columns and then fills the store from the mount table,
// where add_entry filters the mounts and compute_usage works out the figures. Selecting or
// activating a row copies its path into `path`, which the caller gets through get_path.
constexpr const char* kMountTable = "/proc/mounts";

} // namespace

MountpointSelectDialog::ModelColumns::ModelColumns()
{
    add(mountpoint);
    add(size);
    add(used);
    add(available);
    add(fstype);
    add(used_percent);
    // No view column shows this one: it carries the path as the mount table gave it, while
    // `mountpoint` holds the text made for display. The handlers read the path from here.
    add(mountpoint_bytes);
}

MountpointSelectDialog::MountpointSelectDialog()
{
    set_title(_("Select mountpoint"));
    set_size_request(400, 300);
    set_border_width(10);
    add_button(util::toolkit_button_label("_Cancel"), Gtk::RESPONSE_CANCEL);
    add_button(util::toolkit_button_label("_OK"), Gtk::RESPONSE_OK);

    get_content_area()->pack_start(list, true, true, 10);
    show_all_children();

    store = Gtk::ListStore::create(columns);
    list.set_model(store);

    list.append_column(_("Mount point"), columns.mountpoint);
    append_column_size(_("Size"), columns.size);
    append_column_size(_("Used"), columns.used);
    append_column_size(_("Available"), columns.available);
    list.append_column(_("Type"), columns.fstype);
    auto* percent_cell = Gtk::manage(new Gtk::CellRendererProgress());
    auto* percent_column = Gtk::manage(new Gtk::TreeViewColumn(
        // xgettext:no-c-format
        _("Used %")));
    percent_column->pack_start(*percent_cell, true);
    // The progress cell takes its value from 0 to 100, which is the range of used_percent as long
    // as no more blocks are free than exist.
    percent_column->add_attribute(percent_cell->property_value(), columns.used_percent);
    list.append_column(*percent_column);
    list.set_search_column(columns.mountpoint);

    list.get_selection()->signal_changed().connect(
        sigc::mem_fun(*this, &MountpointSelectDialog::on_list_selection_changed));
    list.signal_row_activated().connect(sigc::mem_fun(*this, &MountpointSelectDialog::on_list_row_activated));

    // Comes last because add_entry appends to the store, which must exist by then.
    fill_from_mount_table(kMountTable);
}

MountpointSelectDialog::~MountpointSelectDialog() = default;

// The reference is to the dialog's own member and ends with it. Cancelling does not undo a
// selection made before, so the response has to be checked before the path is used.
Glib::ustring& MountpointSelectDialog::get_path()
{
    return path;
}

void MountpointSelectDialog::append_column_size(const char* title,
                                                Gtk::TreeModelColumn<unsigned long long>& column)
{
    auto* cell = Gtk::manage(new Gtk::CellRendererText());
    auto* view_column = Gtk::manage(new Gtk::TreeViewColumn(title));
    view_column->pack_start(*cell, true);
    // The column's address is bound, not a copy, so it must live as long as the view; the callers
    // pass members of `columns`.
    view_column->set_cell_data_func(
        *cell, sigc::bind(sigc::mem_fun(*this, &MountpointSelectDialog::cell_data_func_size), &column));
    list.append_column(*view_column);
}

bool MountpointSelectDialog::fill_from_mount_table(const std::string& table_path)
{
    mount_table::Table table;
    std::string error;
    bool whole = mount_table::read(table_path, &table, &error);
    if (!whole)
        std::cerr << "Cannot read mount table " << table_path << ": " << error << std::endl;
    // Entries that were read before a failure are still listed; the return value says whether the
    // table was read whole. Rows are added to those already in the store.
    for (const mount_table::Mount& mount : table)
        add_entry(mount);
    return whole;
}

void MountpointSelectDialog::add_entry(const mount_table::Mount& entry)
{
    struct statfs64 fs;
    struct stat64 st;
    if (entry.target.empty())
        return;
    // A mount that does not answer, for instance for lack of permission, is left out without a
    // message.
    if (statfs64(entry.target.c_str(), &fs) != 0)
        return;
    if (lstat64(entry.target.c_str(), &st) != 0)
        return;
    // Pseudo file systems such as proc report no blocks. tmpfs and devtmpfs can report a size, so
    // they are excluded by name.
    if (fs.f_blocks == 0 || entry.fstype == "tmpfs" || entry.fstype == "devtmpfs")
        return;

    // Sizes are counted in units of the mount point's preferred I/O size.
    Usage usage = compute_usage(fs.f_blocks, fs.f_bfree, fs.f_bavail, uint64_t(st.st_blksize));
    // Appended only after the checks above, so a skipped mount leaves no empty row behind.
    Gtk::TreeRow row = *store->append();
    row[columns.mountpoint] = util::display_name(entry.target);
    row[columns.size] = usage.size;
    row[columns.used] = usage.used;
    row[columns.available] = usage.available;
    row[columns.fstype] = util::display_name(entry.fstype);
    row[columns.used_percent] = usage.used_percent;
    row[columns.mountpoint_bytes] = entry.target;
}

// With 1000 blocks, 400 free, 350 available and a unit of 4096, the size is 4096000, used 2457600,
// available 1433600 and the share 60 percent. Used and available need not add up to the size, as
// free blocks may be reserved: here 50 are. The counts are unsigned, so free_blocks must not
// exceed total_blocks. A total of 0 gives 0 percent instead of a division by zero.
MountpointSelectDialog::Usage MountpointSelectDialog::compute_usage(uint64_t total_blocks, uint64_t free_blocks,
                                                                    uint64_t available_blocks, uint64_t block_unit)
{
    Usage usage;
    uint64_t used_blocks = total_blocks - free_blocks;
    usage.size = total_blocks * block_unit;
    usage.used = used_blocks * block_unit;
    usage.available = available_blocks * block_unit;
    // The share of the whole device, cut toward zero: 2 of 3 is 66.
    usage.used_percent = total_blocks == 0 ? 0 : int(used_blocks * 100 / total_blocks);
    return usage;
}

void MountpointSelectDialog::on_list_selection_changed()
{
    Gtk::TreeIter iter = list.get_selection()->get_selected();
    // When the selection is cleared, the last path chosen stays.
    if (iter)
        path = std::string((*iter)[columns.mountpoint_bytes]);
}

void MountpointSelectDialog::on_list_row_activated(const Gtk::TreePath& row, Gtk::TreeViewColumn*)
{
    Gtk::TreeIter iter = store->get_iter(row);
    if (!iter)
        return;
    // Set before the response goes out, since its handlers may ask for the path at once; the row
    // is read directly and does not depend on the selection handler.
    path = std::string((*iter)[columns.mountpoint_bytes]);
    response(Gtk::RESPONSE_OK);
}

// One function serves the three size columns; `column`, bound in append_column_size, tells which
// value to read from the row.
void MountpointSelectDialog::cell_data_func_size(Gtk::CellRenderer* renderer, const Gtk::TreeIter& iter,
                                                 Gtk::TreeModelColumn<unsigned long long>* column)
{
    auto* text = static_cast<Gtk::CellRendererText*>(renderer);
    unsigned long long bytes = (*iter)[*column];
    text->property_text() = util::format_filesize(bytes);
}
