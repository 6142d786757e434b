// SPDX-License-Identifier: GPL-2.0-or-later
// The ways into the records besides the map, on a loop-mounted ext4 image of
// a few directories: the directory view's totals against find and filefrag,
// a selected directory's highlight against the clusters its entries' runs
// fall in (read off the screen), Control+F and typing finding entries and
// showing one on the map, also one among a hundred thousand, and a box's
// tooltip naming its files.
#include "map/box-tooltip.h"

#include "shown_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include <map>
#include <memory>
#include <set>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using maptest::Colors;
using maptest::pixel_of;
using testsupport::LoopFs;

namespace {

constexpr unsigned kBlock = 4096;
constexpr int kManyFiles = 16; // small files written one after another

// Lines of a shell command's output.
std::vector<std::string> output_lines(const std::string& command)
{
    std::string output;
    EXPECT_EQ(testsupport::run_command(command, &output), 0) << command;
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// A key press the window takes as it would from the keyboard.
void press_key(Gtk::Window& window, guint keyval, GdkModifierType state = GdkModifierType(0))
{
    GdkEvent* event = gdk_event_new(GDK_KEY_PRESS);
    event->key.window = GDK_WINDOW(g_object_ref(window.get_window()->gobj()));
    event->key.send_event = TRUE;
    event->key.time = GDK_CURRENT_TIME;
    event->key.keyval = keyval;
    event->key.state = state;
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), keyval, &keys,
                                          &count) &&
        count > 0)
        event->key.hardware_keycode = guint16(keys[0].keycode);
    g_free(keys);
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    gdk_event_set_device(event, gdk_seat_get_keyboard(seat));
    gtk_main_do_event(event);
    // What the press showed (the search bar) is realized before the release.
    maptest::settle();
    event->type = GDK_KEY_RELEASE;
    gtk_main_do_event(event);
    gdk_event_free(event);
}

