// SPDX-License-Identifier: GPL-2.0-or-later
// The mount point chooser: lists the mounted file systems that hold blocks,
// with size, usage and type, and hands back the one the user picked.
#pragma once

#include "kernel/mount-table.h"

#include <gtkmm.h>

#include <cstdint>
#include <string>
#include <vector>

class MountpointSelectDialog : public Gtk::Dialog {
public:
    class ModelColumns : public Gtk::TreeModelColumnRecord {
    public:
        ModelColumns();
        Gtk::TreeModelColumn<Glib::ustring> mountpoint; // as shown (valid UTF-8)
        Gtk::TreeModelColumn<unsigned long long> size;
        Gtk::TreeModelColumn<unsigned long long> used;
        Gtk::TreeModelColumn<unsigned long long> available;
        Gtk::TreeModelColumn<Glib::ustring> fstype;
        Gtk::TreeModelColumn<int> used_percent;
        // The mount point's own bytes, which get_path hands on to the scan;
        // they differ from `mountpoint` only for a name that is not UTF-8.
        Gtk::TreeModelColumn<std::string> mountpoint_bytes;
    };

    // Sizes of one file system as the dialog lists them.
    struct Usage {
        uint64_t size;
        uint64_t used;
        uint64_t available;
        int used_percent;
    };

    // Fills the list from "/proc/mounts".
    MountpointSelectDialog();
    ~MountpointSelectDialog() override;

    Glib::ustring& get_path();

    // Appends a row for every listable entry of the table at `table_path`
    // (in the format of /proc/mounts or of a mountinfo file). False, with
    // one line on stderr, when the table could not be opened or a read
    // failed; the rows read before the failure stay.
    bool fill_from_mount_table(const std::string& table_path);

    // Sizes from a file system's block counts and the block unit.
    static Usage compute_usage(uint64_t total_blocks, uint64_t free_blocks,
                               uint64_t available_blocks, uint64_t block_unit);

    void on_list_selection_changed();
    void on_list_row_activated(const Gtk::TreePath& row, Gtk::TreeViewColumn* column);
    void cell_data_func_size(Gtk::CellRenderer* renderer, const Gtk::TreeIter& iter,
                             Gtk::TreeModelColumn<unsigned long long>* column);

    ModelColumns columns;
    Gtk::TreeView list;
    Glib::RefPtr<Gtk::ListStore> store;
    Glib::ustring path; // the chosen mount point; empty until a row is picked

private:
    void append_column_size(const char* title, Gtk::TreeModelColumn<unsigned long long>& column);
    void add_entry(const mount_table::Mount& entry);
};
