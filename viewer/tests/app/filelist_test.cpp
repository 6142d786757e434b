// SPDX-License-Identifier: GPL-2.0-or-later
// The file list as a widget: what its rows show, how header clicks sort,
// and what its selection tells the map.
#include "list/filelist-widget.h"

#include "app_test_main.h"
#include "map/fragmap-widget.h"
#include "map/map-list-link.h"

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <string>
#include <vector>

namespace {

// Positions of the visible columns, passed to get_column by cell_text and by the header click
// tests. The order has to follow the view's own: a column added or moved there without a change
// here makes the tests read or click its neighbour.
enum Shown { kFragments, kSeverity, kName, kDir, kType, kSize, kFlags };

// The text the given visible column shows for the first row.
std::string cell_text(FilelistView& view, int column_number, int row = 0)
{
    // The row is counted in the store's current order, so after a header click row 0 is the first
    // sorted row, not the first one added. The row must exist.
    Gtk::TreeViewColumn* column = view.get_column(column_number);
    Gtk::TreeIter iter = view.store->children()[row];
    // Fills the column's renderer from this row without drawing anything, so the text can be read
    // with no window on screen. The renderer is shared by all rows and holds the text of the last
    // one set.
    column->cell_set_cell_data(view.store, iter, false, false);
    // The cast is unchecked: it holds only while the column's first renderer is a text renderer.
    auto* cell = static_cast<Gtk::CellRendererText*>(column->get_first_cell());
    return cell->property_text().get_value();
}

// Reads the store from top to bottom. Header clicks reorder the store itself, so this is also the
// order a user sees.
std::vector<std::string> names_in_view_order(FilelistView& view)
{
    std::vector<std::string> names;
    for (const Gtk::TreeRow& row : view.store->children())
        names.push_back(Glib::ustring(row[view.columns.name]));
    return names;
}

void add_row(FilelistView& view, int index, int fragments, double severity, int type,
             unsigned long long size, const char* path)
{
    // This form takes one whole path and splits it into name and directory; the overload with one
    // more argument takes the two separately.
    view.add_file_info(index, fragments, severity, type, size, path);
}

// Three rows whose columns all sort differently.
void add_three(FilelistView& view)
{
    // Arguments after the index are fragments, severity, type, size and path. The indices 0, 1 and
    // 2 belong to bravo, alpha and charlie, so a file's index differs from its row once the list
    // is sorted by name.
    add_row(view, 0, 5, 1.5, 1, 300, "/b/bravo");
    add_row(view, 1, 9, 3.0, 0, 100, "/c/alpha");
    add_row(view, 2, 1, 2.0, 0, 200, "/a/charlie");
}

} // namespace

TEST(FilelistView, SplitsThePathAtItsLastSlash)
{
    struct Case {
        const char* path;
        const char* name;
        const char* dir;
    };
    // The edges of the split: a slash at the start leaves the directory empty, one at the end
    // leaves the name empty, and a path without a slash appears whole in both columns.
    const Case cases[] = {
        {"/data/a/b.bin", "b.bin", "/data/a"},
        {"/x", "x", ""},
        {"plain", "plain", "plain"},
        {"/data/dir/", "", "/data/dir"},
    };
    FilelistView view;
    for (const Case& c : cases)
        view.add_file_info(0, 1, 1.0, 0, 0, c.path);
    // No header was clicked, so rows keep the order they were added in and row i belongs to case
    // i.
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].path);
        EXPECT_EQ(cell_text(view, kName, int(i)), cases[i].name);
        EXPECT_EQ(cell_text(view, kDir, int(i)), cases[i].dir);
    }

    // The seven-argument form stores name and directory as given.
    view.add_file_info(0, 1, 1.0, 0, 0, std::string("a/b"), std::string("c/d"));
    // The extra row follows the four cases, so its row number equals their count. Its name keeps
    // the slash because this form splits nothing.
    EXPECT_EQ(cell_text(view, kName, int(std::size(cases))), "a/b");
    EXPECT_EQ(cell_text(view, kDir, int(std::size(cases))), "c/d");
}

