// SPDX-License-Identifier: GPL-2.0-or-later
// shardtally freespace run as a process on real images: its figures against
// e2freefrag and btrfs filesystem usage on the same image, and its messages
// where there is no map.
#include "free-space-report.h"
#include "loopfs.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using testsupport::LoopFs;
using testsupport::shell_quote;

struct Outcome {
    int status;
    std::string out, err;
};

Outcome freespace(const std::string& args)
{
    Outcome o;
    o.status = testsupport::run_process(std::string(SHARDTALLY_PATH) + " freespace " + args, &o.out, &o.err);
    return o;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The histogram rows ("  64M...  128M-  :  ...") of a report.
std::vector<std::string> histogram_rows(const std::string& text)
{
    std::vector<std::string> rows;
    for (const std::string& line : lines_of(text))
        if (line.find("...") != std::string::npos && line.find("-  :") != std::string::npos) rows.push_back(line);
    return rows;
}

// The number after `label` on its line, or -1.
int64_t number_after(const std::string& text, const std::string& label)
{
    size_t at = text.find(label);
    long long value = -1;
    if (at == std::string::npos || std::sscanf(text.c_str() + at + label.size(), "%lld", &value) != 1) return -1;
    return value;
}

// Holes of many sizes: every second file of a row of files removed.
void fragment(const LoopFs& fs)
{
    const uint64_t sizes[] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233, 377, 610, 987, 1597, 2584, 4181};
    for (int i = 0; i < 90; ++i) {
        std::string name = fs.path("piece-" + std::to_string(i));
        ASSERT_TRUE(testsupport::write_contiguous(name, sizes[i % 18] * 4096));
        if (i % 2 == 0) {
            ASSERT_EQ(unlink(name.c_str()), 0);
        }
    }
    sync();
}

} // namespace

