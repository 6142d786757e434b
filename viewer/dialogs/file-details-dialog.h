// SPDX-License-Identifier: GPL-2.0-or-later
// The details of one file: path, size, severity, fragments and every run,
// opened from a row of the file list. The run list holds only row numbers and
// draws each visible cell from the runs, at a fixed row height, so a file of
// a hundred thousand runs opens at once.
#pragma once

#include "view/clusters.h"
#include "dialogs/file-runs.h"

#include <gtkmm.h>

#include <string>
#include <vector>

class FileDetailsDialog : public Gtk::Dialog {
public:
    class ModelColumns : public Gtk::TreeModelColumnRecord {
    public:
        ModelColumns();
        Gtk::TreeModelColumn<int> run; // index into `runs`
    };

    explicit FileDetailsDialog(Gtk::Window& parent);
    ~FileDetailsDialog() override;

    // Shows `record`, its runs read anew in units of `block_size` bytes (the
    // scan's own runs when the file cannot be read again).
    void show_file(const Clusters::f_info& record, uint64_t block_size);

    // The texts of run `row`'s cells, left to right.
    std::vector<std::string> row_texts(size_t row) const;

    ModelColumns columns;
    Glib::RefPtr<Gtk::ListStore> store;
    Gtk::TreeView run_list;
    Gtk::Label path_value, size_value, severity_value, fragments_value, runs_value;
    Gtk::Label source_note;
    std::vector<FileRun> runs;

private:
    using RunText = std::string (*)(const FileRun&);
    void add_field(Gtk::Grid& grid, int row, const char* title, Gtk::Label& value);
    void append_run_column(const char* title, int width, RunText text);
    void fill_store();
};