TEST(FilelistView, CellTexts)
{
    struct Case {
        int fragments;
        double severity;
        int type;
        // Sizes go up in steps of 1024: 1023 still shows in bytes, and 1536 / 1024 gives 1.5 kiB.
        unsigned long long size;
        const char* fragments_text;
        // 2.25 is exact in binary, so it is a true tie and gives 2.2, while 2.26 lies above the
        // tie and gives 2.3.
        const char* severity_text;
        const char* type_text;
        const char* size_text;
    };
    // One decimal for the severity, a tie going to the even digit.
    const Case cases[] = {
        {12, 2.25, 0, 1536, "12", "2.2", "File", "1.5 kiB"},
        {1234567, 2.26, 1, 1023, "1234567", "2.3", "Directory", "1023 B"},
        {1, 1.0, 7, 0, "1", "1.0", "Unknown", "0 B"},
    };
    FilelistView view;
    for (const Case& c : cases)
        view.add_file_info(0, c.fragments, c.severity, c.type, c.size, "/f");
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cell_text(view, kFragments, int(i)), cases[i].fragments_text);
        EXPECT_EQ(cell_text(view, kSeverity, int(i)), cases[i].severity_text);
        EXPECT_EQ(cell_text(view, kType, int(i)), cases[i].type_text);
        EXPECT_EQ(cell_text(view, kSize, int(i)), cases[i].size_text);
    }
}

// The flags column of a record's row: one letter per kind of data it holds,
// in a fixed order, empty for plain data.
TEST(FilelistView, FlagsColumnTellsTheKindsOfData)
{
    struct Case {
        std::vector<Clusters::tuple> runs;
        int64_t size;
        int32_t is_dir;
        const char* flags;
    };
    // A run is start, length and optional flags. Letters are gathered over all runs and shown
    // once: two compressed runs, one of them also shared, give CS. With no runs at all, a file
    // that has a size shows H, but a directory shows nothing.
    const Case cases[] = {
        {{{10, 2}}, 8192, 0, ""},
        {{{10, 2, Clusters::compressed}, {40, 1, Clusters::compressed | Clusters::shared}}, 1 << 20, 0, "CS"},
        {{{10, 2, Clusters::after_hole}}, 1 << 20, 0, "H"},
        {{}, 1 << 20, 0, "H"}, // holes only
        {{}, 4096, 1, ""},     // a btrfs directory
        {{{10, 8, Clusters::unwritten}, {0, 1, Clusters::unplaced}}, 40000, 0, "PD"},
        {{{0, 1, Clusters::inline_data}}, 60, 0, "I"},
    };
    FilelistView view;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The braces zero the fields the test doesn't set, so only the case's own values decide
        // the flags.
        Clusters::f_info record{};
        record.extents = cases[i].runs;
        record.size = cases[i].size;
        record.is_dir = cases[i].is_dir;
        record.severity = 1.0;
        record.name = "/f";
        view.add_file_record(int(i), record);
    }
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cell_text(view, kFlags, int(i)), cases[i].flags);
        // Fragments are the number of runs, so a record of holes only shows 0.
        EXPECT_EQ(cell_text(view, kFragments, int(i)), std::to_string(cases[i].runs.size()));
    }
}

