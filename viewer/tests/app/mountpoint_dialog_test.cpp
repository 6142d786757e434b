// SPDX-License-Identifier: GPL-2.0-or-later
// The mount point dialog: the sizes it computes, which entries of a mount
// table it lists (escaped names, skipped entries, unreadable tables) and
// what it hands back.
#include "dialogs/mountpoint-select-dialog.h"

#include "app_test_main.h"
#include "loopfs.h"
#include "util.h"

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using testsupport::run_command;
using testsupport::shell_quote;

namespace {

// Checks the mount point dialog from four sides: the arithmetic behind its figures, the rows it
// builds from a mount table, its answer to an unreadable table, and the path it reports. The list
// tests write a small table into a temporary directory or mount a real ext4 image, let the dialog
// fill its store, then copy the store into plain rows to compare. The dialog fills itself from the
// machine's table when constructed, so tests that use their own table must clear the store first.
// Tests that mount an image skip themselves where loop devices cannot be used.
struct Row {
    std::string mountpoint;
    std::string fstype;
    unsigned long long size, used, available;
    int used_percent;
};

std::vector<Row> rows_of(MountpointSelectDialog& dialog)
{
    std::vector<Row> rows;
    for (const Gtk::TreeRow& r : dialog.store->children()) {
        rows.push_back({std::string(r[dialog.columns.mountpoint_bytes]),
                        Glib::ustring(r[dialog.columns.fstype]), r[dialog.columns.size],
                        r[dialog.columns.used], r[dialog.columns.available], r[dialog.columns.used_percent]});
    }
    return rows;
}

// The mount table's way of writing a path: space, tab, newline and
// backslash as three-digit octal escapes.
std::string escape_for_table(const std::string& path)
{
    // Works on one input character at a time, so the backslashes it adds are not escaped again:
    // "mount point" becomes "mount\040point".
    std::string out;
    for (char c : path) {
        switch (c) {
        case ' ': out += "\\040"; break;
        case '\t': out += "\\011"; break;
        case '\n': out += "\\012"; break;
        case '\\': out += "\\134"; break;
        default: out += c;
        }
    }
    return out;
}

// An ext4 image loop-mounted on a directory whose name holds a space.
class SpacedMount {
public:
    SpacedMount()
    {
        // A constructor cannot return a failure, so each one is kept as text in error_, which a
        // test must assert to be empty before it uses the mount.
        dir_ = make_temp_dir("mount");
        if (dir_.empty()) {
            error_ = "cannot make a temporary directory";
            return;
        }
        image_ = dir_ + "/fs.img";
        mountpoint_ = dir_ + "/mount point";
        std::string output;
        std::string cmd = "truncate -s 32M " + shell_quote(image_) + " && mkfs.ext4 -q -F -b 4096 " +
                          shell_quote(image_) + " && mkdir " + shell_quote(mountpoint_) +
                          " && mount -o loop " + shell_quote(image_) + " " + shell_quote(mountpoint_);
        // The mount is the last link of the && chain, so a failure at any step means nothing was
        // mounted and the destructor must only remove the directory.
        if (run_command(cmd, &output) != 0)
            error_ = "cannot loop-mount an image: " + output;
        else
            mounted_ = true;
    }
    ~SpacedMount()
    {
        // The loop device was attached with autoclear, so unmounting detaches it.
        if (mounted_)
            run_command("umount " + shell_quote(mountpoint_));
        // Has to follow the umount: while the image is mounted, rm would descend into it and could
        // not remove the busy mount point.
        if (!dir_.empty())
            run_command("rm -rf " + shell_quote(dir_));
    }
    const std::string& error() const { return error_; }
    const std::string& mountpoint() const { return mountpoint_; }
    const std::string& dir() const { return dir_; }