class RecordViews : public windowtest::WindowOnImage {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_LOOP();
        make_image();
        if (HasFatalFailure())
            return;
        window = windowtest::scanned_window(fs->mountpoint());
        ASSERT_TRUE(window);
    }
    // The mounted image the window scans, and what is written on it.
    virtual void make_image()
    {
        fs = std::make_unique<LoopFs>("ext4", 64, "-b 4096");
        ASSERT_TRUE(fs->ok()) << fs->error();
        for (const char* dir : {"sub", "sub/Deep", "other", "many", "empty"})
            ASSERT_EQ(testsupport::run_command("mkdir " + testsupport::shell_quote(fs->path(dir))), 0);
        std::string error;
        // Interleaved, so both are fragmented; one at the top, one deep.
        ASSERT_TRUE(testsupport::write_interleaved({fs->path("big"), fs->path("sub/Deep/x")}, 1 << 20, &error))
            << error;
        ASSERT_TRUE(testsupport::write_contiguous(fs->path("sub/small"), 8192, &error)) << error;
        ASSERT_TRUE(testsupport::write_contiguous(fs->path("other/whole"), 2 << 20, &error)) << error;
        // From one CPU, as ext4 gives small files room near each other per
        // CPU, and flushed once: next to each other on the device.
        const std::string write_small = "i=0; while [ $i -lt " + std::to_string(kManyFiles) +
                                        " ]; do head -c 4096 /dev/zero > f$i; i=$((i + 1)); done; sync -f .";
        ASSERT_EQ(testsupport::run_command("cd " + testsupport::shell_quote(fs->path("many")) + " && taskset -c 0 sh -c " +
                                           testsupport::shell_quote(write_small)),
                  0);
    }
    void show_directory_view()
    {
        window->activate_action("directory-tree");
        ASSERT_TRUE(maptest::run_until([&] { return window->directory_view.tree() != nullptr; }));
        settle();
    }
    // The clusters filefrag puts the data of `paths` in.
    std::set<unsigned long long> clusters_of(const std::vector<std::string>& paths)
    {
        const unsigned long long size = window->clusters.get_actual_cluster_size();
        std::set<unsigned long long> found;
        for (const std::string& path : paths) {
            std::string error;
            for (const testsupport::Run& run : testsupport::filefrag_runs(path, kBlock, &error))
                for (unsigned long long block = run.physical; block < run.physical + run.length; block += 1)
                    found.insert(block / size);
            EXPECT_EQ(error, "") << path;
        }
        return found;
    }
    // The map's pixels as on the screen.
    std::vector<uint32_t> map_pixels()
    {
        Gtk::DrawingArea& area = window->fragmap.drawarea;
        return maptest::pixbuf_pixels(Gdk::Pixbuf::create(area.get_window(), 0, 0, area.get_allocated_width(),
                                                          area.get_allocated_height()));
    }
    // The colour of cluster `cluster`'s box among `pixels`.
    uint32_t box_pixel(const std::vector<uint32_t>& pixels, unsigned long long cluster)
    {
        Fragmap& map = window->fragmap;
        const int first_row = Fragmap::first_row_at(map.top_block, window->clusters.get_actual_cluster_size(),
                                                    map.grid_columns);
        const long long row = (long long)(cluster / (unsigned long long)map.grid_columns) - first_row;
        const long long column = (long long)(cluster % (unsigned long long)map.grid_columns);
        return pixels[size_t(row * 7 + 3) * size_t(map.drawarea.get_allocated_width()) + size_t(column * 7 + 3)];
    }
    // Selects the row of `name`'s record in the file list and lets the map
    // draw it; the record's index.
    int select_listed(const std::string& name)
    {
        const int index = file_index(name);
        for (const Gtk::TreeRow& row : window->filelist.store->children())
            if (row[window->filelist.columns.file_index] == index)
                window->filelist.get_selection()->select(row);
        settle();
        return index;
    }
    int whole_rows() { return Fragmap::full_rows_for_height(window->fragmap.drawarea.get_allocated_height()); }
    // The visible clusters drawn in a file's full colour, not dimmed.
    std::set<unsigned long long> lit_clusters()
    {
        Fragmap& map = window->fragmap;
        const std::vector<uint32_t> pixels = map_pixels();
        const unsigned long long first =
            (unsigned long long)Fragmap::first_row_at(map.top_block, window->clusters.get_actual_cluster_size(),
                                                      map.grid_columns) *
            (unsigned long long)map.grid_columns;
        const unsigned long long end = std::min<unsigned long long>(
            first + (unsigned long long)(map.grid_columns * whole_rows()), window->clusters.cluster_count);
        std::set<unsigned long long> lit;
        for (unsigned long long cluster = first; cluster < end; ++cluster) {
            const uint32_t pixel = box_pixel(pixels, cluster);
            if (pixel == pixel_of(Colors::frag) || pixel == pixel_of(Colors::nfrag))
                lit.insert(cluster);
        }
        return lit;
    }

};

uint64_t sum_of(const std::vector<std::string>& numbers)
{
    uint64_t sum = 0;
    for (const std::string& number : numbers)
        sum += std::stoull(number);
    return sum;
}

} // namespace

// Every directory's own and subtree figures are what find counts there, and
// its fragmented files are the ones filefrag shows in pieces.
TEST_F(RecordViews, DirectoryTotalsMatchAWalkOfTheTree)
{
    SKIP_WITHOUT_LOOP();
    show_directory_view();
    const DirectoryTree& tree = *window->directory_view.tree();
    const std::set<std::string> in_pieces = {fs->path("big"), fs->path("sub/Deep/x")};
    for (const std::string& path : in_pieces) {
        std::string error;
        EXPECT_GT(testsupport::filefrag_runs(path, kBlock, &error).size(), 1u) << path << error;
    }
    size_t checked = 0;
    for (uint32_t node = 0; node < tree.size(); ++node) {
        const std::string dir = tree.path_of(node);
        SCOPED_TRACE(dir);
        const std::string quoted = testsupport::shell_quote(dir);
        const DirectoryTree::Node& n = tree.node(node);
        EXPECT_EQ(n.own.entries, output_lines("find " + quoted + " -mindepth 1 -maxdepth 1").size());
        EXPECT_EQ(n.subtree.entries, output_lines("find " + quoted + " -mindepth 1").size());
        EXPECT_EQ(n.own.bytes, sum_of(output_lines("find " + quoted + " -mindepth 1 -maxdepth 1 -type f -printf '%s\\n'")));
        EXPECT_EQ(n.subtree.bytes, sum_of(output_lines("find " + quoted + " -mindepth 1 -type f -printf '%s\\n'")));
        uint64_t fragmented = 0, fragmented_bytes = 0;
        for (const std::string& file : output_lines("find " + quoted + " -mindepth 1 -type f"))
            if (in_pieces.count(file)) {
                ++fragmented;
                fragmented_bytes += 1 << 20;
            }
        EXPECT_EQ(n.subtree.fragmented_files, fragmented);
        EXPECT_EQ(n.subtree.fragmented_bytes, fragmented_bytes);
        ++checked;
    }
    // The root, lost+found and the five made here.
    EXPECT_EQ(checked, 7u);
    // The view lists the root's subdirectories, most fragmented data first.
    DirectoryView& view = window->directory_view;
    const Gtk::TreeNodeChildren top = view.store->children().begin()->children();
    ASSERT_EQ(top.size(), 5u);
    EXPECT_EQ(Glib::ustring((*top.begin())[view.columns.name]), "sub");
    windowtest::save_screenshot(*window, "directory-view");
}

