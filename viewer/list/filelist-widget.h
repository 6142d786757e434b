// SPDX-License-Identifier: GPL-2.0-or-later
// The file list: one row per file with fragments, severity, name, directory,
// type and size; sortable by any column; it announces its selection and the
// row a user activates (double-click or Enter).
#pragma once

#include "view/clusters.h"

#include <gtkmm.h>

#include <map>
#include <string>
#include <vector>

class FilelistView : public Gtk::TreeView {
public:
    class ModelColumns : public Gtk::TreeModelColumnRecord {
    public:
        ModelColumns();
        Gtk::TreeModelColumn<int> file_index;
        Gtk::TreeModelColumn<int> fragments;
        Gtk::TreeModelColumn<double> severity;
        Gtk::TreeModelColumn<Glib::ustring> name;
        Gtk::TreeModelColumn<Glib::ustring> dir;
        Gtk::TreeModelColumn<int> filetype;
        Gtk::TreeModelColumn<unsigned long long> size;
        Gtk::TreeModelColumn<Glib::ustring> flags; // util::kind_flags of the record
    };

    // The type of a row that stands for the file system's own metadata.
    static constexpr int kMetadataType = 2;

    FilelistView();
    ~FilelistView() override;

    // Empties the list and holds the view off the model while rows are
    // added, so that a long list costs one pass over its rows instead of a
    // redraw, an accessibility event and a re-sort per row.
    class Fill {
    public:
        explicit Fill(FilelistView& list);
        ~Fill();
        Fill(const Fill&) = delete;
        Fill& operator=(const Fill&) = delete;

    private:
        FilelistView& list_;
    };

    // `path` is split at its last "/" into name and directory.
    void add_file_info(int file_index, int fragments, double severity, int filetype,
                       unsigned long long size, const std::string& path);
    void add_file_info(int file_index, int fragments, double severity, int filetype,
                       unsigned long long size, const std::string& name, const std::string& dir);
    // A row for the engine's record `file` at `file_index`, its flags column included.
    void add_file_record(int file_index, const Clusters::f_info& file);
    // Empties the list; the selection this takes away is not announced.
    void clear();
    // The Type column's word for an entry's type, and the same word
    // untranslated, for programs.
    static const char* filetype_name(int filetype);
    static const char* filetype_word(int filetype);

    // The file indices of the selected rows, top row first.
    using FilesSelectedSignal = sigc::signal<void, const std::vector<int>&>;
    FilesSelectedSignal& signal_files_selected() { return files_selected; }
    using FileActivatedSignal = sigc::signal<void, int>;
    FileActivatedSignal& signal_file_activated() { return file_activated; }

    void on_selection_changed();
    void cell_data_func_size(Gtk::CellRenderer* renderer, const Gtk::TreeIter& iter);
    void cell_data_func_filetype(Gtk::CellRenderer* renderer, const Gtk::TreeIter& iter);
    void on_filelist_header_clicked(Gtk::TreeViewColumn* column);

    ModelColumns columns;
    Glib::RefPtr<Gtk::ListStore> store;
    std::map<void*, Gtk::SortType> sort_order_by_column;
    std::map<void*, Gtk::TreeModelColumnBase*> model_column_by_column;

private:
    void on_row_activated_announce(const Gtk::TreePath& path, Gtk::TreeViewColumn* column);

    FilesSelectedSignal files_selected;
    FileActivatedSignal file_activated;

    // One row with every column set in one call.
    void insert_row(int file_index, int fragments, double severity, int filetype, unsigned long long size,
                    const std::string& name, const std::string& dir, const std::string& flags);
    bool filling = false;
    using CellDataFunc = void (FilelistView::*)(Gtk::CellRenderer*, const Gtk::TreeIter&);
    void append_drawn_column(const char* title, CellDataFunc cell_data_func);
    // Every column a fixed width, so rows are laid out without measuring.
    void fix_column_widths();
    // Records, for the column appended last, the order of a first click on
    // its header and the model column that click sorts by.
    void remember_sort(Gtk::SortType first_order, Gtk::TreeModelColumnBase& model_column);
};
