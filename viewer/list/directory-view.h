// SPDX-License-Identifier: GPL-2.0-or-later
// The directory view: the scanned tree as rows that expand, each directory
// with what lies directly in it and in its whole subtree (entries, size,
// fragmented files and their size), sortable by any column. The tree is
// folded from the engine's records in idle slices and a row's children are
// made only when it is first expanded, so a tree of millions of entries
// never holds the window up; selecting a row announces its subtree's records.
#pragma once

#include "list/directory-tree.h"

#include <gtkmm.h>

#include <memory>
#include <string>
#include <vector>

class Clusters;

class DirectoryView : public Gtk::TreeView {
public:
    class ModelColumns : public Gtk::TreeModelColumnRecord {
    public:
        ModelColumns();
        Gtk::TreeModelColumn<unsigned int> node; // kPlaceholder for a row not yet made
        Gtk::TreeModelColumn<Glib::ustring> name;
        Gtk::TreeModelColumn<guint64> subtree_fragmented_bytes, subtree_fragmented, subtree_bytes, subtree_entries;
        Gtk::TreeModelColumn<guint64> fragmented_bytes, fragmented, bytes, entries;
    };
    static constexpr unsigned int kPlaceholder = DirectoryTree::kNoParent;

    DirectoryView();
    ~DirectoryView() override;

    // Folds the records of `engine`, a scan of `root`, into a new tree in
    // idle slices and shows it when done; a build under way starts over.
    void build(Clusters& engine, const std::string& root);
    // Forgets the tree (its records are about to go).
    void clear();
    bool building() const { return slice.connected(); }
    const DirectoryTree* tree() const { return shown.get(); }
    // Expands the rows down to the directory `path` and selects it; false
    // when the tree has no such directory.
    bool select_directory(const std::string& path);

    // The records of the selected directory and everything below it.
    using DirectorySelectedSignal = sigc::signal<void, const std::vector<int>&>;
    DirectorySelectedSignal& signal_directory_selected() { return directory_selected; }
    // Emitted once a build has been shown.
    sigc::signal<void>& signal_built() { return built; }

    ModelColumns columns;
    Glib::RefPtr<Gtk::TreeStore> store;

private:
    bool build_slice();
    void show_built_tree();
    void clear_rows();
    Gtk::TreeIter append_row(const Gtk::TreeNodeChildren& parent_rows, uint32_t node);
    // Makes the children of `row` in place of its placeholder, once.
    void fill_children(const Gtk::TreeIter& row);
    bool on_test_expand(const Gtk::TreeIter& row, const Gtk::TreePath& path);
    void on_selection_changed();
    void append_size_column(const char* title, Gtk::TreeModelColumn<guint64>& column);
    void append_count_column(const char* title, Gtk::TreeModelColumn<guint64>& column);

    Clusters* engine = nullptr;
    std::unique_ptr<DirectoryTree> growing; // being built
    std::unique_ptr<DirectoryTree> shown;
    sigc::connection slice;
    bool filling = false;
    DirectorySelectedSignal directory_selected;
    sigc::signal<void> built;
};
