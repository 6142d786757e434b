// SPDX-License-Identifier: GPL-2.0-or-later
#include "list/filelist-widget.h"

#include "i18n.h"
#include "record/severity.h"
#include "util.h"

namespace {

// Widths in pixels the columns start at, in column order; a user may drag
// them wider. Fixed widths and one row height let the view lay out a list of
// any length without measuring each row.
constexpr int kColumnWidths[] = {90, 75, 200, 250, 75, 90};
// The empty last column's least width: enough for its header button.
constexpr int kSpareColumnWidth = 16;

// The header last clicked, in any list; its indicator goes off at the next
// click on another header. A list forgets it when it is destroyed, so no
// later click touches a column that is gone.
Gtk::TreeViewColumn* last_column = nullptr;

constexpr int kFlagsColumnWidth = 48;

} // namespace

const char* FilelistView::filetype_word(int filetype)
{
    switch (filetype) {
    case 0: return N_("File");
    case 1: return N_("Directory");
    case FilelistView::kMetadataType: return N_("Metadata");
    default: return N_("Unknown");
    }
}

const char* FilelistView::filetype_name(int filetype)
{
    return _(filetype_word(filetype));
}

FilelistView::ModelColumns::ModelColumns()
{
    add(file_index);
    add(fragments);
    add(severity);
    add(name);
    add(dir);
    add(filetype);
    add(size);
    add(flags);
}

FilelistView::FilelistView()
    : store(Gtk::ListStore::create(columns))
{
    set_model(store);

    append_column(_("Fragments"), columns.fragments);
    remember_sort(Gtk::SORT_DESCENDING, columns.fragments);
    append_column_numeric(_("Severity"), columns.severity, "%.1f");
    remember_sort(Gtk::SORT_DESCENDING, columns.severity);
    append_column(_("Name"), columns.name);
    remember_sort(Gtk::SORT_ASCENDING, columns.name);
    append_column(_("Dir"), columns.dir);
    remember_sort(Gtk::SORT_ASCENDING, columns.dir);
    append_drawn_column(_("Type"), &FilelistView::cell_data_func_filetype);
    remember_sort(Gtk::SORT_ASCENDING, columns.filetype);
    append_drawn_column(_("Size"), &FilelistView::cell_data_func_size);
    remember_sort(Gtk::SORT_DESCENDING, columns.size);
    append_column(_("Flags"), columns.flags);
    remember_sort(Gtk::SORT_DESCENDING, columns.flags);
    // Most rows have no flags: the header alone sets the width, and a
    // column narrower than its header button upsets the toolkit.
    get_column(get_n_columns() - 1)->set_min_width(kFlagsColumnWidth);

    set_search_column(columns.name);

    for (Gtk::TreeViewColumn* column : get_columns()) {
        column->set_resizable(true);
        column->set_reorderable(true);
        column->set_clickable(true);
        column->signal_clicked().connect(
            sigc::bind(sigc::mem_fun(*this, &FilelistView::on_filelist_header_clicked), column));
    }

    // An empty last column takes the spare width, so the last real column
    // keeps the width it was given. It keeps the width its header button
    // needs: capped below that, a list wider than the window (long names)
    // squeezes the button under its minimum and the toolkit warns.
    auto* spare = Gtk::manage(new Gtk::TreeViewColumn());
    append_column(*spare);
    fix_column_widths();
    spare->set_fixed_width(kSpareColumnWidth);
    spare->set_expand(true);

    get_selection()->set_mode(Gtk::SELECTION_MULTIPLE);
    get_selection()->signal_changed().connect(sigc::mem_fun(*this, &FilelistView::on_selection_changed));
    signal_row_activated().connect(sigc::mem_fun(*this, &FilelistView::on_row_activated_announce));
}

void FilelistView::append_drawn_column(const char* title, CellDataFunc cell_data_func)
{
    auto* column = Gtk::manage(new Gtk::TreeViewColumn(title));
    auto* cell = Gtk::manage(new Gtk::CellRendererText());
    column->pack_start(*cell, true);
    column->set_cell_data_func(*cell, sigc::mem_fun(*this, cell_data_func));
    append_column(*column);
}

void FilelistView::fix_column_widths()
{
    size_t index = 0;
    for (Gtk::TreeViewColumn* column : get_columns()) {
        column->set_sizing(Gtk::TREE_VIEW_COLUMN_FIXED);
        if (index < sizeof kColumnWidths / sizeof kColumnWidths[0])
            column->set_fixed_width(kColumnWidths[index++]);
    }
    set_fixed_height_mode(true);
}

void FilelistView::remember_sort(Gtk::SortType first_order, Gtk::TreeModelColumnBase& model_column)
{
    Gtk::TreeViewColumn* column = get_column(get_n_columns() - 1);
    sort_order_by_column[column] = first_order;
    model_column_by_column[column] = &model_column;
}