// Selecting a directory draws exactly the clusters its entries' runs fall in
// in full colour, and dims every other box, as a selected file does.
TEST_F(RecordViews, SelectingADirectoryHighlightsItsSubtree)
{
    SKIP_WITHOUT_LOOP();
    show_directory_view();
    ASSERT_TRUE(window->directory_view.select_directory(fs->path("sub")));
    settle();
    windowtest::save_screenshot(*window, "directory-highlight");
    const std::set<unsigned long long> subtree =
        clusters_of(output_lines("find " + testsupport::shell_quote(fs->path("sub"))));
    ASSERT_FALSE(subtree.empty());
    // The directory's own record is highlighted with what lies below it.
    const std::vector<int>& selected = window->fragmap.selected_files;
    const std::set<int> highlighted(selected.begin(), selected.end());
    EXPECT_EQ(highlighted.size(), output_lines("find " + testsupport::shell_quote(fs->path("sub"))).size());
    EXPECT_TRUE(highlighted.count(file_index("sub")));
    EXPECT_TRUE(highlighted.count(file_index("sub/Deep/x")));
    EXPECT_FALSE(highlighted.count(file_index("big")));
    // The whole device is on the screen (the first scan is fitted).
    EXPECT_EQ(lit_clusters(), subtree);
    // A box of another directory's file, not shared with the subtree, is
    // drawn dimmed.
    const std::vector<uint32_t> pixels = map_pixels();
    size_t dimmed = 0;
    for (unsigned long long cluster : clusters_of({fs->path("other/whole")}))
        if (!subtree.count(cluster)) {
            EXPECT_EQ(maptest::hex(box_pixel(pixels, cluster)), maptest::hex(pixel_of(Colors::nfrag + 3)));
            ++dimmed;
        }
    EXPECT_GT(dimmed, 0u);
}

