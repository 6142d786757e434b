// SPDX-License-Identifier: GPL-2.0-or-later
// The space-map reader against replies a kernel should never give, and
// against refusals: it treats the reply as untrusted, says what went wrong
// and leaves the map empty; the XFS reverse-mapping reader likewise. The
// replies come from this program's own ioctl() (getfsmap_interposer.c);
// the paths read are real directories.
#include "space-map/space-map.h"
#include "sources/xfs-fsmap-scan.h"

#include "getfsmap_script.h"
#include "loopfs.h"

#include <linux/fsmap.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// What the scripted kernel answers: one reply per call (the last repeats),
// or an error; and what it was asked.
std::vector<std::vector<struct fsmap>> replies;
int refusal = 0;
unsigned extra_entries = 0; // entries claimed beyond the records given
uint32_t oflags = FMH_OF_DEV_T;
std::vector<struct fsmap> low_keys;
std::vector<unsigned> counts_asked;

int scripted(int, struct fsmap_head* head, long call)
{
    if (refusal) {
        errno = refusal;
        return -1;
    }
    low_keys.push_back(head->fmh_keys[0]);
    counts_asked.push_back(head->fmh_count);
    const std::vector<struct fsmap>& reply = replies[std::min<size_t>(size_t(call), replies.size() - 1)];
    for (size_t i = 0; i < reply.size() && i < head->fmh_count; ++i) head->fmh_recs[i] = reply[i];
    head->fmh_entries = unsigned(reply.size()) + extra_entries;
    head->fmh_oflags = oflags;
    return 0;
}

class SpaceMapFaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = testing::TempDir();
        struct stat st;
        ASSERT_EQ(stat(path_.c_str(), &st), 0);
        // The kernel's 32-bit encoding of the directory's device.
        device_ = (minor(st.st_dev) & 0xff) | (major(st.st_dev) << 8) | ((minor(st.st_dev) & ~0xffu) << 12);
        getfsmap_answer = scripted;
    }
    void TearDown() override
    {
        getfsmap_answer = nullptr;
        getfsmap_calls = 0;
        replies.clear();
        refusal = 0;
        extra_entries = 0;
        oflags = FMH_OF_DEV_T;
        low_keys.clear();
        counts_asked.clear();
    }

    struct fsmap record(uint64_t start, uint64_t length, uint64_t owner = FMR_OWN_FREE, uint32_t flags = 0)
    {
        struct fsmap r = {};
        r.fmr_device = device_;
        r.fmr_flags = flags | FMR_OF_SPECIAL_OWNER;
        r.fmr_physical = start;
        r.fmr_length = length;
        r.fmr_owner = owner;
        return r;
    }

    // Reads the map and checks that a failure leaves it empty with a reason.
    SpaceMap::Status read(SpaceMap* map)
    {
        std::string why;
        SpaceMap::Status status = map->read(path_, &why);
        if (status != SpaceMap::Status::ok) {
            EXPECT_FALSE(map->available());
            EXPECT_FALSE(why.empty());
        }
        return status;
    }

    std::string path_;
    uint32_t device_ = 0;
};

} // namespace

