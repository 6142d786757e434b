// SPDX-License-Identifier: GPL-2.0-or-later
// The ext4 image reader against the engine's per-file walk of the same
// file system mounted read-only: the same records in the same order, read
// from the loop device while it is mounted read-only and from the image
// file once unmounted; and no reading while it is mounted read-write.
#include "sources/ext4-image-scan.h"

#include "held_reading.h"
#include "loopfs.h"
#include "record_comparison.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using testsupport::LoopFs;
using testsupport::run_command;
using testsupport::shell_quote;

ext4_image_scan::Outcome image_records(const std::string& source, const std::string& name_root,
                                       const std::string& inside, std::vector<Clusters::f_info>* records,
                                       std::string* message)
{
    ext4_image_scan::Options options;
    options.name_root = name_root;
    options.inside = inside;
    return ext4_image_scan::scan(source, options,
                                 [records](Clusters::f_info&& r) {
        records->push_back(std::move(r));
        return true;
    },
                                 message);
}

bool make_dir(const std::string& path) { return mkdir(path.c_str(), 0755) == 0; }

// Shapes, deep and empty directories, a directory of several hundred
// entries (hashed over several blocks), hard and symbolic links, a FIFO.
bool build_tree(const LoopFs& fs, bool preallocate)
{
    using namespace testsupport;
    std::vector<ShapedFile> shapes;
    std::string error;
    if (!make_dir(fs.path("shapes")) || !write_shapes(fs.path("shapes"), 4096, &shapes, &error) ||
        !make_dir(fs.path("many")))
        return false;
    for (int i = 0; i < 400; ++i)
        if (!write_contiguous(fs.path("many/entry-with-a-longer-name-" + std::to_string(i)), i % 3 ? 100 : 0))
            return false;
    return make_dir(fs.path("a")) && make_dir(fs.path("a/b")) && make_dir(fs.path("empty")) &&
           write_contiguous(fs.path("a/b/deep"), 300000) && write_contiguous(fs.path("a/tiny"), 30) &&
           write_contiguous(fs.path("odd \xff name\nline"), 8192) &&
           link(fs.path("a/tiny").c_str(), fs.path("hard").c_str()) == 0 &&
           symlink("a", fs.path("link").c_str()) == 0 && mkfifo(fs.path("fifo").c_str(), 0644) == 0 &&
           (!preallocate || run_command("xfs_io -f -c 'pwrite 0 64k' -c 'falloc -k 64k 256k' -c fsync " +
                                        shell_quote(fs.path("past-end"))) == 0);
}

struct Variant {
    const char* name;
    const char* mkfs_options;
    bool preallocate; // ext2 and block-mapped files have no preallocation
};

constexpr Variant kVariants[] = {
    {"ext4", "", true},
    {"inline_data", "-O inline_data", true},
    {"block_mapped", "-O ^extent,^flex_bg,^64bit", false},
    {"linear_directories", "-O ^dir_index", true},
    {"ext2", "-t ext2", false},
};

class Ext4ImageScanTest : public testing::TestWithParam<Variant> {};

// Read-only mounted (from the device) and unmounted (from the image file),
// at the top and in a subdirectory: the per-file walk's records.
TEST_P(Ext4ImageScanTest, RecordsEqualThePerFileWalk)
{
    SKIP_WITHOUT_LOOP();
    LoopFs fs("ext4", 64, GetParam().mkfs_options);
    ASSERT_TRUE(fs.ok()) << fs.error();
    ASSERT_TRUE(build_tree(fs, GetParam().preallocate));
    ASSERT_TRUE(fs.remount_readonly());
    const std::string top = fs.mountpoint();
    std::vector<Clusters::f_info> expected_top = per_file_records(top);
    std::vector<Clusters::f_info> expected_sub = per_file_records(fs.path("a"));
    ASSERT_GT(expected_top.size(), 400u);

    std::vector<Clusters::f_info> got;
    std::string message;
    ASSERT_EQ(image_records(fs.device(), top, "/", &got, &message), ext4_image_scan::Outcome::done) << message;
    expect_same_records(expected_top, got);

    ASSERT_TRUE(fs.unmount()) << fs.error();
    got.clear();
    ASSERT_EQ(image_records(fs.image(), top, "/", &got, &message), ext4_image_scan::Outcome::done) << message;
    expect_same_records(expected_top, got);
    got.clear();
    ASSERT_EQ(image_records(fs.image(), fs.path("a"), "/a", &got, &message), ext4_image_scan::Outcome::done)
        << message;
    expect_same_records(expected_sub, got);
}

