// SPDX-License-Identifier: GPL-2.0-or-later
// The main window in this process: menus, scans, the two views and restore;
// and the number locale that start-up installs.
#include "graph-window.h"
#include "number-locale.h"

#include "app_test_main.h"
#include "loopfs.h"
#include "record_checks.h"
#include "record/severity.h"
#include "util.h"

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using testsupport::LoopFs;
using testsupport::run_command;
using testsupport::shell_quote;

namespace {

std::vector<std::string> column_texts(FilelistView& list, Gtk::TreeModelColumn<Glib::ustring>& column)
{
    std::vector<std::string> texts;
    for (const Gtk::TreeRow& row : list.store->children())
        texts.push_back(Glib::ustring(row[column]));
    return texts;
}

std::vector<int> fragment_counts(FilelistView& list)
{
    std::vector<int> counts;
    for (const Gtk::TreeRow& row : list.store->children())
        counts.push_back(row[list.columns.fragments]);
    return counts;
}

std::vector<double> severities(FilelistView& list)
{
    std::vector<double> values;
    for (const Gtk::TreeRow& row : list.store->children())
        values.push_back(row[list.columns.severity]);
    return values;
}

// 45 files of 1 to 45 separate pieces, so the fragment view has one
// right answer.
class ScannedWindow : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        if (!testsupport::loop_unavailable_reason().empty())
            return;
        fs = new LoopFs("ext4", 64, "-b 4096");
        if (!fs->ok())
            return;
        for (unsigned pieces = 1; pieces <= 45; ++pieces)
            testsupport::write_separate_pieces(fs->path("f" + std::to_string(pieces)), pieces, 4096);
    }
    static void TearDownTestSuite()
    {
        delete fs;
        fs = nullptr;
    }
    void SetUp() override
    {
        SKIP_WITHOUT_LOOP();
        ASSERT_TRUE(fs && fs->ok()) << (fs ? fs->error() : "");
        window.scan_dir(fs->mountpoint());
        finish_scan(window);
    }

    static LoopFs* fs;
    GraphWindow window;
};
LoopFs* ScannedWindow::fs = nullptr;

// Each menu item shown, as "Menu > Item" with the key its label shows
// ("" for none), in menu order; separators are "Menu > -".
std::vector<std::pair<std::string, std::string>> menu_items(Gtk::MenuShell& shell, const std::string& path = "")
{
    std::vector<std::pair<std::string, std::string>> items;
    for (Gtk::Widget* child : shell.get_children()) {
        auto* item = dynamic_cast<Gtk::MenuItem*>(child);
        if (item == nullptr || !item->get_visible())
            continue;
        const std::string name = path + (dynamic_cast<Gtk::SeparatorMenuItem*>(item) ? "-" : item->get_label());
        std::string key;
        if (auto* label = dynamic_cast<Gtk::AccelLabel*>(item->get_child())) {
            guint keyval = 0;
            Gdk::ModifierType modifiers;
            label->get_accel(keyval, modifiers);
            if (keyval != 0) {
                // Not Gtk::AccelGroup::name, which never frees the name GTK returns.
                gchar* name = gtk_accelerator_name(keyval, GdkModifierType(modifiers));
                key = name;
                g_free(name);
            }
        }
        items.emplace_back(name, key);
        if (item->get_submenu()) {
            const auto below = menu_items(*item->get_submenu(), name + " > ");
            items.insert(items.end(), below.begin(), below.end());
        }
    }
    return items;
}

// The window's key for `accelerator`, whatever it activates.
bool window_has_key(Gtk::Window& window, const std::string& accelerator)
{
    guint keyval = 0;
    Gdk::ModifierType modifiers;
    Gtk::AccelGroup::parse(accelerator, keyval, modifiers);
    for (GSList* group = gtk_accel_groups_from_object(G_OBJECT(window.gobj())); group; group = group->next) {
        guint found = 0;
        gtk_accel_group_query(GTK_ACCEL_GROUP(group->data), keyval, GdkModifierType(modifiers), &found);
        if (found > 0)
            return true;
    }
    return false;
}

} // namespace