// The size ranges are labelled as e2freefrag labels them: both ends in the
// unit of the lower one, so the row below 1 MiB ends at "1024K".
TEST(TallyFreeSpace, RangeLabels)
{
    const struct {
        uint64_t block_size;
        size_t bucket;
        const char* label;
    } cases[] = {
        {4096, 0, "    4K...    8K-"},  {4096, 7, "  512K... 1024K-"}, {4096, 8, "    1M...    2M-"},
        {4096, 17, "  512M... 1024M-"}, {4096, 18, "    1G...    2G-"}, {1024, 0, "    1K...    2K-"},
        {65536, 4, "    1M...    2M-"}, {4096, 38, "    1P...    2P-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(free_extent_range(c.block_size, c.bucket), c.label);
    }
}

// On a used ext4 image the report's histogram rows are e2freefrag's, row
// for row, and its totals, extremes and shares agree with e2freefrag's
// figures for the same image.
TEST(TallyFreeSpace, AgreesWithE2freefrag)
{
    SKIP_WITHOUT_LOOP();
    if (testsupport::run_command("command -v e2freefrag >/dev/null") != 0) GTEST_SKIP() << "no e2freefrag";
    LoopFs fs("ext4", 1024);
    ASSERT_TRUE(fs.ok()) << fs.error();
    fragment(fs);
    ASSERT_TRUE(fs.remount()) << fs.error(); // settle preallocations held in memory
    Outcome report = freespace(shell_quote(fs.mountpoint()));
    ASSERT_TRUE(fs.unmount()) << fs.error();
    ASSERT_EQ(report.status, 0) << report.err;
    EXPECT_EQ(report.err, "");
    std::string tool;
    ASSERT_EQ(testsupport::run_process("e2freefrag " + shell_quote(fs.image()), &tool, &report.err), 0);

    std::vector<std::string> rows = histogram_rows(report.out);
    EXPECT_GE(rows.size(), 5u) << report.out;
    EXPECT_EQ(rows, histogram_rows(tool)) << report.out << tool;
    EXPECT_EQ(lines_of(report.out)[0], "Space map of \"" + fs.mountpoint() + "\" (ext4)");
    EXPECT_EQ(number_after(report.out, "Device: "), int64_t(1) << 30);
    EXPECT_EQ(number_after(report.out, "Free: "), number_after(tool, "Free blocks: "));
    EXPECT_EQ(number_after(report.out, "Smallest free extent: "), number_after(tool, "Min. free extent: "));
    EXPECT_EQ(number_after(report.out, "Largest free extent: "), number_after(tool, "Max. free extent: "));
    EXPECT_EQ(number_after(report.out, "Average free extent: "), number_after(tool, "Avg. free extent: "));
    EXPECT_NE(report.out.find("  inode table: "), std::string::npos);
    EXPECT_NE(report.out.find("  journal: 8192 blocks"), std::string::npos);

    // 1, 16 and 128 MiB are bucket borders at 4 KiB blocks: each share is
    // the blocks of the rows from that size up.
    uint64_t free_blocks = 0;
    std::map<uint64_t, uint64_t> blocks_from; // bucket's lower size in KiB -> its blocks
    for (const std::string& row : histogram_rows(tool)) {
        unsigned long long low, extents, count;
        char unit;
        ASSERT_EQ(std::sscanf(row.c_str(), " %llu%c...%*s : %llu %llu", &low, &unit, &extents, &count), 4) << row;
        uint64_t kib = low << (unit == 'K' ? 0 : unit == 'M' ? 10 : 20);
        blocks_from[kib] = count;
        free_blocks += count;
    }
    const std::pair<const char*, uint64_t> shares[] = {{"1 MiB", 1024}, {"16 MiB", 16384}, {"128 MiB", 131072}};
    for (const auto& share : shares) {
        uint64_t above = 0;
        for (const auto& row : blocks_from)
            if (row.first >= share.second) above += row.second;
        char want[96];
        std::snprintf(want, sizeof want, "Free space in extents of at least %s: %.1f%%", share.first,
                      100.0 * double(above) / double(free_blocks));
        EXPECT_NE(report.out.find(want), std::string::npos) << want << "\n" << report.out;
    }
}

// Numbers in `line` as N, so a report's shape can be compared whatever the
// figures.
std::string shape_of(const std::string& line)
{
    return std::regex_replace(line, std::regex("[0-9]+(\\.[0-9]+)?"), "N");
}

// On btrfs the report has the shape of the others, with the free space
// parted into what the data chunks hold and what no chunk holds yet, and
// the chunks of tree blocks among the metadata; its figures are those of
// filesystem usage.
TEST(TallyFreeSpace, BtrfsShapeAndUsage)
{
    SKIP_WITHOUT_FS("btrfs");
    LoopFs fs("btrfs", 1024);
    ASSERT_TRUE(fs.ok()) << fs.error();
    fragment(fs);
    Outcome report = freespace(shell_quote(fs.mountpoint()));
    std::string usage;
    ASSERT_EQ(testsupport::run_command("btrfs filesystem usage -b " + shell_quote(fs.mountpoint()), &usage), 0);
    ASSERT_EQ(report.status, 0) << report.err;
    EXPECT_EQ(report.err, "");

    const std::vector<std::string> head = {
        "Space map of \"" + fs.mountpoint() + "\" (btrfs)",
        "Device: N bytes, N blocks of N bytes",
        "Free: N blocks (N%) in N extents",
        "  in data chunks: N blocks",
        "  unallocated: N blocks",
        "Metadata: N blocks (N%)",
        "  superblock: N blocks",
        "  metadata chunks: N blocks",
        "  system chunks: N blocks",
        "Used, owner not named: N blocks (N%)",
        "Smallest free extent: N KiB",
        "Largest free extent: N KiB",
        "Average free extent: N KiB",
        "Free space in extents of at least N MiB: N%",
        "Free space in extents of at least N MiB: N%",
        "Free space in extents of at least N MiB: N%",
        "",
        "Extent size range :  Free extents   Free blocks  Percent",
    };
    std::vector<std::string> lines = lines_of(report.out);
    ASSERT_GT(lines.size(), head.size()) << report.out;
    for (size_t i = 0; i < head.size(); ++i)
        EXPECT_EQ(i == 0 ? lines[i] : shape_of(lines[i]), head[i]) << report.out;
    EXPECT_GE(histogram_rows(report.out).size(), 3u) << report.out;
    EXPECT_EQ(lines.size(), head.size() + histogram_rows(report.out).size()) << report.out;

    const int64_t in_chunks = number_after(report.out, "  in data chunks: ");
    const int64_t unallocated = number_after(report.out, "  unallocated: ");
    EXPECT_EQ(number_after(report.out, "Free: "), in_chunks + unallocated);
    // The first MiB is kept from every chunk, and so from the unallocated.
    EXPECT_EQ(unallocated * 4096 + (1 << 20), number_after(usage, "Device unallocated:")) << usage;
    std::smatch data;
    ASSERT_TRUE(std::regex_search(usage, data, std::regex("Data,single: Size:([0-9]+), Used:([0-9]+)"))) << usage;
    EXPECT_EQ(number_after(report.out, "Used, owner not named: ") * 4096, std::stoll(data[2]));
    EXPECT_EQ((in_chunks + number_after(report.out, "Used, owner not named: ")) * 4096, std::stoll(data[1]));
}

// Without a directory, or on a file system that keeps no map, the command
// says so on standard error and prints nothing else.
TEST(TallyFreeSpace, NoDirectoryOrNoMap)
{
    Outcome missing = freespace("");
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(missing.err, "error: no path specified\n");
    EXPECT_EQ(missing.out, "");

    Outcome absent = freespace("/nonexistent/freespace");
    EXPECT_EQ(absent.status, 1);
    EXPECT_EQ(absent.err.rfind("error: no space map for \"/nonexistent/freespace\": ", 0), 0u) << absent.err;
    EXPECT_EQ(absent.out, "");

    SKIP_WITHOUT_LOOP();
    LoopFs fs("tmpfs", 16);
    ASSERT_TRUE(fs.ok()) << fs.error();
    Outcome tmpfs = freespace(shell_quote(fs.mountpoint()));
    EXPECT_EQ(tmpfs.status, 1);
    EXPECT_NE(tmpfs.err.find("(this file system keeps none)"), std::string::npos) << tmpfs.err;
    EXPECT_EQ(tmpfs.out, "");
}