// Control+F opens the search; what is typed lists the entries whose path
// below the root holds it in any case, and selecting one highlights its
// runs and scrolls the map to the first of them.
TEST_F(RecordViews, ControlFFindsEntriesAndShowsOneOnTheMap)
{
    SKIP_WITHOUT_LOOP();
    // Zoomed in to a block per box, so the file lies off the first screen.
    window->clusters.set_desired_cluster_size(1);
    window->fragmap.keep_fitted = false;
    window->fragmap.recalculate_sizes();
    settle();
    press_key(*window, GDK_KEY_f, GDK_CONTROL_MASK);
    settle();
    ASSERT_TRUE(window->search_bar.get_search_mode());
    ASSERT_TRUE(window->search_entry.is_focus());
    for (guint key : {GDK_KEY_d, GDK_KEY_E, GDK_KEY_e, GDK_KEY_P})
        press_key(*window, key);
    ASSERT_EQ(window->search_entry.get_text(), "dEeP");
    ASSERT_TRUE(maptest::run_until([&] { return window->filelist.store->children().size() == 2; }));
    std::set<std::string> listed;
    for (const Gtk::TreeRow& row : window->filelist.store->children())
        listed.insert(Glib::ustring(row[window->filelist.columns.name]));
    EXPECT_EQ(listed, (std::set<std::string>{"Deep", "x"}));
    EXPECT_NE(maptest::statusbar_text(window->statusbar).find("2 entries match"), std::string::npos);

    const int x = select_listed("sub/Deep/x");
    EXPECT_EQ(window->fragmap.selected_files, std::vector<int>{x});
    std::string error;
    const std::vector<testsupport::Run> runs = testsupport::filefrag_runs(fs->path("sub/Deep/x"), kBlock, &error);
    ASSERT_FALSE(runs.empty()) << error;
    Fragmap& map = window->fragmap;
    const long long first_row = Fragmap::first_row_at(map.top_block, 1, map.grid_columns);
    const long long run_row = (long long)(runs[0].physical / (unsigned long long)map.grid_columns);
    EXPECT_GE(run_row, first_row);
    EXPECT_LT(run_row, first_row + whole_rows());
    // Exactly the file's blocks on the screen are lit.
    std::set<unsigned long long> on_screen;
    for (unsigned long long block : clusters_of({fs->path("sub/Deep/x")}))
        if ((long long)(block / (unsigned long long)map.grid_columns) < first_row + whole_rows() &&
            (long long)(block / (unsigned long long)map.grid_columns) >= first_row)
            on_screen.insert(block);
    EXPECT_TRUE(on_screen.count(runs[0].physical));
    EXPECT_EQ(lit_clusters(), on_screen);
    windowtest::save_screenshot(*window, "found-file");
}

namespace {

// An image of a hundred thousand empty entries in one directory, a few of
// whose paths hold "needle" in some case, beside a fragmented file so named.
class AmongManyEntries : public RecordViews {
protected:
    static constexpr int kEntries = 100000;

