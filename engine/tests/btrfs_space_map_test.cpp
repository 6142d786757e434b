// SPDX-License-Identifier: GPL-2.0-or-later
// btrfs's space map: how its trees become intervals on the device, and the
// map of a used image against btrfs-progs (filesystem usage while mounted,
// the device, extent and free-space trees dumped from the unmounted image).
#include "space-map/btrfs-space-map.h"
#include "space-map/space-map.h"

#include "loopfs.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace btrfs_space {

// Found by the comparisons of gtest through the type's own namespace.
bool operator==(const Range& a, const Range& b)
{
    return a.start == b.start && a.length == b.length;
}

void PrintTo(const Range& r, std::ostream* out)
{
    *out << "[" << r.start << "+" << r.length << "]";
}

} // namespace btrfs_space

namespace {

using btrfs_space::BlockGroup;
using btrfs_space::DeviceExtent;
using btrfs_space::Layout;
using btrfs_space::Range;
using Kind = SpaceMap::Kind;
using Sort = SpaceMap::Metadata;
using Record = SpaceMap::Record;
using testsupport::LoopFs;

constexpr uint64_t kMiB = uint64_t(1) << 20;
constexpr uint64_t kKiB = uint64_t(1) << 10;

// ---- intervals from the trees' items ----------------------------------------

struct Piece {
    uint64_t start, length;
    Kind kind;
    Sort sort;
    bool operator==(const Piece& o) const
    {
        return start == o.start && length == o.length && kind == o.kind && sort == o.sort;
    }
};

void PrintTo(const Piece& p, std::ostream* out)
{
    *out << "[" << p.start / kKiB << "K+" << p.length / kKiB << "K " << int(p.kind) << " "
         << SpaceMap::metadata_name(p.sort) << "]";
}

std::vector<Piece> pieces_of(const Layout& layout)
{
    std::vector<Record> records;
    std::string error;
    EXPECT_TRUE(btrfs_space::records_of(layout, &records, &error)) << error;
    SpaceMap map;
    map.assign(records, SpaceMap::Filesystem::btrfs, 4096);
    std::vector<Piece> pieces;
    for (const SpaceMap::Interval& i : map.intervals()) pieces.push_back({i.start, i.length, i.kind, i.sort});
    return pieces;
}

// A 100 MiB device: system chunk copies at 1 and 2 MiB, metadata copies at
// 4 and 12 MiB (DUP), a data chunk at 60 MiB over the superblock copy at
// 64 MiB, with two extents in it.
Layout small_layout()
{
    Layout l;
    l.device_bytes = 100 * kMiB;
    l.groups = {{1000 * kMiB, kMiB, 0, btrfs_space::kSystem},
                {1100 * kMiB, 8 * kMiB, 0, btrfs_space::kMetadata},
                {1200 * kMiB, 8 * kMiB, 3 * kMiB, btrfs_space::kData}};
    l.copies = {{1 * kMiB, kMiB, 1000 * kMiB},
                {2 * kMiB, kMiB, 1000 * kMiB},
                {4 * kMiB, 8 * kMiB, 1100 * kMiB},
                {12 * kMiB, 8 * kMiB, 1100 * kMiB},
                {60 * kMiB, 8 * kMiB, 1200 * kMiB}};
    l.data_extents = {{1200 * kMiB, 2 * kMiB}, {1203 * kMiB, kMiB}};
    return l;
}

TEST(BtrfsSpaceRecords, ChunksAtTheirCopiesSuperblocksAndUnallocated)
{
    const uint64_t super = 64 * kMiB;
    const std::vector<Piece> want = {
        {0, kMiB, Kind::metadata, Sort::superblock}, // reserved, holds the first copy
        {kMiB, 2 * kMiB, Kind::metadata, Sort::system_chunks},
        {3 * kMiB, kMiB, Kind::unallocated, Sort::none},
        {4 * kMiB, 16 * kMiB, Kind::metadata, Sort::metadata_chunks},
        {20 * kMiB, 40 * kMiB, Kind::unallocated, Sort::none},
        {60 * kMiB, 2 * kMiB, Kind::used, Sort::none},
        {62 * kMiB, kMiB, Kind::free, Sort::none},
        {63 * kMiB, kMiB, Kind::used, Sort::none},
        {super, 64 * kKiB, Kind::metadata, Sort::superblock}, // the stripe kept clear
        {super + 64 * kKiB, 4 * kMiB - 64 * kKiB, Kind::free, Sort::none},
        {68 * kMiB, 32 * kMiB, Kind::unallocated, Sort::none},
    };
    EXPECT_EQ(pieces_of(small_layout()), want);
}

// A superblock copy in no chunk is marked alone; one in a DUP chunk clears
// the same stripe in both copies.
TEST(BtrfsSpaceRecords, SuperblockCopyOutsideChunksOrInDuplicates)
{
    Layout outside = small_layout();
    outside.copies.pop_back();
    outside.groups.pop_back();
    outside.data_extents.clear();
    const std::vector<Piece> alone = pieces_of(outside);
    ASSERT_GE(alone.size(), 3u);
    EXPECT_EQ(alone[alone.size() - 2], (Piece{64 * kMiB, 4 * kKiB, Kind::metadata, Sort::superblock}));

    Layout dup = small_layout();
    dup.copies[2].physical = 64 * kMiB - 4 * kMiB + 128 * kKiB; // the stripe 4 MiB - 128 KiB in
    dup.copies.erase(dup.copies.begin() + 4);
    dup.groups.pop_back();
    dup.data_extents.clear();
    std::sort(dup.copies.begin(), dup.copies.end(),
              [](const DeviceExtent& a, const DeviceExtent& b) { return a.physical < b.physical; });
    uint64_t cleared = 0;
    for (const Piece& p : pieces_of(dup))
        if (p.sort == Sort::superblock && p.start >= kMiB) cleared += p.length;
    EXPECT_EQ(cleared, 2 * 64 * kKiB);
}

TEST(BtrfsSpaceRecords, PartsThatDoNotFitAreRefused)
{
    struct Case {
        const char* name;
        void (*spoil)(Layout&);
    };
    const Case cases[] = {
        {"copy past the device", [](Layout& l) { l.copies.back().physical = 95 * kMiB; }},
        {"copies overlap", [](Layout& l) { l.copies[1].physical = kMiB + 4096; }},
        {"copy without a block group", [](Layout& l) { l.copies[0].chunk = 5; }},
        {"block group of another size", [](Layout& l) { l.groups[0].length = 2 * kMiB; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Layout l = small_layout();
        c.spoil(l);
        std::vector<Record> records;
        std::string error;
        EXPECT_FALSE(btrfs_space::records_of(l, &records, &error));
        EXPECT_FALSE(error.empty());
    }
}

// ---- a used image against btrfs-progs -----------------------------------------

std::string output_of(const std::string& command)
{
    std::string out;
    EXPECT_EQ(testsupport::run_command(command, &out), 0) << command << "\n" << out;
    return out;
}

// The items of a dumped tree whose key has type `type`: each key and the
// text up to the next item.
struct DumpedItem {
    uint64_t objectid, offset;
    std::string body;
};

std::vector<DumpedItem> dumped_items(const std::string& image, const std::string& tree, const std::string& type)
{
    const std::string dump =
        output_of("btrfs inspect-internal dump-tree -t " + tree + " " + testsupport::shell_quote(image) + " 2>&1");
    std::vector<DumpedItem> items;
    const std::regex key("item \\d+ key \\((\\d+) " + type + " (\\d+)\\)");
    for (std::sregex_iterator it(dump.begin(), dump.end(), key), end; it != end; ++it) {
        const size_t body = size_t(it->position() + it->length());
        const size_t next = dump.find("item ", body);
        items.push_back({std::stoull((*it)[1]), std::stoull((*it)[2]),
                         dump.substr(body, next == std::string::npos ? std::string::npos : next - body)});
    }
    return items;
}

uint64_t number_in(const std::string& text, const std::string& label)
{
    const size_t at = text.find(label);
    unsigned long long value = 0;
    EXPECT_NE(at, std::string::npos) << label << " in\n" << text;
    if (at != std::string::npos) std::sscanf(text.c_str() + at + label.size(), "%llu", &value);
    return value;
}

std::vector<Range> joined(std::vector<Range> ranges)
{
    std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.start < b.start; });
    std::vector<Range> out;
    for (const Range& r : ranges) {
        if (!out.empty() && out.back().start + out.back().length == r.start)
            out.back().length += r.length;
        else
            out.push_back(r);
    }
    return out;
}

// Thousands of small files, every second of a stretch of them deleted, and
// a few large ones: a hundred free holes in a data chunk (too few for the
// free-space tree to turn to a bitmap) and an extent tree larger than one
// search reply.
void age(const LoopFs& fs)
{
    std::vector<char> data(96 * kKiB, 'x');
    for (int i = 0; i < 4000; ++i) {
        std::ofstream(fs.path("small" + std::to_string(i))).write(data.data(), std::streamsize(8 * kKiB + (i % 11) * 4096));
        if (i % 500 == 0) std::ofstream(fs.path("large" + std::to_string(i))).write(data.data(), std::streamsize(data.size()));
    }
    sync();
    for (int i = 1000; i < 1200; i += 2) unlink(fs.path("small" + std::to_string(i)).c_str());
    sync();
}

struct MapTotals {
    std::map<std::pair<Kind, Sort>, uint64_t> bytes;
    uint64_t of(Kind kind, Sort sort = Sort::none) const
    {
        auto it = bytes.find({kind, sort});
        return it == bytes.end() ? 0 : it->second;
    }
};

MapTotals totals(const SpaceMap& map)
{
    MapTotals t;
    for (const SpaceMap::Interval& i : map.intervals()) t.bytes[{i.kind, i.sort}] += i.length;
    return t;
}

// What filesystem usage -b says of the chunks of one kind: "Data,single:
// Size:N, Used:N" and, below it, the bytes on the device.
struct Usage {
    uint64_t size = 0, used = 0, on_device = 0;
};

Usage usage_of(const std::string& text, const std::string& kind)
{
    Usage u;
    const std::regex line(kind + ",\\w+: Size:(\\d+), Used:(\\d+)[^\\n]*\\n\\s+\\S+\\s+(\\d+)");
    std::smatch m;
    EXPECT_TRUE(std::regex_search(text, m, line)) << kind << " in\n" << text;
    if (!m.empty()) u = {std::stoull(m[1]), std::stoull(m[2]), std::stoull(m[3])};
    return u;
}

// Every chunk in its place and of its kind, data in use and unallocated
// space as filesystem usage counts them, and the free ranges of the data
// chunks exactly where the free-space tree of the unmounted image puts
// them, through the device tree's copies.
TEST(BtrfsSpaceMap, MatchesUsageAndTheDumpedTrees)
{
    SKIP_WITHOUT_FS("btrfs");
    LoopFs fs("btrfs", 1024);
    ASSERT_TRUE(fs.ok()) << fs.error();
    age(fs);
    SpaceMap map;
    std::string why;
    ASSERT_EQ(map.read(fs.mountpoint(), &why), SpaceMap::Status::ok) << why;
    EXPECT_EQ(map.filesystem(), SpaceMap::Filesystem::btrfs);
    EXPECT_EQ(map.block_size(), 4096u);
    const std::string usage = output_of("btrfs filesystem usage -b " + testsupport::shell_quote(fs.mountpoint()));
    ASSERT_TRUE(fs.unmount()) << fs.error();

    const MapTotals t = totals(map);
    EXPECT_EQ(map.device_bytes(), number_in(usage, "Device size:"));
    const Usage data = usage_of(usage, "Data"), metadata = usage_of(usage, "Metadata"),
                system = usage_of(usage, "System");
    EXPECT_EQ(t.of(Kind::used), data.used);
    EXPECT_EQ(t.of(Kind::metadata, Sort::system_chunks), system.on_device);
    // The stripes kept clear around superblock copies inside chunks are
    // taken from the chunks' share; the reserved first MiB from the
    // unallocated space.
    const uint64_t cleared = t.of(Kind::metadata, Sort::superblock) - kMiB;
    EXPECT_LE(cleared, 2 * 64 * kKiB);
    EXPECT_EQ(t.of(Kind::free) + t.of(Kind::used) + t.of(Kind::metadata, Sort::metadata_chunks) + cleared,
              data.on_device + metadata.on_device);
    EXPECT_EQ(t.of(Kind::unallocated) + kMiB, number_in(usage, "Device unallocated:"));

    // Each copy of a chunk, by the device tree, holds only its kind.
    std::map<uint64_t, std::string> kind_of_chunk;
    for (const DumpedItem& group : dumped_items(fs.image(), "extent", "BLOCK_GROUP_ITEM"))
        kind_of_chunk[group.objectid] = group.body.substr(group.body.find("flags ") + 6, 4);
    std::map<uint64_t, std::vector<uint64_t>> copies_of_chunk;
    std::map<uint64_t, uint64_t> chunk_length;
    for (const DumpedItem& copy : dumped_items(fs.image(), "dev", "DEV_EXTENT")) {
        const uint64_t chunk = number_in(copy.body, "chunk_offset "), length = number_in(copy.body, "length ");
        copies_of_chunk[chunk].push_back(copy.offset);
        chunk_length[chunk] = length;
        const std::string kind = kind_of_chunk[chunk];
        for (uint64_t at = copy.offset; at < copy.offset + length;) {
            const SpaceMap::Interval* i = map.find(at);
            ASSERT_NE(i, nullptr) << at;
            const bool fits = i->sort == Sort::superblock ||
                              (kind == "DATA" ? (i->kind == Kind::free || i->kind == Kind::used)
                               : kind == "META" ? i->sort == Sort::metadata_chunks
                                                : i->sort == Sort::system_chunks);
            EXPECT_TRUE(fits) << "chunk " << chunk << " (" << kind << ") at " << at;
            at = i->end();
        }
    }

    // In use where the extent tree's items lie; free where the free-space
    // tree says, which keeps the stripes around superblock copies out too.
    // Its bitmaps are not dumped: their block groups are left out of that.
    std::set<uint64_t> bitmapped;
    for (const DumpedItem& info : dumped_items(fs.image(), "10", "FREE_SPACE_INFO"))
        if (number_in(info.body, "flags ") != 0) bitmapped.insert(info.objectid);
    std::vector<Range> checked; // copies of the data chunks whose free space the dump shows
    auto on_device = [&](const std::string& tree, const std::string& type, bool skip_bitmaps) {
        std::vector<Range> ranges;
        for (const DumpedItem& item : dumped_items(fs.image(), tree, type)) {
            auto chunk = kind_of_chunk.upper_bound(item.objectid);
            EXPECT_NE(chunk, kind_of_chunk.begin());
            --chunk;
            if (chunk->second != "DATA" || (skip_bitmaps && bitmapped.count(chunk->first))) continue;
            for (uint64_t physical : copies_of_chunk[chunk->first])
                ranges.push_back({physical + (item.objectid - chunk->first), item.offset});
        }
        return joined(ranges);
    };
    for (const auto& chunk : copies_of_chunk)
        if (kind_of_chunk[chunk.first] == "DATA" && !bitmapped.count(chunk.first))
            for (uint64_t physical : chunk.second) checked.push_back({physical, chunk_length[chunk.first]});
    auto in_checked = [&checked](uint64_t at) {
        return std::any_of(checked.begin(), checked.end(),
                           [at](const Range& c) { return c.start <= at && at < c.start + c.length; });
    };
    std::vector<Range> used, free;
    for (const SpaceMap::Interval& i : map.intervals()) {
        if (i.kind == Kind::used) used.push_back({i.start, i.length});
        if (i.kind == Kind::free && in_checked(i.start)) free.push_back({i.start, i.length});
    }
    EXPECT_EQ(used, on_device("extent", "EXTENT_ITEM", false));
    const std::vector<Range> free_in_extent_form = on_device("10", "FREE_SPACE_EXTENT", true);
    EXPECT_GT(free_in_extent_form.size(), 50u) << "too few holes to show anything";
    EXPECT_EQ(free, free_in_extent_form);
}

// Without the right to search the trees the map says so, as it does where
// the kernel keeps its map to root.
TEST(BtrfsSpaceMap, UnprivilegedProcessIsRefused)
{
    SKIP_WITHOUT_FS("btrfs");
    LoopFs fs("btrfs", 256);
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string dir = fs.mountpoint().substr(0, fs.mountpoint().rfind('/'));
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(10);
        SpaceMap map;
        std::string why;
        if (map.read(fs.mountpoint(), &why) != SpaceMap::Status::not_permitted) _exit(11);
        _exit(map.available() || why.empty() ? 12 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "child exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -status);
}

} // namespace