// The records reach the consumer while inode tables are still unread: with
// every file in the first block group, the consumer sees most of them while
// the other groups are held back.
TEST(Ext4ImageScanStream, RecordsArriveBeforeTheTablesAreRead)
{
    SKIP_WITHOUT_LOOP();
    LoopFs fs("ext4", 300);
    ASSERT_TRUE(fs.ok()) << fs.error();
    constexpr int kFiles = 1000;
    for (int i = 0; i < kFiles; ++i)
        ASSERT_TRUE(testsupport::write_contiguous(fs.path("f" + std::to_string(i)), 100));
    ASSERT_TRUE(fs.remount_readonly());
    testsupport::HeldReading held(kFiles / 2);
    ext4_image_scan::Options options;
    options.name_root = fs.mountpoint();
    options.threads = 1; // groups in order, the first one unheld
    options.before_group = [&](uint32_t group) { held.before_group(group); };
    std::string message;
    const auto outcome =
        ext4_image_scan::scan(fs.device(), options, [&](Clusters::f_info&&) { return held.take(); }, &message);
    EXPECT_EQ(outcome, ext4_image_scan::Outcome::done) << message;
    EXPECT_FALSE(held.gave_up()) << "no records came while the later inode tables were unread";
    EXPECT_EQ(held.seen(), size_t(kFiles) + 2); // and the root and lost+found
}

INSTANTIATE_TEST_SUITE_P(Variants, Ext4ImageScanTest, testing::ValuesIn(kVariants),
                         [](const testing::TestParamInfo<Variant>& info) { return std::string(info.param.name); });

void expect_refused_as_read_write(const std::string& source)
{
    SCOPED_TRACE(source);
    std::vector<Clusters::f_info> got;
    std::string message;
    EXPECT_EQ(image_records(source, "", "/", &got, &message), ext4_image_scan::Outcome::not_applicable);
    EXPECT_NE(message.find("mounted read-write"), std::string::npos) << message;
    EXPECT_TRUE(got.empty());
}

// Mounted read-write, neither the device nor the image file behind it is
// read, and the reason names the mount; other files are not file systems.
TEST(Ext4ImageScanSafety, ReadWriteMountsAndOtherFilesAreRefused)
{
    SKIP_WITHOUT_LOOP();
    LoopFs fs("ext4", 32);
    ASSERT_TRUE(fs.ok()) << fs.error();
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("file"), 4096));
    for (const std::string& source : {fs.device(), fs.image()})
        expect_refused_as_read_write(source);
    std::vector<Clusters::f_info> got;
    std::string message;
    EXPECT_EQ(image_records(fs.path("file"), "", "/", &got, &message), ext4_image_scan::Outcome::not_applicable);
    EXPECT_NE(message.find("not an ext2/3/4 file system"), std::string::npos) << message;
}