    void make_image() override
    {
        // Room for every entry's inode; empty files take no data blocks.
        fs = std::make_unique<LoopFs>("ext4", 128, "-b 4096 -N 110000");
        ASSERT_TRUE(fs->ok()) << fs->error();
        for (const char* dir : {"hay", "hay/NEEDLES"})
            ASSERT_EQ(mkdir(fs->path(dir).c_str(), 0755), 0) << dir;
        ASSERT_TRUE(create_empty_files("hay", kEntries));
        for (const char* name : {"a", "b"})
            ASSERT_TRUE(create_empty_file(fs->path("hay/NEEDLES/" + std::string(name))));
        std::string error;
        ASSERT_TRUE(testsupport::write_interleaved({fs->path(kFound), fs->path("hay/straw")}, 1 << 20, &error))
            << error;
    }
    // `count` empty files in `dir`, every so often one with "needle" in its
    // name in a case of its own.
    bool create_empty_files(const std::string& dir, int count)
    {
        const int dir_fd = open(fs->path(dir).c_str(), O_DIRECTORY | O_RDONLY);
        if (dir_fd < 0)
            return false;
        const char* const cases[] = {"needle", "NEEDLE", "NeEdLe", "nEEDLe"};
        bool made = true;
        for (int i = 0; i < count && made; ++i) {
            char name[32];
            if (i % 25000 == 4321)
                snprintf(name, sizeof name, "e%06d-%s", i, cases[i / 25000]);
            else
                snprintf(name, sizeof name, "e%06d", i);
            const int fd = openat(dir_fd, name, O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
            made = fd >= 0 && close(fd) == 0;
        }
        close(dir_fd);
        return made;
    }
    static bool create_empty_file(const std::string& path)
    {
        const int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
        return fd >= 0 && close(fd) == 0;
    }
    // What find matches in the path below the root, whatever the case.
    std::set<std::string> found_by_find(const std::string& text)
    {
        std::set<std::string> found;
        for (const std::string& line :
             output_lines("cd " + testsupport::shell_quote(fs->mountpoint()) + " && find . -mindepth 1 -ipath " +
                          testsupport::shell_quote("*" + text + "*")))
            found.insert(fs->path(line.substr(2)));
        return found;
    }

    static constexpr const char* kFound = "hay/Needle-in-pieces";
};

} // namespace

// Among a hundred thousand entries, what is typed lists exactly the entries
// find matches, and the fragmented one selected lights exactly the clusters
// its runs fall in; the whole device is on the screen.
TEST_F(AmongManyEntries, SearchFindsAFileAndLightsExactlyItsClusters)
{
    SKIP_WITHOUT_LOOP();
    ASSERT_GE(window->clusters.files.size(), size_t(kEntries));
    press_key(*window, GDK_KEY_f, GDK_CONTROL_MASK);
    settle();
    ASSERT_TRUE(window->search_entry.is_focus());
    for (guint key : {GDK_KEY_e, GDK_KEY_E, GDK_KEY_d, GDK_KEY_L})
        press_key(*window, key);
    ASSERT_EQ(window->search_entry.get_text(), "eEdL");
    const std::set<std::string> expected = found_by_find("eedl");
    // The four named so, the directory and the two in it, the fragmented one.
    ASSERT_EQ(expected.size(), 8u);
    // The last keystroke's search has ended when the status line says so.
    ASSERT_TRUE(maptest::run_until([&] {
        return maptest::statusbar_text(window->statusbar).find("\"eEdL\"") != std::string::npos;
    }));
    EXPECT_NE(maptest::statusbar_text(window->statusbar).find("8 entries match"), std::string::npos);
    ASSERT_EQ(window->filelist.store->children().size(), expected.size());
    std::set<std::string> listed;
    for (const Gtk::TreeRow& row : window->filelist.store->children())
        listed.insert(window->clusters.files[size_t(int(row[window->filelist.columns.file_index]))].name);
    EXPECT_EQ(listed, expected);

    const int found = select_listed(kFound);
    ASSERT_GE(found, 0);
    EXPECT_EQ(window->fragmap.selected_files, std::vector<int>{found});
    std::string error;
    EXPECT_GT(testsupport::filefrag_runs(fs->path(kFound), kBlock, &error).size(), 1u) << error;
    const std::set<unsigned long long> its_clusters = clusters_of({fs->path(kFound)});
    ASSERT_FALSE(its_clusters.empty());
    EXPECT_EQ(lit_clusters(), its_clusters);
    windowtest::save_screenshot(*window, "found-among-many");
}

// A box holding more files than the tooltip names: the most fragmented
// first, by name with their fragments, then how many more and how many of
// all are fragmented; filefrag says which files are in the box.
TEST_F(RecordViews, TooltipNamesTheFilesOfABox)
{
    SKIP_WITHOUT_LOOP();
    Clusters& engine = window->clusters;
    // The largest boxes the map allows, and the one holding most of the
    // small files, wherever the file system put them.
    engine.set_desired_cluster_size(1ULL << 40);
    window->fragmap.keep_fitted = false;
    window->fragmap.recalculate_sizes();
    settle();
    const unsigned long long size = engine.get_actual_cluster_size();
    std::string error;
    std::map<unsigned long long, int> small_files_in;
    for (int i = 0; i < kManyFiles; ++i)
        ++small_files_in[testsupport::filefrag_runs(fs->path("many/f" + std::to_string(i)), kBlock, &error)
                             .at(0)
                             .physical /
                         size];
    const unsigned long long cluster =
        std::max_element(small_files_in.begin(), small_files_in.end(), [](const auto& a, const auto& b) {
            return a.second < b.second;
        })->first;
    std::set<std::string> in_box;
    for (const std::string& path : output_lines("find " + testsupport::shell_quote(fs->mountpoint())))
        if (clusters_of({path}).count(cluster))
            in_box.insert(path.substr(path.rfind('/') + 1));
    ASSERT_GT(in_box.size(), kBoxFilesNamed) << "the fixture's small files share no box";

    Fragmap& map = window->fragmap;
    const int first_row = Fragmap::first_row_at(map.top_block, size, map.grid_columns);
    const int x = 7 * int(cluster % map.grid_columns) + 3;
    const int y = 7 * (int(cluster / map.grid_columns) - first_row) + 3;
    const std::string text = map.tooltip_at(x, y);
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 4 + kBoxFilesNamed + 2) << text;
    EXPECT_EQ(lines[3], std::to_string(in_box.size()) + " files have data in it");
    const std::set<std::string> in_pieces = {"big", "x"};
    size_t fragmented_in_box = 0;
    for (const std::string& name : in_box)
        fragmented_in_box += in_pieces.count(name);
    for (size_t i = 4; i < 4 + kBoxFilesNamed; ++i) {
        const std::string name = lines[i].substr(0, lines[i].find(':'));
        EXPECT_TRUE(in_box.count(name)) << lines[i];
        // The fragmented ones lead.
        if (i - 4 < fragmented_in_box)
            EXPECT_TRUE(in_pieces.count(name) && lines[i].find(" fragments, fragmented") != std::string::npos)
                << lines[i];
        else
            EXPECT_EQ(lines[i].substr(name.size()), ": 1 fragment") << lines[i];
    }
    EXPECT_EQ(lines[4 + kBoxFilesNamed], "and " + std::to_string(in_box.size() - kBoxFilesNamed) + " more");
    EXPECT_EQ(lines.back(), fragmented_in_box == 0 ? std::string("None of them is fragmented")
                                                   : std::to_string(fragmented_in_box) +
                                                         (fragmented_in_box == 1 ? " of them is fragmented"
                                                                                 : " of them are fragmented"));
}