TEST(GraphWindow, StartsVoidWithItsMenusAndTheirKeys)
{
    GraphWindow window;
    EXPECT_EQ(window.get_title(), "shardlens - void");
    EXPECT_EQ(window.filelist.store->children().size(), 0u);
    EXPECT_EQ(window.clusters.cluster_count, 1u);

    const std::vector<std::pair<std::string, std::string>> expected = {
        // Labels as the toolkit holds them: the letter after "_" is the
        // underlined access key.
        {"_Shardlens", ""},
        {"_Shardlens > _Open directory...", "<Primary>o"},
        {"_Shardlens > Open _mountpoint...", "<Primary>m"},
        {"_Shardlens > Open as _administrator...", ""},
        {"_Shardlens > Open sa_ved scan...", ""},
        {"_Shardlens > _Stop scan", "Escape"},
        {"_Shardlens > -", ""},
        {"_Shardlens > _Export map...", "<Primary>e"},
        {"_Shardlens > Export _list...", "<Primary><Shift>e"},
        {"_Shardlens > -", ""},
        {"_Shardlens > _Quit", "<Primary>q"},
        {"_View", ""},
        {"_View > _Most fragmented files", ""},
        {"_View > Files with highest _severity", ""},
        {"_View > _Regular files only", ""},
        {"_View > _Directory tree", ""},
        {"_View > Fi_nd file...", "<Primary>f"},
        {"_View > -", ""},
        {"_View > Res_tore regular view", ""},
        {"_View > -", ""},
        {"_View > Zoom _in", "<Primary>plus"},
        {"_View > Zoom _out", "<Primary>minus"},
        {"_View > Zoom to _fit", "<Primary>0"},
        {"_View > -", ""},
        {"_View > Scan s_ummary...", ""},
        {"_Help", ""},
        {"_Help > _Manual", "F1"},
        {"_Help > _About", ""},
    };
    EXPECT_EQ(menu_items(window.menubar), expected);
    // The toolkit takes the letters as access keys, not as text.
    std::vector<guint> menu_keys;
    for (Gtk::Widget* child : window.menubar.get_children()) {
        auto* item = dynamic_cast<Gtk::MenuItem*>(child);
        auto* label = item ? dynamic_cast<Gtk::Label*>(item->get_child()) : nullptr;
        if (label && item->get_visible())
            menu_keys.push_back(label->get_mnemonic_keyval());
    }
    EXPECT_EQ(menu_keys, (std::vector<guint>{GDK_KEY_s, GDK_KEY_v, GDK_KEY_h}));
    // Each key a menu shows works, and so do the second keys of the zoom.
    for (const auto& item : expected) {
        if (!item.second.empty()) {
            EXPECT_TRUE(window_has_key(window, item.second)) << item.first;
        }
    }
    for (const char* key : {"<Primary>equal", "<Primary>KP_Add", "<Primary>KP_Subtract", "<Primary>KP_0"})
        EXPECT_TRUE(window_has_key(window, key)) << key;
    EXPECT_FALSE(window.stop_scan_action->get_enabled()) << "no scan to stop";
}

TEST(GraphWindow, UnscannablePathIsNamedAndListsNothing)
{
    GraphWindow window;
    window.filelist.add_file_info(0, 1, 1.0, 0, 1, "/left/over");
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    window.scan_dir("/no/such/dir");
    finish_scan(window);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(window.get_title(), "shardlens - /no/such/dir");
    EXPECT_EQ(window.filelist.store->children().size(), 0u);
}

TEST_F(ScannedWindow, MostFragmentedViewListsTheTop40InOrder)
{
    EXPECT_EQ(window.get_title(), "shardlens - " + fs->mountpoint());
    window.on_action_view_most_fragmented();

    std::vector<int> expected;
    std::vector<std::string> names;
    for (int pieces = 45; pieces > 5; --pieces) {
        expected.push_back(pieces);
        names.push_back("f" + std::to_string(pieces));
    }
    EXPECT_EQ(fragment_counts(window.filelist), expected);
    EXPECT_EQ(column_texts(window.filelist, window.filelist.columns.name), names);
    EXPECT_EQ(column_texts(window.filelist, window.filelist.columns.dir),
              std::vector<std::string>(40, fs->mountpoint()));
}