// Each refusal of the kernel becomes the status a caller acts on.
TEST_F(SpaceMapFaults, RefusalsBecomeStatuses)
{
    const std::pair<int, SpaceMap::Status> cases[] = {
        {ENOTTY, SpaceMap::Status::unsupported},   {EOPNOTSUPP, SpaceMap::Status::unsupported},
        {EPERM, SpaceMap::Status::not_permitted},  {EACCES, SpaceMap::Status::not_permitted},
        {EIO, SpaceMap::Status::failed},           {EINVAL, SpaceMap::Status::failed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        refusal = c.first;
        SpaceMap map;
        EXPECT_EQ(read(&map), c.second);
    }
}

// A reply longer than the room given, one that does not move on, or an
// extent that wraps round the address space is refused; so is an empty map.
TEST_F(SpaceMapFaults, BrokenRepliesAreRefused)
{
    SpaceMap map;
    replies = {{record(0, 4096)}};
    extra_entries = 2000;
    EXPECT_EQ(read(&map), SpaceMap::Status::malformed);
    extra_entries = 0;

    replies = {{record(0, 4096), record(4096, 4096)}}; // no last flag, forever the same
    EXPECT_EQ(read(&map), SpaceMap::Status::malformed);
    EXPECT_LE(getfsmap_calls, 3) << "the reader should stop at the first repeat";

    replies = {{record(~uint64_t(0) - 10, 4096, FMR_OWN_FREE, FMR_OF_LAST)}};
    EXPECT_EQ(read(&map), SpaceMap::Status::malformed);

    replies = {{}};
    EXPECT_EQ(read(&map), SpaceMap::Status::unsupported);
}

// A map longer than one reply is asked for piece by piece, each call
// starting from the last record of the one before; records of another
// device (an external log) are left out.
TEST_F(SpaceMapFaults, LongMapsAcrossCalls)
{
    const uint64_t per_call = 1024; // the reader's room per call
    std::vector<struct fsmap> first, second;
    for (uint64_t i = 0; i < per_call; ++i) first.push_back(record(i * 8192, 4096));
    second.push_back(record(per_call * 8192, 4096));
    struct fsmap foreign = record(0, 1 << 20, FMR_OWNER('X', 2));
    foreign.fmr_device = device_ + 1;
    second.push_back(foreign);
    second.back().fmr_flags |= FMR_OF_LAST;
    replies = {first, second};

    SpaceMap map;
    ASSERT_EQ(read(&map), SpaceMap::Status::ok);
    ASSERT_EQ(getfsmap_calls, 2);
    EXPECT_EQ(counts_asked[0], per_call);
    EXPECT_EQ(low_keys[1].fmr_physical, first.back().fmr_physical);
    EXPECT_EQ(low_keys[1].fmr_device, device_);
    // Free every other 4 KiB, used between: 2 intervals per record but the last.
    EXPECT_EQ(map.intervals().size(), 2 * (per_call + 1) - 1);
    EXPECT_EQ(map.device_bytes(), per_call * 8192 + 4096);
    EXPECT_EQ(map.free_space().free_extents, per_call + 1);
    EXPECT_FALSE(map.journal_named());
}

namespace {

// The XFS reverse-mapping reader on a real file system, its GETFSMAP
// replies scripted: a reply that claims more records than it was given
// room for, or one that does not move on, fails the scan (it was read
// silently, or forever) with the reason; nothing is delivered.
TEST(XfsFsmapScanFaults, BrokenRepliesFailTheScan)
{
    SKIP_WITHOUT_FS("xfs");
    testsupport::LoopFs fs("xfs", 300, "-m rmapbt=1");
    ASSERT_TRUE(fs.ok()) << fs.error();
    struct stat st;
    ASSERT_EQ(stat(fs.mountpoint().c_str(), &st), 0);
    struct fsmap free_extent = {};
    free_extent.fmr_device = (minor(st.st_dev) & 0xff) | (major(st.st_dev) << 8) | ((minor(st.st_dev) & ~0xffu) << 12);
    free_extent.fmr_flags = FMR_OF_SPECIAL_OWNER;
    free_extent.fmr_owner = FMR_OWN_FREE;
    free_extent.fmr_physical = 4096;
    free_extent.fmr_length = 4096;
    const struct {
        unsigned extra;
        const char* why;
    } cases[] = {{20000, "more records than asked for"}, {0, "did not advance"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        replies = {{free_extent}}; // never the last
        extra_entries = c.extra;
        getfsmap_answer = scripted;
        xfs_fsmap_scan::Options options;
        options.threads = 1; // the script is not made for several callers
        size_t delivered = 0;
        std::string message;
        const xfs_fsmap_scan::Outcome outcome = xfs_fsmap_scan::scan(
            fs.mountpoint(), options, [&](record::Record&&) { return ++delivered, true; }, &message);
        getfsmap_answer = nullptr;
        EXPECT_EQ(outcome, xfs_fsmap_scan::Outcome::failed) << message;
        EXPECT_NE(message.find(c.why), std::string::npos) << message;
        EXPECT_EQ(delivered, 0u);
        EXPECT_LE(getfsmap_calls, 20) << "the reader should stop at the first broken reply";
        getfsmap_calls = 0;
    }
    extra_entries = 0;
    replies.clear();
}

} // namespace