    // size, used and available bytes as df reads them.
    bool df_figures(unsigned long long* size, unsigned long long* used, unsigned long long* available) const
    {
        std::string output;
        // -B1 makes df count in single bytes, and tail drops the header line, leaving three
        // numbers.
        if (run_command("df -B1 --output=size,used,avail " + shell_quote(mountpoint_) + " | tail -n 1",
                        &output) != 0)
            return false;
        std::istringstream in(output);
        // Output that does not hold three numbers makes the extraction fail, so the caller gets
        // false.
        return bool(in >> *size >> *used >> *available);
    }

private:
    std::string dir_, image_, mountpoint_, error_;
    bool mounted_ = false;
};

std::string write_file(const std::string& path, const std::string& text)
{
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a caller hands the path on.
    std::ofstream(path) << text;
    return path;
}

} // namespace

TEST(MountpointSelectDialog, UsageFromBlockCounts)
{
    // The share of the whole device, cut toward zero; reserved blocks make
    // used + available less than the size.
    struct Case {
        uint64_t total, free, available, unit;
        MountpointSelectDialog::Usage usage;
    };
    // Used is total minus free, not total minus available. In the second case 3 - 1 = 2 blocks of
    // 1024 give 2048 bytes, and 2/3 is 66.67 %, cut to 66. In the third nothing is used, yet only
    // 95 of 100 blocks are available: 95 * 4096 = 389120.
    const Case cases[] = {
        {1000000, 250000, 200000, 4096, {4096000000ULL, 3072000000ULL, 819200000ULL, 75}},
        {3, 1, 1, 1024, {3072, 2048, 1024, 66}},
        {100, 100, 95, 4096, {409600, 0, 389120, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.total);
        MountpointSelectDialog::Usage u = MountpointSelectDialog::compute_usage(c.total, c.free, c.available, c.unit);
        EXPECT_EQ(u.size, c.usage.size);
        EXPECT_EQ(u.used, c.usage.used);
        EXPECT_EQ(u.available, c.usage.available);
        EXPECT_EQ(u.used_percent, c.usage.used_percent);
    }
    auto u = MountpointSelectDialog::compute_usage(1000000, 250000, 200000, 4096);
    EXPECT_EQ(util::format_filesize(u.size), "3.8 GiB");
    EXPECT_EQ(util::format_filesize(u.used), "2.9 GiB");
    // 819200000 bytes are exactly 781.25 MiB, a tie that the expected text settles on the even
    // digit, 781.2.
    EXPECT_EQ(util::format_filesize(u.available), "781.2 MiB");
}

TEST(MountpointSelectDialog, ListsOnlyFileSystemsWithBlocksFromAGivenTable)
{
    SKIP_WITHOUT_LOOP();
    SpacedMount mount;
    ASSERT_EQ(mount.error(), "");
    const std::string escaped = escape_for_table(mount.mountpoint());
    // The tmpfs and devtmpfs lines name the mounted ext4 path, which does have blocks, so only
    // their type can keep them out. The table lies beside the mount point, not inside it, so
    // writing it leaves the image's usage alone.
    const std::string table = write_file(mount.dir() + "/mounts",
                                         "proc /proc proc rw 0 0\n"
                                         "none " + escaped + " tmpfs rw 0 0\n"
                                         "udev " + escaped + " devtmpfs rw 0 0\n"
                                         "/dev/sdz9 /no/such/mount ext4 rw 0 0\n"
                                         "/dev/loop9 " + escaped + " ext4 rw,relatime 0 0\n"
                                         "/dev/loop9 " + escaped + " ext4 ro 0 0\n");
    MountpointSelectDialog dialog;
    dialog.store->clear();
    EXPECT_TRUE(dialog.fill_from_mount_table(table));

    std::vector<Row> rows = rows_of(dialog);
    // Stops the test here on a wrong count; with an empty list the loop below would check nothing
    // and pass.
    ASSERT_EQ(rows.size(), 2u) << "the same mount point twice gives two rows";
    unsigned long long size, used, available;
    ASSERT_TRUE(mount.df_figures(&size, &used, &available));
    for (const Row& row : rows) {
        EXPECT_EQ(row.mountpoint, mount.mountpoint());
        EXPECT_EQ(row.fstype, "ext4");
        EXPECT_EQ(row.size, size);
        EXPECT_EQ(row.used, used);
        EXPECT_EQ(row.available, available);
        // Integer division cuts toward zero like the dialog's figure, and for a 32 MiB image the
        // product is far from overflowing.
        EXPECT_EQ(row.used_percent, int(used * 100 / size));
    }
}

TEST(MountpointSelectDialog, ListsAMountWithASpaceFromTheMachinesTable)
{
    SKIP_WITHOUT_LOOP();
    SpacedMount mount;
    ASSERT_EQ(mount.error(), "");
    MountpointSelectDialog dialog; // reads /proc/mounts

    // The machine's other mounts are unknown, so every row is held only to the general rules, and
    // this flag records whether the test's own mount was among them.
    bool listed = false;
    for (const Row& row : rows_of(dialog)) {
        EXPECT_NE(row.fstype, "tmpfs") << row.mountpoint;
        EXPECT_NE(row.fstype, "devtmpfs") << row.mountpoint;
        EXPECT_NE(row.fstype, "proc") << row.mountpoint;
        EXPECT_GT(row.size, 0u) << row.mountpoint;
        listed = listed || (row.mountpoint == mount.mountpoint() && row.fstype == "ext4");
    }
    EXPECT_TRUE(listed) << mount.mountpoint() << " is not listed";
}

TEST(MountpointSelectDialog, UnreadableTableLeavesTheDialogUsable)
{
    // A missing table and one that fails on read (a directory) both give a
    // line on stderr and an empty list in a dialog that still works.
    std::string dir = make_temp_dir("table");
    ASSERT_NE(dir, "");
    for (const std::string& table : {dir + "/missing", dir}) {
        SCOPED_TRACE(table);
        MountpointSelectDialog dialog;
        dialog.store->clear();
        // Capturing starts after the dialog is built, so the message holds only what this fill
        // writes.
        testing::internal::CaptureStderr();
        bool whole = dialog.fill_from_mount_table(table);
        std::string message = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(whole);
        EXPECT_EQ(dialog.store->children().size(), 0u);
        // A position of 0 means the message starts with this text; the reason after the colon is
        // left open.
        EXPECT_EQ(message.find("Cannot read mount table " + table + ": "), 0u) << message;
        EXPECT_EQ(message.back(), '\n');
    }
    run_command("rm -rf " + shell_quote(dir));
}

TEST(MountpointSelectDialog, SelectionAndActivationChooseThePath)
{
    std::string dir = make_temp_dir("choose");
    ASSERT_NE(dir, "");
    // Any directory answers the statistics calls; what matters here is
    // which row is picked.
    const std::string table = write_file(dir + "/mounts", "rootfs / ext4 rw 0 0\nother " + dir + " xfs rw 0 0\n");
    MountpointSelectDialog dialog;
    dialog.store->clear();
    dialog.fill_from_mount_table(table);
    ASSERT_EQ(dialog.store->children().size(), 2u);
    // Filling the list chooses nothing by itself.
    EXPECT_EQ(dialog.get_path(), "");

    // GTK's predefined response ids are negative, so 0 can stand for no response yet.
    int response = 0;
    dialog.signal_response().connect([&response](int id) { response = id; });
    dialog.list.get_selection()->select(Gtk::TreePath("1"));
    EXPECT_EQ(dialog.get_path(), dir);
    dialog.list.get_selection()->unselect_all();
    EXPECT_EQ(dialog.get_path(), dir) << "deselecting keeps the path";
    // Selecting a row only sets the path; the dialog must stay open until it is confirmed.
    EXPECT_EQ(response, 0);

    // Emits the signal a double click or Enter would. The path still names row 1's directory at
    // this point, so getting "/" afterwards shows that activation replaced it as well as answering
    // OK.
    dialog.list.row_activated(Gtk::TreePath("0"), *dialog.list.get_column(0));
    EXPECT_EQ(response, Gtk::RESPONSE_OK);
    EXPECT_EQ(dialog.get_path(), "/");
    run_command("rm -rf " + shell_quote(dir));
}