TEST_F(ScannedWindow, MostSevereViewListsTheTop40Severities)
{
    window.on_action_view_most_severe();

    std::vector<double> all;
    for (const Clusters::f_info& file : window.clusters.get_files())
        all.push_back(file.severity);
    std::sort(all.rbegin(), all.rend());
    all.resize(40);
    EXPECT_EQ(severities(window.filelist), all);
}

// Restore shows the whole map again, also after rows were selected: the
// list it empties announces no empty selection that would dim everything.
TEST_F(ScannedWindow, RestoreAfterASelectionShowsTheWholeMap)
{
    window.on_action_view_most_fragmented();
    window.on_action_view_restore();
    EXPECT_EQ(window.fragmap.display_mode, Fragmap::MODE_NORMAL);

    window.on_action_view_most_fragmented();
    window.filelist.get_selection()->select(Gtk::TreePath("0"));
    window.filelist.get_selection()->select(Gtk::TreePath("1"));
    EXPECT_EQ(window.fragmap.selected_files.size(), 2u);
    window.on_action_view_restore();
    EXPECT_EQ(window.filelist.store->children().size(), 0u);
    EXPECT_EQ(window.fragmap.display_mode, Fragmap::MODE_NORMAL);
}

namespace {

std::string statusbar_text(Gtk::Statusbar& bar)
{
    auto* area = dynamic_cast<Gtk::Container*>(bar.get_message_area());
    for (Gtk::Widget* child : area ? area->get_children() : std::vector<Gtk::Widget*>())
        if (auto* label = dynamic_cast<Gtk::Label*>(child))
            return label->get_text();
    return "";
}

// A stand-in for pkexec: a script that runs as the test does and does what
// `body` says with the helper and its argument in "$@".
std::string write_launcher(const std::string& dir, const std::string& name, const std::string& body)
{
    std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
}

} // namespace

namespace {

// Runs the main loop until the map has been drawn, and so filled the
// clusters it shows, as it is before anyone can press it.
void wait_until_drawn(GraphWindow& window)
{
    for (int wait = 0; wait < 300 && window.clusters.cluster_cache.empty(); ++wait) {
        run_pending_events();
        usleep(10000);
    }
}

// The first cluster the map filled with files; -1 when none.
long long first_cluster_with_files(GraphWindow& window)
{
    for (const auto& [index, info] : window.clusters.cluster_cache)
        if (!info.files.empty())
            return index;
    return -1;
}

} // namespace

TEST_F(ScannedWindow, APressAfterARescanListsTheNewRecords)
{
    // The same box pressed before and after scanning again: the list the
    // scan emptied is filled again.
    window.show_all();
    wait_until_drawn(window);
    const long long cluster = first_cluster_with_files(window);
    ASSERT_GE(cluster, 0);
    ASSERT_TRUE(window.fragmap.highlight_cluster(cluster));
    const size_t listed = window.filelist.store->children().size();
    ASSERT_GT(listed, 0u);
    testing::internal::CaptureStdout();
    window.scan_dir(fs->mountpoint());
    finish_scan(window);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(window.filelist.store->children().size(), 0u);
    wait_until_drawn(window);
    window.fragmap.highlight_cluster(cluster);
    EXPECT_EQ(window.filelist.store->children().size(), listed);
}