TEST(FilelistView, NamesThatAreNotUtf8ShowWithoutWarnings)
{
    // The list is put in a real window so that its rows are laid out and drawn, which is when the
    // toolkit would complain about bad text.
    Gtk::Window window;
    window.set_default_size(600, 200);
    FilelistView view;
    window.add(view);
    // The literal is split after \xe9 because the d of "dia" is a hex digit and would be read as
    // part of the escape.
    view.add_file_info(0, 1, 1.0, 0, 10, std::string("/m\xe9" "dia/caf\xe9\xff.bin"));
    // The count runs on across tests, so only its growth from here on matters.
    int warnings_before = toolkit_warnings_seen();
    window.show_all();
    run_pending_events();

    std::string name = cell_text(view, kName);
    std::string dir = cell_text(view, kDir);
    EXPECT_TRUE(g_utf8_validate(name.c_str(), -1, nullptr));
    EXPECT_TRUE(g_utf8_validate(dir.c_str(), -1, nullptr));
    // The decodable part stays readable; only the bad bytes are replaced.
    EXPECT_EQ(name.rfind("caf", 0), 0u) << name;
    EXPECT_NE(name.find(".bin"), std::string::npos) << name;
    EXPECT_EQ(toolkit_warnings_seen(), warnings_before);
}