// The words for boxes the fixture cannot make on demand: a fragmented file
// leads and is marked, indices a list outlived are left out.
TEST(BoxTooltip, FragmentedFirstAndStaleIndicesLeftOut)
{
    std::vector<Clusters::f_info> files = {
        maptest::file_record({{10, 1}}, false, "/t/one"),
        maptest::file_record({{11, 1}, {40, 2}, {90, 1}}, true, "/t/dir/three"),
    };
    EXPECT_EQ(box_files_text(files, {0, 1, 7}), "three: 3 fragments, fragmented\none: 1 fragment\n"
                                                "1 of them is fragmented");
    EXPECT_EQ(box_files_text(files, {0, 1}, 1), "three: 3 fragments, fragmented\nand 1 more\n"
                                                "1 of them is fragmented");
    EXPECT_EQ(box_files_text(files, {9}), "");
}

// Roots the fixture cannot mount: the whole machine ("/", whose entries
// are "/name") and a root given with a trailing slash, with an entry from
// outside it (a record a stream may carry) in a directory hung below the
// root by its whole path.
TEST(DirectoryTree, RootsOfEveryShape)
{
    struct Case {
        const char* root;
        std::vector<const char*> names; // files, except those ending in "/"
        const char* directory;          // a directory expected in the tree
        uint64_t root_entries, directory_entries;
        size_t highlighted; // records the directory's selection highlights
    };
    const Case cases[] = {
        {"/", {"/etc/", "/etc/fstab", "/etc/ssh/", "/etc/ssh/config", "/vmlinuz"}, "/etc/ssh", 2, 1, 2},
        {"/mnt/x/", {"/mnt/x/a/", "/mnt/x/a/f", "/elsewhere/g"}, "/mnt/x/a", 1, 1, 2},
        {"/mnt/x/", {"/mnt/x/a/", "/mnt/x/a/f", "/elsewhere/g"}, "/elsewhere", 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        std::vector<Clusters::f_info> records;
        for (std::string name : c.names) {
            const bool dir = name.back() == '/';
            if (dir)
                name.pop_back();
            records.push_back(maptest::file_record({{records.size() + 1, 1}}, false, name));
            records.back().is_dir = dir;
        }
        DirectoryTree tree(c.root);
        tree.add(records, 0, 2);
        tree.add(records, 2, records.size()); // in slices, as the view folds them
        EXPECT_EQ(tree.node(DirectoryTree::kRoot).own.entries, c.root_entries);
        EXPECT_EQ(tree.node(DirectoryTree::kRoot).subtree.entries, records.size());
        bool found = false;
        for (uint32_t node = 0; node < tree.size(); ++node)
            if (tree.path_of(node) == c.directory) {
                found = true;
                EXPECT_EQ(tree.node(node).own.entries, c.directory_entries);
                // Its own record, where it was scanned, and the one in it.
                EXPECT_EQ(tree.subtree_records(node).size(), c.highlighted);
            }
        EXPECT_TRUE(found);
    }
}