namespace {

// The regular files under `dir` whose extents, as filefrag reads them, the
// severity model rates fragmented, and their bytes: what the window's
// summary should count there.
std::pair<uint64_t, uint64_t> files_in_pieces(const std::string& dir)
{
    std::string listing;
    run_command("find " + shell_quote(dir) + " -type f", &listing);
    std::istringstream paths(listing);
    uint64_t count = 0, bytes = 0;
    for (std::string path; std::getline(paths, path);) {
        struct stat st;
        std::vector<record::Run> runs;
        for (const testsupport::Run& run : testsupport::filefrag_runs(path, 4096, nullptr))
            runs.emplace_back(run.physical, run.length);
        if (stat(path.c_str(), &st) == 0 && severity::of_runs(runs, 4096) >= severity::kFragmented) {
            ++count;
            bytes += uint64_t(st.st_size);
        }
    }
    return {count, bytes};
}

// The dialog's form of a change: "+2", "-1".
std::string signed_change(uint64_t before, uint64_t after)
{
    return after >= before ? "+" + std::to_string(after - before) : "-" + std::to_string(before - after);
}

} // namespace

// Scans of one root one after another: the first says nothing of a change,
// the next the change in fragmented files since, as filefrag's extents rate;
// a scan with nothing changed says so, and a stopped one is not kept.
TEST(GraphWindow, TheSummaryTellsTheChangeSinceThePreviousScan)
{
    SKIP_WITHOUT_LOOP();
    LoopFs fs("ext4", 64, "-b 4096");
    ASSERT_TRUE(fs.ok()) << fs.error();
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("whole"), 64 * 1024));
    ASSERT_EQ(mkdir(fs.path("first").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(fs.path("second").c_str(), 0755), 0);
    ASSERT_TRUE(testsupport::write_into_holes(fs.path("first"), fs.path("a"), 128 * 1024, 4 << 20));
    GraphWindow window;
    auto scan = [&window, &fs]() {
        window.scan_dir(fs.mountpoint());
        finish_scan(window);
        return window.change_since_previous;
    };
    EXPECT_EQ(scan(), "") << "a first scan has nothing to compare with";
    const auto before = files_in_pieces(fs.mountpoint());
    ASSERT_GE(before.first, 1u);
    ASSERT_EQ(window.summary.fragmented_files, before.first);

    ASSERT_TRUE(testsupport::write_into_holes(fs.path("second"), fs.path("c"), 128 * 1024, 3 << 20));
    const auto after = files_in_pieces(fs.mountpoint());
    ASSERT_GT(after.first, before.first);
    ASSERT_GT(after.second, before.second);
    ASSERT_EQ(window.summary.fragmented_files, before.first);
    const std::string change = scan();
    EXPECT_EQ(change.find("Since the previous scan on "), 0u) << change;
    EXPECT_NE(change.find(": " + signed_change(before.first, after.first) + " fragmented files, +" +
                          util::format_filesize(after.second - before.second) + " in fragmented files"),
              std::string::npos)
        << change;
    {
        // Its figures composed with no complaint from the toolkit.
        const int warnings_before = toolkit_warnings_seen();
        ScanSummaryDialog dialog(window, window.summary, fs.mountpoint(), change);
        EXPECT_TRUE(dialog.change_label.get_visible());
        EXPECT_EQ(std::string(dialog.change_label.get_text()), change);
        EXPECT_EQ(toolkit_warnings_seen(), warnings_before);
    }
    const std::string unchanged = scan();
    EXPECT_NE(unchanged.find(": no change"), std::string::npos) << unchanged;

    // A stopped scan of a smaller tree is neither compared nor kept.
    ASSERT_EQ(unlink(fs.path("c").c_str()), 0);
    window.scan_dir(fs.mountpoint());
    window.on_action_main_stop_scan();
    finish_scan(window);
    if (window.summary.stopped) {
        EXPECT_EQ(window.change_since_previous, "");
        ScanSummaryDialog dialog(window, window.summary, fs.mountpoint(), window.change_since_previous);
        EXPECT_FALSE(dialog.change_label.get_visible());
    }
    const auto last = files_in_pieces(fs.mountpoint());
    const std::string next = scan();
    const std::string expected = last == after ? ": no change" : ": " + signed_change(after.first, last.first) + " fragmented files";
    EXPECT_NE(next.find(expected), std::string::npos) << next;
}

