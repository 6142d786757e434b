// The file list: one row per file with fragments, severity, name, directory,
// type and size; sortable by any column; its selection drives the map.
#pragma once

#include "clusters.h"

#include <gtkmm.h>

#include <map>
#include <string>

class Fragmap;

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

    FilelistView();
    ~FilelistView() override;

    // `path` is split at its last "/" into name and directory.
    void add_file_info(int file_index, int fragments, double severity, int filetype,
                       unsigned long long size, const std::string& path);
    void add_file_info(int file_index, int fragments, double severity, int filetype,
                       unsigned long long size, const std::string& name, const std::string& dir);
    // The row of engine record `file_index`, its flags column included.
    void add_file_info(int file_index, const Clusters::f_info& record);
    void clear();

    void on_selection_changed();
    void cell_data_func_size(Gtk::CellRenderer* renderer, const Gtk::TreeIter& iter);
    void cell_data_func_filetype(Gtk::CellRenderer* renderer, const Gtk::TreeIter& iter);
    void on_filelist_header_clicked(Gtk::TreeViewColumn* column);

    ModelColumns columns;
    Glib::RefPtr<Gtk::ListStore> store;
    std::map<void*, Gtk::SortType> sort_order_by_column;
    std::map<void*, Gtk::TreeModelColumnBase*> model_column_by_column;
    Fragmap* fragmap; // not owned; set by Fragmap::attach_filelist_widget

private:
    // `path` is split at its last "/" into name and directory.
    Gtk::TreeRow append_row(int file_index, int fragments, double severity, int filetype, unsigned long long size,
                            const std::string& path);
    Gtk::TreeRow append_row(int file_index, int fragments, double severity, int filetype, unsigned long long size,
                            const std::string& name, const std::string& dir);
    using CellDataFunc = void (FilelistView::*)(Gtk::CellRenderer*, const Gtk::TreeIter&);
    void append_drawn_column(const char* title, CellDataFunc cell_data_func);
    // Records, for the column appended last, the order of a first click on
    // its header and the model column that click sorts by.
    void remember_sort(Gtk::SortType first_order, Gtk::TreeModelColumnBase& model_column);
};