TEST(FilelistView, FirstHeaderClickUsesEachColumnsOwnOrder)
{
    struct Case {
        Shown column;
        std::vector<std::string> names;
    };
    // Fragments, severity and size start with the largest value, name, directory and type with the
    // smallest. Severity, for example, gives 3.0, 2.0, 1.5: alpha, charlie, bravo.
    const Case cases[] = {
        {kFragments, {"alpha", "bravo", "charlie"}},
        {kSeverity, {"alpha", "charlie", "bravo"}},
        {kName, {"alpha", "bravo", "charlie"}},
        {kDir, {"charlie", "bravo", "alpha"}},
        {kType, {"*", "*", "bravo"}}, // files before the directory
        {kSize, {"bravo", "charlie", "alpha"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.column);
        // A fresh view for each case, since a second click on a column would flip its order.
        FilelistView view;
        add_three(view);
        view.get_column(c.column)->clicked();
        std::vector<std::string> names = names_in_view_order(view);
        // Alpha and charlie are both files and tie on type, so their names are masked and only
        // bravo's last place is checked.
        for (size_t i = 0; i < names.size(); ++i)
            if (c.names[i] == "*")
                names[i] = "*";
        EXPECT_EQ(names, c.names);
        EXPECT_TRUE(view.get_column(c.column)->get_sort_indicator());
    }
}

TEST(FilelistView, HeaderClickSequenceMovesIndicatorAndFlipsOrder)
{
    FilelistView view;
    add_three(view);
    Gtk::TreeViewColumn* fragments = view.get_column(kFragments);
    Gtk::TreeViewColumn* name = view.get_column(kName);

    fragments->clicked();
    EXPECT_EQ(fragments->get_sort_order(), Gtk::SORT_DESCENDING);
    // Fragments 9, 5, 1 happen to give the same names as the ascending name sort below, so there
    // the indicator and sort order tell the two states apart.
    EXPECT_EQ(names_in_view_order(view), (std::vector<std::string>{"alpha", "bravo", "charlie"}));

    name->clicked();
    EXPECT_FALSE(fragments->get_sort_indicator());
    EXPECT_TRUE(name->get_sort_indicator());
    EXPECT_EQ(name->get_sort_order(), Gtk::SORT_ASCENDING);
    EXPECT_EQ(names_in_view_order(view), (std::vector<std::string>{"alpha", "bravo", "charlie"}));

    name->clicked();
    EXPECT_EQ(name->get_sort_order(), Gtk::SORT_DESCENDING);
    EXPECT_EQ(names_in_view_order(view), (std::vector<std::string>{"charlie", "bravo", "alpha"}));

    name->clicked();
    EXPECT_EQ(name->get_sort_order(), Gtk::SORT_ASCENDING);
    EXPECT_EQ(names_in_view_order(view), (std::vector<std::string>{"alpha", "bravo", "charlie"}));
}

TEST(FilelistView, SortOrderOutlivesClearAndRefill)
{
    FilelistView view;
    add_three(view);
    view.get_column(kSize)->clicked();
    view.clear();
    EXPECT_TRUE(view.get_column(kSize)->get_sort_indicator());

    // Added as 5, 500, 50, an order that is sorted neither way, so the expected 500, 50, 5 can
    // only come from the kept sort.
    add_row(view, 3, 1, 1.0, 0, 5, "/small");
    add_row(view, 4, 1, 1.0, 0, 500, "/large");
    add_row(view, 5, 1, 1.0, 0, 50, "/middle");
    EXPECT_EQ(names_in_view_order(view), (std::vector<std::string>{"large", "middle", "small"}));
}

TEST(FilelistView, SelectionReachesTheMapTopRowFirst)
{
    Fragmap map;
    FilelistView view;
    link_map_and_list(map, view);
    add_three(view);
    add_row(view, 7, 2, 1.0, 0, 1, "/d/delta");
    // Sorted by name: alpha(1), bravo(0), charlie(2), delta(7).
    view.get_column(kName)->clicked();

    Glib::RefPtr<Gtk::TreeSelection> selection = view.get_selection();
    // Paths count rows in the sorted view: 3 is delta (7), 0 is alpha (1) and 2 is charlie (2).
    // They are picked out of order, yet the map receives 1, 2, 7 from the top row down.
    selection->select(Gtk::TreePath("3"));
    selection->select(Gtk::TreePath("0"));
    selection->select(Gtk::TreePath("2"));
    EXPECT_EQ(map.display_mode, Fragmap::MODE_HIGHLIGHT_FILES);
    EXPECT_EQ(map.selected_files, (std::vector<int>{1, 2, 7}));

    // An empty selection is passed on too: it empties the map's files but leaves the highlight
    // mode on.
    selection->unselect_all();
    EXPECT_TRUE(map.selected_files.empty());
    EXPECT_EQ(map.display_mode, Fragmap::MODE_HIGHLIGHT_FILES);

    // Clearing selected rows leaves the map as its caller set it: the
    // selection they take away is no choice of the user's.
    selection->select_all();
    EXPECT_EQ(map.selected_files.size(), 4u);
    // Set while four rows are still selected, so a mode change caused by the clear would show.
    map.set_mode(Fragmap::MODE_NORMAL);
    view.clear();
    EXPECT_EQ(map.display_mode, Fragmap::MODE_NORMAL);
}

TEST(FilelistView, SelectionWithoutAMapIsHarmless)
{
    FilelistView view;
    add_three(view);
    view.get_selection()->select_all();
    EXPECT_EQ(view.get_selection()->count_selected_rows(), 3);
}

// The list alone: what it announces is its selection in view order and the
// row a user activates, each as engine file indices.
TEST(FilelistView, AnnouncesSelectionAndActivatedRow)
{
    FilelistView view;
    std::vector<std::vector<int>> selections;
    std::vector<int> activated;
    // Keeps a copy of each announcement, so both their number and their contents can be checked.
    view.signal_files_selected().connect([&](const std::vector<int>& files) { selections.push_back(files); });
    view.signal_file_activated().connect([&](int file) { activated.push_back(file); });
    add_three(view);
    view.get_column(kName)->clicked(); // alpha(1), bravo(0), charlie(2)

    view.get_selection()->select(Gtk::TreePath("2"));
    view.get_selection()->select(Gtk::TreePath("0"));
    // Adding rows and sorting announced nothing; each select announced the whole selection so far,
    // first {2}, then {1, 2}. This must be an ASSERT because the next lines index the vector.
    ASSERT_EQ(selections.size(), 2u);
    EXPECT_EQ(selections[0], std::vector<int>{2});
    EXPECT_EQ(selections[1], (std::vector<int>{1, 2}));

    // Row 1 in name order is bravo, whose file index is 0, so the signal carries the index and not
    // the row.
    view.row_activated(Gtk::TreePath("1"), *view.get_column(kName));
    EXPECT_EQ(activated, std::vector<int>{0});

    view.clear();
    EXPECT_EQ(selections.size(), 2u) << "emptying the list announces no selection";
}