namespace {

// Takes from this thread, and from the threads it starts meanwhile, the
// right to read past file modes: root then meets a directory of mode 0 as
// any user does.
class WithoutReadingPastModes {
public:
    WithoutReadingPastModes()
    {
        syscall(SYS_capget, &header, saved);
        __user_cap_data_struct lowered[2] = {saved[0], saved[1]};
        lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        syscall(SYS_capset, &header, lowered);
    }
    ~WithoutReadingPastModes() { syscall(SYS_capset, &header, saved); }

private:
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved[2] = {};
};

} // namespace

// A root that cannot be read gives an empty map, which looks like free
// space: the status line says that nothing could be read instead.
TEST(GraphWindow, UnreadableRootSaysNothingCouldBeRead)
{
    const std::string dir = make_temp_dir("unreadable");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(chmod(dir.c_str(), 0), 0);
    GraphWindow window;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        WithoutReadingPastModes as_a_user;
        window.scan_dir(dir);
        finish_scan(window);
    }
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    rmdir(dir.c_str());
    EXPECT_EQ(window.clusters.files.size(), 0u);
    const std::string status = statusbar_text(window.statusbar);
    EXPECT_NE(status.find("Nothing could be read there, so the map shows no files; \"Open as administrator...\" may "
                          "read them"),
              std::string::npos)
        << status;
    EXPECT_EQ(status.find("space map"), std::string::npos) << status;
}

// Where nothing opens the manual page (no help viewer, or no desktop), the
// window says how to read it instead of doing nothing.
TEST(GraphWindow, AManualNothingCanOpenSaysHowToReadIt)
{
    GraphWindow window;
    window.manual_uri = "shardlens-test-no-viewer:shardlens";
    window.activate_action("manual");
    EXPECT_NE(statusbar_text(window.statusbar).find("read it in a terminal with: man shardlens"), std::string::npos)
        << statusbar_text(window.statusbar);
}

TEST_F(ScannedWindow, AnAdministratorScanFillsTheMapAsALocalOneDoes)
{
    // The launcher hands over to the helper, as pkexec does once the user
    // has authenticated; tests run as root, so the helper reads all a
    // privileged one would.
    const std::string dir = make_temp_dir("launcher");
    GraphWindow admin;
    admin.administrator_command = {write_launcher(dir, "pkexec", "exec \"$@\""), SCAN_HELPER_PROGRAM};
    testing::internal::CaptureStdout();
    admin.scan_as_administrator(fs->mountpoint());
    finish_scan(admin);
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_EQ(admin.get_title(), "shardlens - " + fs->mountpoint());
    EXPECT_EQ(out, "files.size = " + std::to_string(window.clusters.files.size()) + "\n");
    EXPECT_EQ(names_of(admin.clusters.files), names_of(window.clusters.files));
    EXPECT_EQ(admin.clusters.device_blocks, window.clusters.device_blocks);
    EXPECT_EQ(admin.clusters.cluster_count, window.clusters.cluster_count);
    EXPECT_EQ(admin.clusters.coarse_map.size(), window.clusters.coarse_map.size());
    // The same summary of the scan, and no complaint.
    EXPECT_EQ(admin.summary.status_line(), window.summary.status_line());
    EXPECT_NE(statusbar_text(admin.statusbar).find(admin.summary.status_line()), std::string::npos)
        << statusbar_text(admin.statusbar);
    // Marked as made by the administrator, in the status line only.
    EXPECT_EQ(statusbar_text(admin.statusbar).rfind("As administrator: Scanned " + fs->mountpoint(), 0), 0u)
        << statusbar_text(admin.statusbar);
    EXPECT_EQ(statusbar_text(window.statusbar).find("As administrator"), std::string::npos)
        << statusbar_text(window.statusbar);
    admin.on_action_view_most_fragmented();
    window.on_action_view_most_fragmented();
    EXPECT_EQ(fragment_counts(admin.filelist), fragment_counts(window.filelist));
    run_command("rm -rf " + shell_quote(dir));
}