// A further read-only loop device over `backing` (an image, or a loop
// device itself), mounted read-only when asked: a twin of the fixture's own
// device, or one stacked on it. Unmounted and detached whatever the test's
// outcome.
class ReadOnlyLoop {
public:
    ReadOnlyLoop(const std::string& backing, bool mounted) : dir_(temp_dir()), mountpoint_(dir_ + "/mnt")
    {
        if (run_command("losetup -r -f --show " + shell_quote(backing), &device_) != 0) {
            error_ = "losetup: " + device_;
            device_.clear();
            return;
        }
        device_.erase(device_.find_last_not_of('\n') + 1);
        std::string output;
        if (!mounted)
            return;
        if (!make_dir(mountpoint_) ||
            run_command("mount -o ro " + shell_quote(device_) + " " + shell_quote(mountpoint_), &output) != 0)
            error_ = "mount: " + output;
        else
            mounted_ = true;
    }
    ~ReadOnlyLoop()
    {
        if (mounted_)
            run_command("umount " + shell_quote(mountpoint_));
        rmdir(mountpoint_.c_str());
        rmdir(dir_.c_str());
        if (!device_.empty())
            run_command("losetup -d " + shell_quote(device_));
    }
    const std::string& error() const { return error_; }
    const std::string& device() const { return device_; }

private:
    static std::string temp_dir()
    {
        char name[] = "/tmp/ext4-twin-XXXXXX";
        return mkdtemp(name) != nullptr ? std::string(name) : std::string("/nonexistent");
    }

    std::string dir_;
    std::string mountpoint_;
    std::string device_;
    std::string error_;
    bool mounted_ = false;
};

// Mounted read-only on one loop device and read-write on a second of the
// same image, the read-only one is refused as well, and so are the image
// and a loop device stacked on the writer's; with the other mount
// read-only too, a twin is read. No journal, so
// nothing but the mount table stands between the reader and the device.
TEST(Ext4ImageScanSafety, AReadWriteTwinLoopDeviceIsRefused)
{
    SKIP_WITHOUT_LOOP();
    LoopFs fs("ext4", 32, "-O ^has_journal");
    ASSERT_TRUE(fs.ok()) << fs.error();
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("file"), 4096));
    {
        ReadOnlyLoop twin(fs.image(), true);
        ASSERT_EQ(twin.error(), "");
        ReadOnlyLoop stacked(fs.device(), false);
        ASSERT_EQ(stacked.error(), "");
        for (const std::string& source : {twin.device(), fs.image(), stacked.device()})
            expect_refused_as_read_write(source);
    }
    // A twin attached after the writer stopped, whose cache holds nothing
    // from before.
    ASSERT_TRUE(fs.remount_readonly());
    ReadOnlyLoop twin(fs.image(), true);
    ASSERT_EQ(twin.error(), "");
    std::vector<Clusters::f_info> got;
    std::string message;
    EXPECT_EQ(image_records(twin.device(), fs.mountpoint(), "/", &got, &message), ext4_image_scan::Outcome::done)
        << message;
    expect_same_records(per_file_records(fs.mountpoint()), got);
}

} // namespace

namespace {

// A directory block overwritten with garbage ends the scan with a message
// naming the directory; nothing from inside it is delivered.
TEST(Ext4ImageScanSafety, CorruptDirectoryEndsTheScanClearly)
{
    SKIP_WITHOUT_LOOP();
    LoopFs fs("ext4", 32);
    ASSERT_TRUE(fs.ok()) << fs.error();
    ASSERT_TRUE(make_dir(fs.path("victim")) && testsupport::write_contiguous(fs.path("victim/f"), 4096));
    ASSERT_TRUE(fs.unmount()) << fs.error();
    std::string blocks;
    ASSERT_EQ(run_command("debugfs -R 'blocks /victim' " + shell_quote(fs.image()) + " 2>/dev/null", &blocks), 0);
    const unsigned long block = std::stoul(blocks);
    ASSERT_EQ(run_command("dd if=/dev/urandom of=" + shell_quote(fs.image()) + " bs=4096 seek=" +
                          std::to_string(block) + " count=1 conv=notrunc status=none"),
              0);
    std::vector<Clusters::f_info> got;
    std::string message;
    EXPECT_EQ(image_records(fs.image(), "/x", "/", &got, &message), ext4_image_scan::Outcome::failed);
    EXPECT_NE(message.find("directory inode"), std::string::npos) << message;
    for (const Clusters::f_info& record : got)
        EXPECT_NE(record.name, "/x/victim/f");
}

} // namespace