FilelistView::~FilelistView()
{
    for (Gtk::TreeViewColumn* column : get_columns())
        if (column == last_column)
            last_column = nullptr;
}

void FilelistView::add_file_info(int file_index, int fragments, double severity, int filetype,
                                 unsigned long long size, const std::string& path)
{
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos)
        add_file_info(file_index, fragments, severity, filetype, size, path, path);
    else
        add_file_info(file_index, fragments, severity, filetype, size, path.substr(slash + 1),
                      path.substr(0, slash));
}

void FilelistView::add_file_info(int file_index, int fragments, double severity, int filetype,
                                 unsigned long long size, const std::string& name, const std::string& dir)
{
    insert_row(file_index, fragments, severity, filetype, size, name, dir, std::string());
}

void FilelistView::insert_row(int file_index, int fragments, double severity, int filetype, unsigned long long size,
                              const std::string& name, const std::string& dir, const std::string& flags)
{
    // All columns in one call: a sorted list places the row once, not once
    // per column set.
    const Glib::ustring shown_name = util::display_name(name);
    const Glib::ustring shown_dir = util::display_name(dir);
    gtk_list_store_insert_with_values(store->gobj(), nullptr, -1,
                                      columns.file_index.index(), file_index,
                                      columns.fragments.index(), fragments,
                                      columns.severity.index(), severity,
                                      columns.name.index(), shown_name.c_str(),
                                      columns.dir.index(), shown_dir.c_str(),
                                      columns.filetype.index(), filetype,
                                      columns.size.index(), guint64(size),
                                      columns.flags.index(), flags.c_str(),
                                      -1);
}

void FilelistView::add_file_record(int file_index, const Clusters::f_info& file)
{
    const std::string& path = file.name;
    const std::string::size_type slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string dir = slash == std::string::npos ? path : path.substr(0, slash);
    insert_row(file_index, int(severity::fragment_count(file.extents)), file.severity, file.is_dir,
               static_cast<unsigned long long>(file.size), name, dir, util::kind_flags(file));
}

void FilelistView::clear()
{
    // Rows taken away are no choice of the user's. Announced, the emptied
    // selection would switch the map to highlighting no file at all, over
    // whatever its caller shows next (the box a press asked rows for).
    const bool was_filling = filling;
    filling = true;
    store->clear();
    filling = was_filling;
}

FilelistView::Fill::Fill(FilelistView& list) : list_(list)
{
    // Taking the model off and putting it back tells the selection it
    // changed, though it was empty before and after: nothing to pass on.
    list_.filling = true;
    list_.clear();
    list_.unset_model();
}

FilelistView::Fill::~Fill()
{
    list_.set_model(list_.store);
    list_.set_search_column(list_.columns.name);
    list_.filling = false;
}

void FilelistView::on_selection_changed()
{
    if (filling)
        return;
    std::vector<int> selected;
    for (const Gtk::TreePath& path : get_selection()->get_selected_rows()) {
        Gtk::TreeIter iter = store->get_iter(path);
        if (iter)
            selected.push_back((*iter)[columns.file_index]);
    }
    files_selected.emit(selected);
}

void FilelistView::on_row_activated_announce(const Gtk::TreePath& path, Gtk::TreeViewColumn*)
{
    Gtk::TreeIter iter = store->get_iter(path);
    if (iter)
        file_activated.emit((*iter)[columns.file_index]);
}

void FilelistView::cell_data_func_size(Gtk::CellRenderer* renderer, const Gtk::TreeIter& iter)
{
    auto* text = static_cast<Gtk::CellRendererText*>(renderer);
    unsigned long long bytes = (*iter)[columns.size];
    text->property_text() = util::format_filesize(bytes);
}

void FilelistView::cell_data_func_filetype(Gtk::CellRenderer* renderer, const Gtk::TreeIter& iter)
{
    auto* text = static_cast<Gtk::CellRendererText*>(renderer);
    int filetype = (*iter)[columns.filetype];
    text->property_text() = filetype_name(filetype);
}

void FilelistView::on_filelist_header_clicked(Gtk::TreeViewColumn* column)
{
    auto model_column = model_column_by_column.find(column);
    if (model_column == model_column_by_column.end())
        return;
    Gtk::SortType order;
    if (column == last_column) {
        order = column->get_sort_order() == Gtk::SORT_ASCENDING ? Gtk::SORT_DESCENDING
                                                                : Gtk::SORT_ASCENDING;
    } else {
        if (last_column != nullptr)
            last_column->set_sort_indicator(false);
        column->set_sort_indicator(true);
        order = sort_order_by_column[column];
    }
    column->set_sort_order(order);
    store->set_sort_column(*model_column->second, order);
    last_column = column;
}