TEST_F(ScannedWindow, AnAdministratorScanThatNeverBeganChangesNothingButTheStatusBar)
{
    const std::string dir = make_temp_dir("launcher");
    struct Case {
        const char* what;
        std::string launcher;
        const char* status;
    };
    const Case cases[] = {
        {"polkit missing", dir + "/no-pkexec", "polkit is not installed"},
        {"authentication cancelled", write_launcher(dir, "cancel", "exit 126"), "Authentication was cancelled"},
        {"not authorized", write_launcher(dir, "refuse", "exit 127"), "Not authorized"},
        // As pkexec says it when no agent could ask for the password.
        {"no authentication agent",
         write_launcher(dir, "no-agent",
                        "echo 'Error executing command as another user: No authentication agent found.' >&2; exit 127"),
         "No polkit authentication agent is running"},
        {"not a scan stream", write_launcher(dir, "garbage", "echo hello"), "not a scan stream"},
        {"a path the helper refuses", write_launcher(dir, "relative", "exec \"$1\" relative/path"),
         "must be absolute"},
    };
    const std::string title = window.get_title();
    const std::vector<std::string> names = names_of(window.clusters.files);
    const uint64_t blocks = window.clusters.device_blocks;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        window.administrator_command = {c.launcher, SCAN_HELPER_PROGRAM};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        window.scan_as_administrator("/");
        finish_scan(window);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        testing::internal::GetCapturedStderr();
        EXPECT_NE(statusbar_text(window.statusbar).find(c.status), std::string::npos)
            << statusbar_text(window.statusbar);
        EXPECT_EQ(window.get_title(), title);
        EXPECT_EQ(names_of(window.clusters.files), names);
        EXPECT_EQ(window.clusters.device_blocks, blocks);
    }
    run_command("rm -rf " + shell_quote(dir));
}

TEST_F(ScannedWindow, StoppingAnAdministratorScanEndsItsLauncher)
{
    // A launcher still waiting for authentication: the stop ends it and the
    // window keeps what it showed. Without that, it would wait 10 minutes.
    const std::string dir = make_temp_dir("launcher");
    window.administrator_command = {write_launcher(dir, "waiting", "exec sleep 600"), SCAN_HELPER_PROGRAM};
    const std::string title = window.get_title();
    const std::vector<std::string> names = names_of(window.clusters.files);
    window.scan_as_administrator("/");
    EXPECT_TRUE(window.live_scan.running());
    window.on_action_main_stop_scan();
    finish_scan(window);
    EXPECT_EQ(window.get_title(), title);
    EXPECT_EQ(names_of(window.clusters.files), names);
    run_command("rm -rf " + shell_quote(dir));
}

namespace {

// Puts LC_ALL (and LOCPATH, if given) in place for one test and restores
// the classic locale for the streams afterwards.
class NumberLocale : public testing::Test {
protected:
    void TearDown() override
    {
        unsetenv("LC_ALL");
        unsetenv("LOCPATH");
        std::locale::global(std::locale::classic());
    }
    static bool available(const char* name)
    {
        try {
            std::locale probe(name);
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }
    void use(const char* name) { setenv("LC_ALL", name, 1); }
    bool spacets_installed()
    {
        return dynamic_cast<const numpunct_spacets*>(&std::use_facet<std::numpunct<char>>(std::locale())) != nullptr;
    }
};

// A French-style locale whose thousands separator is U+00A0 (none of the
// system's own uses it), compiled into a directory of the test's own.
struct LocaleDir {
    std::string path;
    ~LocaleDir()
    {
        if (!path.empty())
            run_command("rm -rf " + shell_quote(path));
    }
};

std::string make_no_break_space_locale()
{
    static LocaleDir built;
    std::string& locpath = built.path;
    if (!locpath.empty())
        return locpath;
    std::string dir = make_temp_dir("locale");
    if (dir.empty())
        return "";
    std::ofstream source(dir + "/nbsp.src");
    for (const char* category : {"LC_IDENTIFICATION", "LC_CTYPE", "LC_COLLATE", "LC_MONETARY", "LC_TIME",
                                 "LC_MESSAGES", "LC_PAPER", "LC_NAME", "LC_ADDRESS", "LC_TELEPHONE",
                                 "LC_MEASUREMENT"})
        source << category << "\ncopy \"fr_FR\"\nEND " << category << "\n";
    source << "LC_NUMERIC\ndecimal_point \"<U002C>\"\nthousands_sep \"<U00A0>\"\ngrouping 3;3\nEND LC_NUMERIC\n";
    source.close();
    locpath = dir;
    if (run_command("localedef -i " + shell_quote(dir + "/nbsp.src") + " -f UTF-8 " +
                    shell_quote(dir + "/xx_NBSP.UTF-8")) != 0)
        return "";
    return locpath;
}

} // namespace

TEST_F(NumberLocale, SizesFollowTheEnvironment)
{
    struct Case {
        const char* locale;
        const char* bytes_1023;
        const char* bytes_1048575;
        const char* bytes_1536;
    };
    const Case cases[] = {
        {"C", "1023 B", "1024.0 kiB", "1.5 kiB"},
        {"en_US.UTF-8", "1,023 B", "1,024.0 kiB", "1.5 kiB"},
        {"de_DE.UTF-8", "1.023 B", "1.024,0 kiB", "1,5 kiB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        if (!available(c.locale)) {
            std::cout << "skipped: locale " << c.locale << " is not generated" << std::endl;
            continue;
        }
        use(c.locale);
        install_number_locale();
        EXPECT_FALSE(spacets_installed());
        EXPECT_EQ(util::format_filesize(1023), c.bytes_1023);
        EXPECT_EQ(util::format_filesize(1048575), c.bytes_1048575);
        EXPECT_EQ(util::format_filesize(1536), c.bytes_1536);
    }
}

TEST_F(NumberLocale, NoBreakSpaceSeparatorBecomesAPlainSpace)
{
    std::string locpath = make_no_break_space_locale();
    if (locpath.empty())
        GTEST_SKIP() << "localedef could not build a locale with U+00A0 as separator";
    setenv("LOCPATH", locpath.c_str(), 1);
    use("xx_NBSP.UTF-8");
    ASSERT_TRUE(available("xx_NBSP.UTF-8"));
    install_number_locale();
    EXPECT_EQ(util::format_filesize(1023), "1 023 B");
    EXPECT_EQ(util::format_filesize(1048575), "1 024,0 kiB");
}

TEST_F(NumberLocale, OtherMultiByteSeparatorIsInstalledUnchanged)
{
    if (!available("fr_FR.UTF-8"))
        GTEST_SKIP() << "locale fr_FR.UTF-8 is not generated";
    use("fr_FR.UTF-8"); // U+202F, lead byte 0xE2
    install_number_locale();
    EXPECT_FALSE(spacets_installed());
    std::ostringstream own;
    own.imbue(std::locale(""));
    own << 1023ULL << " B";
    EXPECT_EQ(util::format_filesize(1023), own.str());
    EXPECT_TRUE(g_utf8_validate(util::format_filesize(1048575).c_str(), -1, nullptr));
}

TEST_F(NumberLocale, SpaceFacetKeepsTheRestOfTheLocale)
{
    if (!available("de_DE.UTF-8"))
        GTEST_SKIP() << "locale de_DE.UTF-8 is not generated";
    use("de_DE.UTF-8");
    std::locale spaced(std::locale(""), new numpunct_spacets);
    const auto& punct = std::use_facet<std::numpunct<char>>(spaced);
    EXPECT_EQ(punct.thousands_sep(), ' ');
    EXPECT_EQ(punct.decimal_point(), ',');
    EXPECT_EQ(punct.grouping(), std::use_facet<std::numpunct<char>>(std::locale("")).grouping());
    std::ostringstream out;
    out.imbue(spaced);
    out << 1234567ULL;
    EXPECT_EQ(out.str(), "1 234 567");
}

TEST_F(NumberLocale, MissingLocaleFallsBackToClassic)
{
    use("xx_NONE.UTF-8");
    testing::internal::CaptureStderr();
    install_number_locale();
    std::string message = testing::internal::GetCapturedStderr();
    EXPECT_NE(message.find("not available"), std::string::npos) << message;
    EXPECT_EQ(util::format_filesize(1023), "1023 B");
}
