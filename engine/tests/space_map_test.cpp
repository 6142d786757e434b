// SPDX-License-Identifier: GPL-2.0-or-later
// The space map: how kernel records become intervals, how the journal and
// XFS headers are found on the device, the free-space figures, and the
// whole map of real ext4 and XFS images against dumpe2fs, debugfs,
// e2freefrag and xfs_db.
#include "space-map/space-map.h"

#include "view/clusters.h"

#include "loopfs.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/fsmap.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <map>
#include <memory>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using Extent = SpaceMap::Extent;
using Kind = SpaceMap::Kind;
using Sort = SpaceMap::Metadata;

// Extents in test output and comparisons are in blocks of 4 KiB.
constexpr uint64_t kBlock = 4096;

inline bool operator==(const Extent& a, const Extent& b)
{
    return a.start == b.start && a.length == b.length;
}

inline void PrintTo(const Extent& e, std::ostream* out)
{
    *out << "[" << e.start / kBlock << "+" << e.length / kBlock << "]";
}

inline void PrintTo(Sort sort, std::ostream* out)
{
    *out << SpaceMap::metadata_name(sort);
}

namespace {

using testsupport::LoopFs;

Extent blocks(uint64_t first, uint64_t count)
{
    return {first * kBlock, count * kBlock};
}

// Sorted, with touching extents joined.
std::vector<Extent> joined(std::vector<Extent> extents)
{
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.start < b.start; });
    std::vector<Extent> out;
    for (const Extent& e : extents) {
        if (!out.empty() && out.back().start + out.back().length == e.start)
            out.back().length += e.length;
        else
            out.push_back(e);
    }
    return out;
}

// The map's intervals of one kind (and sort), joined.
std::vector<Extent> extents_of(const SpaceMap& map, Kind kind, Sort sort = Sort::none)
{
    std::vector<Extent> out;
    for (const SpaceMap::Interval& i : map.intervals())
        if (i.kind == kind && (kind != Kind::metadata || i.sort == sort)) out.push_back({i.start, i.length});
    return joined(out);
}

// `from` less the blocks of `taken`, both joined.
std::vector<Extent> without(const std::vector<Extent>& from, const std::vector<Extent>& taken)
{
    std::vector<Extent> out;
    for (const Extent& e : from) {
        uint64_t at = e.start;
        for (const Extent& t : taken) {
            if (t.start + t.length <= at || t.start >= e.start + e.length) continue;
            if (t.start > at) out.push_back({at, t.start - at});
            at = std::max(at, t.start + t.length);
        }
        if (at < e.start + e.length) out.push_back({at, e.start + e.length - at});
    }
    return joined(out);
}

std::map<Sort, std::vector<Extent>> metadata_of(const SpaceMap& map)
{
    std::map<Sort, std::vector<Extent>> out;
    for (const SpaceMap::Interval& i : map.intervals())
        if (i.kind == Kind::metadata) out[i.sort].push_back({i.start, i.length});
    for (auto& entry : out) entry.second = joined(entry.second);
    return out;
}

std::string run_or_fail(const std::string& cmd)
{
    std::string out, err;
    int status = testsupport::run_process(cmd, &out, &err);
    EXPECT_EQ(status, 0) << cmd << ": " << err;
    return out;
}

// ---- independent readers: dumpe2fs, debugfs, e2freefrag, xfs_db -------------

// Every "(what):first[-last]" of `debugfs -R "stat <inode>"`: the inode's
// data and mapping blocks.
std::vector<Extent> debugfs_blocks(const std::string& image, unsigned inode)
{
    std::string out = run_or_fail("debugfs -R 'stat <" + std::to_string(inode) + ">' " +
                                  testsupport::shell_quote(image));
    std::vector<Extent> extents;
    static const std::regex token(R"(\(([^)]*)\):([0-9]+)(-([0-9]+))?)");
    for (std::sregex_iterator it(out.begin(), out.end(), token), end; it != end; ++it) {
        uint64_t first = std::stoull((*it)[2]);
        uint64_t last = (*it)[4].matched ? std::stoull((*it)[4]) : first;
        extents.push_back(blocks(first, last - first + 1));
    }
    return joined(extents);
}

// "a-b, c, d-e" as extents.
void add_block_list(const std::string& list, std::vector<Extent>* out)
{
    static const std::regex item(R"(([0-9]+)(-([0-9]+))?)");
    for (std::sregex_iterator it(list.begin(), list.end(), item), end; it != end; ++it) {
        uint64_t first = std::stoull((*it)[1]);
        uint64_t last = (*it)[3].matched ? std::stoull((*it)[3]) : first;
        out->push_back(blocks(first, last - first + 1));
    }
}

// The metadata dumpe2fs lists group by group, by sort, and the free blocks.
std::map<Sort, std::vector<Extent>> dumpe2fs_layout(const std::string& image, std::vector<Extent>* free)
{
    std::string out = run_or_fail("dumpe2fs " + testsupport::shell_quote(image) + " 2>/dev/null");
    std::map<Sort, std::vector<Extent>> layout;
    const std::pair<std::regex, Sort> fields[] = {
        {std::regex(R"(superblock at ([0-9]+))"), Sort::superblock},
        {std::regex(R"(Group descriptors at ([0-9-]+))"), Sort::group_descriptors},
        {std::regex(R"(Reserved GDT blocks at ([0-9-]+))"), Sort::reserved_descriptors},
        {std::regex(R"(Block bitmap at ([0-9]+))"), Sort::block_bitmap},
        {std::regex(R"(Inode bitmap at ([0-9]+))"), Sort::inode_bitmap},
        {std::regex(R"(Inode table at ([0-9-]+))"), Sort::inode_table},
    };
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        for (const auto& field : fields)
            if (std::regex_search(line, m, field.first)) add_block_list(m[1], &layout[field.second]);
        const std::string kFree = "  Free blocks: ";
        if (line.compare(0, kFree.size(), kFree) == 0) add_block_list(line.substr(kFree.size()), free);
    }
    for (auto& entry : layout) entry.second = joined(entry.second);
    *free = joined(*free);
    return layout;
}

struct Histogram {
    uint64_t free_blocks = 0, extents = 0;
    std::map<unsigned, std::pair<uint64_t, uint64_t>> buckets; // log2 blocks -> extents, blocks
};

unsigned log2_of(uint64_t v)
{
    return 63 - unsigned(__builtin_clzll(v));
}

uint64_t size_in_bytes(uint64_t value, char unit)
{
    const std::string units = "KMGTPE";
    return value << (10 * (units.find(unit) + 1));
}

Histogram e2freefrag_histogram(const std::string& image)
{
    std::string out = run_or_fail("e2freefrag " + testsupport::shell_quote(image));
    Histogram h;
    static const std::regex line_re(R"(^ *([0-9]+)([KMGTPE])\.\.\. *[0-9]+[KMGTPE]- *: *([0-9]+) +([0-9]+) )");
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        uint64_t value;
        if (std::sscanf(line.c_str(), "Free blocks: %" SCNu64, &value) == 1) h.free_blocks = value;
        if (std::sscanf(line.c_str(), "Num. free extent: %" SCNu64, &value) == 1) h.extents = value;
        if (std::regex_search(line, m, line_re))
            h.buckets[log2_of(size_in_bytes(std::stoull(m[1]), m[2].str()[0]) / kBlock)] = {
                std::stoull(m[3]), std::stoull(m[4])};
    }
    return h;
}

Histogram histogram_of(const SpaceMap::FreeSpace& free)
{
    Histogram h;
    h.free_blocks = free.free_bytes / free.block_size;
    h.extents = free.free_extents;
    for (size_t k = 0; k < free.buckets.size(); ++k)
        if (free.buckets[k].extents) h.buckets[unsigned(k)] = {free.buckets[k].extents, free.buckets[k].blocks};
    return h;
}

void expect_same(const Histogram& got, const Histogram& want)
{
    EXPECT_EQ(got.free_blocks, want.free_blocks);
    EXPECT_EQ(got.extents, want.extents);
    EXPECT_EQ(got.buckets, want.buckets);
}

// `xfs_db -r` commands run on `image`; output as it printed it.
std::string xfs_db(const std::string& image, const std::string& commands)
{
    return run_or_fail("xfs_db -r " + commands + " " + testsupport::shell_quote(image));
}

// "name = number" fields of an xfs_db print.
std::map<std::string, uint64_t> xfs_fields(const std::string& text)
{
    std::map<std::string, uint64_t> fields;
    static const std::regex field(R"(^([a-z_]+) = ([0-9]+)$)");
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, field)) fields[m[1]] = std::stoull(m[2]);
    }
    return fields;
}

struct XfsGeometry {
    uint64_t ag_blocks, ag_count, log_start, log_blocks, ag_block_log, blocks;
    uint64_t linear(uint64_t ag, uint64_t agbno) const { return ag * ag_blocks + agbno; }
};

XfsGeometry xfs_geometry(const std::string& image)
{
    auto f = xfs_fields(xfs_db(image, "-c 'sb 0' -c p"));
    EXPECT_EQ(f["blocksize"], kBlock);
    return {f["agblocks"], f["agcount"], f["logstart"], f["logblocks"], f["agblklog"], f["dblocks"]};
}

// The blocks on each group's free list: xfs_db counts them as free space,
// though only the group's own B-trees may take them.
std::vector<Extent> xfs_free_list(const std::string& image, const XfsGeometry& g)
{
    std::vector<Extent> list;
    for (uint64_t ag = 0; ag < g.ag_count; ++ag) {
        std::string a = std::to_string(ag);
        auto agf = xfs_fields(xfs_db(image, "-c 'agf " + a + "' -c 'p flfirst fllast flcount'"));
        std::string text = xfs_db(image, "-c 'agfl " + a + "' -c 'p bno'");
        std::map<uint64_t, uint64_t> slots;
        static const std::regex slot(R"(([0-9]+):([0-9]+))");
        for (std::sregex_iterator it(text.begin(), text.end(), slot), end; it != end; ++it)
            slots[std::stoull((*it)[1])] = std::stoull((*it)[2]);
        uint64_t size = text.empty() ? 0 : std::count(text.begin(), text.end(), ':');
        for (uint64_t n = 0, i = agf["flfirst"]; n < agf["flcount"] && size; ++n, i = (i + 1) % size)
            if (slots.count(i)) list.push_back(blocks(g.linear(ag, slots[i]), 1));
    }
    return list; // one block each, as xfs_db lists them
}

// Every extent `xfs_db freesp -d` lists, as device blocks.
std::vector<Extent> xfs_freesp_extents(const std::string& image, const XfsGeometry& g)
{
    std::string out = xfs_db(image, "-c 'freesp -d'");
    std::vector<Extent> extents;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        uint64_t ag, agbno, len;
        char rest;
        if (std::sscanf(line.c_str(), " %" SCNu64 " %" SCNu64 " %" SCNu64 " %c", &ag, &agbno, &len, &rest) == 3)
            extents.push_back(blocks(g.linear(ag, agbno), len));
    }
    return extents;
}

// xfs_db's summary histogram: "from to extents blocks pct" lines.
Histogram xfs_freesp_histogram(const std::string& image)
{
    Histogram h;
    std::istringstream lines(xfs_db(image, "-c 'freesp -s'"));
    for (std::string line; std::getline(lines, line);) {
        uint64_t from, to, extents, count;
        double pct;
        if (std::sscanf(line.c_str(), " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %lf", &from, &to, &extents,
                        &count, &pct) == 5)
            h.buckets[log2_of(from)] = {extents, count};
        if (std::sscanf(line.c_str(), "total free extents %" SCNu64, &extents) == 1) h.extents = extents;
        if (std::sscanf(line.c_str(), "total free blocks %" SCNu64, &count) == 1) h.free_blocks = count;
    }
    return h;
}

// The reverse-mapping records of each group, by the map's kinds: owners
// below zero are the file system's own, the rest inode numbers.
std::map<Sort, std::vector<Extent>> xfs_rmap_metadata(const std::string& image, const XfsGeometry& g,
                                                      std::map<uint64_t, std::vector<Extent>>* by_inode)
{
    const std::map<int64_t, Sort> owners = {{-3, Sort::ag_headers},     {-4, Sort::journal},
                                            {-5, Sort::free_space_btrees}, {-6, Sort::inode_btrees},
                                            {-7, Sort::inode_chunks},   {-8, Sort::refcount_btree},
                                            {-9, Sort::cow_staging}};
    std::map<Sort, std::vector<Extent>> layout;
    for (uint64_t ag = 0; ag < g.ag_count; ++ag) {
        std::string out = xfs_db(image, "-c 'agf " + std::to_string(ag) + "' -c 'addr rmaproot' -c p");
        EXPECT_NE(out.find("level = 0"), std::string::npos) << "the fixture's rmap B-tree should be one leaf";
        static const std::regex rec(R"([0-9]+:\[([0-9]+),([0-9]+),(-?[0-9]+),)");
        for (std::sregex_iterator it(out.begin(), out.end(), rec), end; it != end; ++it) {
            Extent e = blocks(g.linear(ag, std::stoull((*it)[1])), std::stoull((*it)[2]));
            int64_t owner = std::stoll((*it)[3]);
            if (owner >= 0)
                (*by_inode)[uint64_t(owner)].push_back(e);
            else
                layout[owners.count(owner) ? owners.at(owner) : Sort::other].push_back(e);
        }
    }
    for (auto& entry : layout) entry.second = joined(entry.second);
    for (auto& entry : *by_inode) entry.second = joined(entry.second);
    return layout;
}

// ---- devices and fixtures -----------------------------------------------------

// An image file read as the engine reads a block device.
class ImageReader {
public:
    explicit ImageReader(const std::string& path) : fd_(open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
    ~ImageReader()
    {
        if (fd_ >= 0) close(fd_);
    }
    SpaceMap::DeviceReader reader() const
    {
        int fd = fd_;
        return [fd](uint64_t offset, void* buffer, size_t length) {
            return pread(fd, buffer, length, off_t(offset)) == ssize_t(length);
        };
    }

private:
    int fd_;
};

// A device held in memory, for structures a test corrupts on purpose.
SpaceMap::DeviceReader memory_reader(const std::vector<unsigned char>& bytes)
{
    return [&bytes](uint64_t offset, void* buffer, size_t length) {
        if (offset > bytes.size() || length > bytes.size() - offset) return false;
        std::memcpy(buffer, bytes.data() + offset, length);
        return true;
    };
}

// A formatted but unmounted image in a temporary directory: mkfs needs no
// root for a plain file.
class Image {
public:
    Image(const std::string& mkfs, uint64_t mib)
    {
        char dir[] = "/tmp/space-map-image-XXXXXX";
        if (!mkdtemp(dir)) {
            error_ = std::string("mkdtemp: ") + std::strerror(errno);
            return;
        }
        dir_ = dir;
        path_ = dir_ + "/image";
        std::string out, err;
        ok_ = truncate_to(mib) &&
              testsupport::run_process(mkfs + " " + testsupport::shell_quote(path_), &out, &err) == 0;
        if (!ok_) error_ = mkfs + ": " + err;
    }
    ~Image()
    {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::string& path() const { return path_; }
    std::vector<unsigned char> bytes(size_t count) const
    {
        std::vector<unsigned char> data(count);
        int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        data.resize(fd >= 0 && pread(fd, data.data(), count, 0) > 0 ? count : 0);
        if (fd >= 0) close(fd);
        return data;
    }

private:
    bool truncate_to(uint64_t mib)
    {
        int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        bool good = fd >= 0 && ftruncate(fd, off_t(mib) << 20) == 0;
        if (fd >= 0) close(fd);
        return good;
    }
    std::string dir_, path_, error_;
    bool ok_ = false;
};

bool tool_missing(const std::string& tool)
{
    return testsupport::run_command("command -v " + tool + " >/dev/null") != 0;
}

#define SKIP_WITHOUT_TOOL(tool) \
    if (tool_missing(tool)) GTEST_SKIP() << tool << " is not installed"

// Files of many sizes with every second one removed again: free space in
// pieces of many sizes, as on a disk that has been in use.
void fragment_free_space(const LoopFs& fs)
{
    const uint64_t sizes[] = {1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 233};
    std::vector<std::string> names;
    for (int i = 0; i < 120; ++i) {
        std::string name = fs.path("piece-" + std::to_string(i));
        std::string error;
        ASSERT_TRUE(testsupport::write_contiguous(name, sizes[i % 12] * kBlock, &error)) << error;
        names.push_back(name);
    }
    for (size_t i = 0; i < names.size(); i += 2) ASSERT_EQ(unlink(names[i].c_str()), 0);
    std::string error;
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("big"), 20 << 20, &error)) << error;
    sync();
}

// The kernel's records for the file system of `path`, unprocessed.
std::vector<struct fsmap> raw_getfsmap(const std::string& path)
{
    std::vector<struct fsmap> out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return out;
    const unsigned n = 256;
    std::vector<char> storage(fsmap_sizeof(n));
    auto* head = reinterpret_cast<fsmap_head*>(storage.data());
    head->fmh_keys[1].fmr_device = ~0u;
    head->fmh_keys[1].fmr_flags = ~0u;
    head->fmh_keys[1].fmr_physical = head->fmh_keys[1].fmr_owner = head->fmh_keys[1].fmr_offset = ~0ull;
    for (;;) {
        head->fmh_count = n;
        if (ioctl(fd, FS_IOC_GETFSMAP, head) != 0 || head->fmh_entries == 0) break;
        out.insert(out.end(), head->fmh_recs, head->fmh_recs + head->fmh_entries);
        if (head->fmh_recs[head->fmh_entries - 1].fmr_flags & FMR_OF_LAST) break;
        fsmap_advance(head);
    }
    close(fd);
    return out;
}

// The raw records touching [e.start, e.end).
std::vector<struct fsmap> records_touching(const std::vector<struct fsmap>& raw, const Extent& e)
{
    std::vector<struct fsmap> out;
    for (const struct fsmap& r : raw)
        if (r.fmr_physical < e.start + e.length && e.start < r.fmr_physical + r.fmr_length) out.push_back(r);
    return out;
}

std::vector<Extent> file_extents(const std::string& path)
{
    std::string error;
    std::vector<Extent> out;
    for (const testsupport::Run& run : testsupport::filefrag_runs(path, kBlock, &error))
        out.push_back(blocks(run.physical, run.length));
    EXPECT_TRUE(error.empty()) << error;
    return joined(out);
}

// Every byte of `extents` lies in intervals of `kind` (and `owner`).
void expect_covered_by(const SpaceMap& map, const std::vector<Extent>& extents, Kind kind, uint64_t owner = 0)
{
    for (const Extent& e : extents) {
        for (uint64_t at = e.start; at < e.start + e.length;) {
            const SpaceMap::Interval* i = map.find(at);
            ASSERT_NE(i, nullptr) << "nothing at block " << at / kBlock;
            EXPECT_EQ(int(i->kind), int(kind)) << "at block " << at / kBlock;
            EXPECT_EQ(i->owner, owner) << "at block " << at / kBlock;
            at = i->end();
        }
    }
}

uint64_t statvfs_bytes(const std::string& path)
{
    struct statvfs st;
    EXPECT_EQ(statvfs(path.c_str(), &st), 0);
    return uint64_t(st.f_blocks) * st.f_frsize;
}

} // namespace

// ---- decoding and building the map, without a file system ------------------

// Each special owner the two file systems report becomes its kind and sort;
// an owner that is not special is an inode.
TEST(SpaceMapDecode, OwnersBecomeKindsAndSorts)
{
    struct Case {
        uint64_t owner;
        uint32_t flags;
        SpaceMap::Filesystem fs;
        Kind kind;
        Sort sort;
    };
    using F = SpaceMap::Filesystem;
    const uint32_t special = FMR_OF_SPECIAL_OWNER;
    const Case cases[] = {
        {FMR_OWN_FREE, special, F::ext4, Kind::free, Sort::none},
        {FMR_OWN_UNKNOWN, special, F::xfs, Kind::used, Sort::none},
        {FMR_OWN_METADATA, special, F::ext4, Kind::metadata, Sort::other},
        {FMR_OWNER('X', 1), special, F::ext4, Kind::metadata, Sort::superblock},
        {FMR_OWNER('X', 1), special, F::xfs, Kind::metadata, Sort::ag_headers},
        {FMR_OWNER('X', 2), special, F::xfs, Kind::metadata, Sort::journal},
        {FMR_OWNER('X', 3), special, F::xfs, Kind::metadata, Sort::free_space_btrees},
        {FMR_OWNER('X', 4), special, F::xfs, Kind::metadata, Sort::inode_btrees},
        {FMR_OWNER('X', 5), special, F::ext4, Kind::metadata, Sort::inode_table},
        {FMR_OWNER('X', 5), special, F::xfs, Kind::metadata, Sort::inode_chunks},
        {FMR_OWNER('X', 6), special, F::xfs, Kind::metadata, Sort::refcount_btree},
        {FMR_OWNER('X', 7), special, F::xfs, Kind::metadata, Sort::cow_staging},
        {FMR_OWNER('X', 8), special, F::xfs, Kind::metadata, Sort::defective},
        {FMR_OWNER('X', 99), special, F::xfs, Kind::metadata, Sort::other},
        {FMR_OWNER('f', 1), special, F::ext4, Kind::metadata, Sort::group_descriptors},
        {FMR_OWNER('f', 2), special, F::ext4, Kind::metadata, Sort::reserved_descriptors},
        {FMR_OWNER('f', 3), special, F::ext4, Kind::metadata, Sort::block_bitmap},
        {FMR_OWNER('f', 4), special, F::ext4, Kind::metadata, Sort::inode_bitmap},
        {FMR_OWNER('f', 1), special, F::xfs, Kind::metadata, Sort::other},
        {FMR_OWNER('X', 1), special, F::other, Kind::metadata, Sort::other},
        {131, 0, F::xfs, Kind::inode, Sort::none},
        {131, FMR_OF_EXTENT_MAP, F::xfs, Kind::inode, Sort::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.owner >> 32) + ":" + std::to_string(uint32_t(c.owner)));
        struct fsmap raw = {};
        raw.fmr_owner = c.owner;
        raw.fmr_flags = c.flags;
        raw.fmr_physical = 8192;
        raw.fmr_length = 4096;
        SpaceMap::Record r = SpaceMap::decode(raw, c.fs);
        EXPECT_EQ(int(r.kind), int(c.kind));
        EXPECT_EQ(int(r.sort), int(c.sort));
        EXPECT_EQ(r.owner, c.kind == Kind::inode ? c.owner : 0);
        EXPECT_EQ(r.start, 8192u);
        EXPECT_EQ(r.length, 4096u);
        EXPECT_STRNE(SpaceMap::metadata_name(r.sort), c.kind == Kind::metadata ? "" : "x");
    }
}

// Records in any order become intervals that cover the device from 0 with
// no overlap: gaps are used space, a block claimed twice keeps its first
// owner, empty or wrapping records are dropped, equal neighbours join.
TEST(SpaceMapAssign, CoversTheDeviceWithoutOverlap)
{
    using R = SpaceMap::Record;
    using I = SpaceMap::Interval;
    struct Case {
        const char* what;
        std::vector<R> records;
        std::vector<I> want;
    };
    const uint64_t top = ~uint64_t(0);
    const Case cases[] = {
        {"gaps before and between records are used space",
         {{40, 10, Kind::free, Sort::none, 0}, {10, 10, Kind::metadata, Sort::superblock, 0}},
         {{0, 10, Kind::used, Sort::none, 0}, {10, 10, Kind::metadata, Sort::superblock, 0},
          {20, 20, Kind::used, Sort::none, 0}, {40, 10, Kind::free, Sort::none, 0}}},
        {"touching records of one owner join, of different inodes do not",
         {{0, 5, Kind::free, Sort::none, 0}, {5, 5, Kind::free, Sort::none, 0},
          {10, 5, Kind::inode, Sort::none, 7}, {15, 5, Kind::inode, Sort::none, 7},
          {20, 5, Kind::inode, Sort::none, 8}},
         {{0, 10, Kind::free, Sort::none, 0}, {10, 10, Kind::inode, Sort::none, 7},
          {20, 5, Kind::inode, Sort::none, 8}}},
        {"a shared block keeps its first owner; a record inside another vanishes",
         {{0, 10, Kind::inode, Sort::none, 7}, {5, 10, Kind::inode, Sort::none, 8},
          {6, 2, Kind::inode, Sort::none, 9}},
         {{0, 10, Kind::inode, Sort::none, 7}, {10, 5, Kind::inode, Sort::none, 8}}},
        {"empty and wrapping records are left out",
         {{0, 0, Kind::free, Sort::none, 0}, {top - 1, 5, Kind::free, Sort::none, 0},
          {0, 4, Kind::free, Sort::none, 0}},
         {{0, 4, Kind::free, Sort::none, 0}}},
        {"no records, no map", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SpaceMap map;
        map.assign(c.records, SpaceMap::Filesystem::xfs, 1);
        ASSERT_EQ(map.intervals().size(), c.want.size());
        for (size_t i = 0; i < c.want.size(); ++i) {
            const I& got = map.intervals()[i];
            EXPECT_EQ(got.start, c.want[i].start) << i;
            EXPECT_EQ(got.length, c.want[i].length) << i;
            EXPECT_EQ(int(got.kind), int(c.want[i].kind)) << i;
            EXPECT_EQ(int(got.sort), int(c.want[i].sort)) << i;
            EXPECT_EQ(got.owner, c.want[i].owner) << i;
        }
        EXPECT_EQ(map.device_bytes(), c.want.empty() ? 0 : c.want.back().end());
    }
}

// Naming the journal relabels only used space, across interval borders,
// and leaves what the file system named free or metadata as it is.
TEST(SpaceMapAssign, NamingTakesOnlyUsedSpace)
{
    SpaceMap map;
    map.assign({{0, 10, Kind::metadata, Sort::superblock, 0},
                {10, 10, Kind::used, Sort::none, 0},
                {20, 10, Kind::free, Sort::none, 0},
                {30, 10, Kind::used, Sort::none, 0},
                {40, 10, Kind::inode, Sort::none, 5}},
               SpaceMap::Filesystem::ext4, 1);
    // Unsorted and overlapping on purpose; 5..45 crosses every interval.
    map.name_used({{30, 15}, {5, 20}, {12, 3}}, Sort::journal);
    EXPECT_EQ(extents_of(map, Kind::metadata, Sort::journal), (std::vector<Extent>{{10, 10}, {30, 10}}));
    EXPECT_EQ(extents_of(map, Kind::metadata, Sort::superblock), (std::vector<Extent>{{0, 10}}));
    EXPECT_EQ(extents_of(map, Kind::free), (std::vector<Extent>{{20, 10}}));
    EXPECT_EQ(extents_of(map, Kind::inode), (std::vector<Extent>{{40, 10}}));
    EXPECT_TRUE(extents_of(map, Kind::used).empty());
    EXPECT_TRUE(map.journal_named());
    EXPECT_EQ(map.find(35)->sort, Sort::journal);
    EXPECT_EQ(map.find(50), nullptr);
}

// Free extents fall into power-of-two buckets of blocks as e2freefrag
// groups them; the shares count extents at or above each threshold.
TEST(SpaceMapFreeSpace, BucketsLargestAndShares)
{
    const uint64_t mib = 1 << 20;
    SpaceMap map;
    map.assign({{0, 1 * kBlock, Kind::free, Sort::none, 0},
                {2 * kBlock, 1 * kBlock, Kind::used, Sort::none, 0},
                {3 * kBlock, 3 * kBlock, Kind::free, Sort::none, 0},
                {10 * kBlock, mib - kBlock, Kind::free, Sort::none, 0},
                {20 * mib, mib, Kind::free, Sort::none, 0},
                {30 * mib, 16 * mib, Kind::free, Sort::none, 0},
                {60 * mib, 128 * mib, Kind::free, Sort::none, 0}},
               SpaceMap::Filesystem::ext4, kBlock);
    SpaceMap::FreeSpace f = map.free_space();
    const uint64_t total = 4 * kBlock + (mib - kBlock) + mib + 16 * mib + 128 * mib;
    EXPECT_EQ(f.free_bytes, total);
    EXPECT_EQ(f.free_extents, 6u);
    EXPECT_EQ(f.smallest_extent, kBlock);
    EXPECT_EQ(f.largest_extent, 128 * mib);
    EXPECT_EQ(f.bytes_in_extents_of_at_least[0], 145 * mib);
    EXPECT_EQ(f.bytes_in_extents_of_at_least[1], 144 * mib);
    EXPECT_EQ(f.bytes_in_extents_of_at_least[2], 128 * mib);
    ASSERT_EQ(f.buckets.size(), 16u); // 128 MiB is 2^15 blocks
    EXPECT_EQ(f.buckets[0].extents, 1u); // 1 block
    EXPECT_EQ(f.buckets[1].extents, 1u); // 3 blocks
    EXPECT_EQ(f.buckets[7].extents, 1u); // 255 blocks
    EXPECT_EQ(f.buckets[7].blocks, 255u);
    EXPECT_EQ(f.buckets[8].extents, 1u); // 256 blocks
    EXPECT_EQ(f.buckets[12].extents, 1u);
    EXPECT_EQ(f.buckets[15].extents, 1u);
    EXPECT_EQ(f.buckets[2].extents, 0u);
}

// ---- the file system's own structures, read from unmounted images ----------

// The ext4 journal's blocks, mapping blocks included, as debugfs lists
// those of inode 8: extent-mapped (one extent, or a tree of more than an
// inode holds), block-mapped (ext3) and absent.
TEST(SpaceMapExt4Journal, MatchesDebugfs)
{
    SKIP_WITHOUT_TOOL("mkfs.ext4");
    SKIP_WITHOUT_TOOL("debugfs");
    struct Case {
        const char* options;
        uint64_t mib;
    };
    const Case cases[] = {
        {"", 256},
        {"-O ^flex_bg", 256},
        {"-t ext3", 256},
        {"-J size=1024 -E lazy_journal_init=1", 3072}, // eight extents: a tree
        {"-O ^has_journal", 256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        Image image(std::string("mkfs.ext4 -q -F -b 4096 ") + c.options, c.mib);
        ASSERT_TRUE(image.ok()) << image.error();
        ImageReader device(image.path());
        std::vector<Extent> want = std::string(c.options).find("^has_journal") == std::string::npos
                                       ? debugfs_blocks(image.path(), 8)
                                       : std::vector<Extent>();
        EXPECT_EQ(SpaceMap::ext4_journal(device.reader()), want);
    }
}

// Damaged or foreign structures give no journal rather than a wrong one or
// a read out of bounds.
TEST(SpaceMapExt4Journal, DamagedStructuresGiveNone)
{
    SKIP_WITHOUT_TOOL("mkfs.ext4");
    Image image("mkfs.ext4 -q -F -b 4096", 64);
    ASSERT_TRUE(image.ok()) << image.error();
    const std::vector<unsigned char> pristine = image.bytes(64 << 20);
    ASSERT_FALSE(SpaceMap::ext4_journal(memory_reader(pristine)).empty());
    // The journal inode's extent header sits 40 bytes into inode 8.
    uint64_t table = pristine[4096 + 8] | pristine[4096 + 9] << 8 | pristine[4096 + 10] << 16;
    uint64_t inode_size = pristine[1024 + 88] | pristine[1024 + 89] << 8;
    const size_t header = table * 4096 + 7 * inode_size + 40;
    struct Damage {
        const char* what;
        size_t offset;
        std::vector<unsigned char> bytes;
    };
    const Damage damages[] = {
        {"no ext4 magic", 1024 + 56, {0, 0}},
        {"a block size of 2^40", 1024 + 24, {30, 0, 0, 0}},
        {"journal inode beyond the inode count", 1024 + 224, {0xff, 0xff, 0xff, 0x7f}},
        {"inode size not a power of two", 1024 + 88, {200, 0}},
        {"inode table beyond the device", 4096 + 8, {0xff, 0xff, 0xff, 0x0f}},
        {"no extent magic", header, {0, 0}},
        {"more entries than room", header + 2, {9, 0}},
        {"an extent beyond the device", header + 12 + 8, {0xff, 0xff, 0xff, 0x0f}},
        {"an inode that claims an index level above its extents", header + 6, {1, 0}},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        std::vector<unsigned char> bytes = pristine;
        std::copy(d.bytes.begin(), d.bytes.end(), bytes.begin() + long(d.offset));
        EXPECT_TRUE(SpaceMap::ext4_journal(memory_reader(bytes)).empty());
    }
    std::vector<unsigned char> short_device(pristine.begin(), pristine.begin() + 8192);
    EXPECT_TRUE(SpaceMap::ext4_journal(memory_reader(short_device)).empty());
}

// The XFS log and group headers from the superblock, where xfs_db puts them;
// with groups whose size is not a power of two the log's block number has
// to be unpacked.
TEST(SpaceMapXfsLayout, MatchesXfsDb)
{
    SKIP_WITHOUT_TOOL("mkfs.xfs");
    SKIP_WITHOUT_TOOL("xfs_db");
    for (const char* options : {"", "-d agcount=3", "-m rmapbt=1 -d agcount=5"}) {
        SCOPED_TRACE(options);
        Image image(std::string("mkfs.xfs -q -f -b size=4096 ") + options, 700);
        ASSERT_TRUE(image.ok()) << image.error();
        XfsGeometry g = xfs_geometry(image.path());
        ImageReader device(image.path());
        SpaceMap::XfsLayout layout = SpaceMap::xfs_layout(device.reader());
        uint64_t ag = g.log_start >> g.ag_block_log, agbno = g.log_start & ((1ull << g.ag_block_log) - 1);
        EXPECT_EQ(layout.log, (std::vector<Extent>{blocks(g.linear(ag, agbno), g.log_blocks)}));
        ASSERT_EQ(layout.ag_headers.size(), g.ag_count);
        for (uint64_t i = 0; i < g.ag_count; ++i) EXPECT_EQ(layout.ag_headers[i], blocks(g.linear(i, 0), 1));
    }
    Image image("mkfs.xfs -q -f -b size=4096", 300);
    ASSERT_TRUE(image.ok()) << image.error();
    std::vector<unsigned char> bytes = image.bytes(4096);
    bytes[88] = bytes[89] = bytes[90] = bytes[91] = 0; // no groups
    EXPECT_TRUE(SpaceMap::xfs_layout(memory_reader(bytes)).ag_headers.empty());
    bytes = image.bytes(4096);
    bytes[0] = 'Y';
    EXPECT_TRUE(SpaceMap::xfs_layout(memory_reader(bytes)).ag_headers.empty());
}

// ---- the whole map of mounted file systems ------------------------------------

// Where the kernel has no map the map stays empty and says why: tmpfs
// keeps none, a path that is not there fails.
TEST(SpaceMapRead, WhereThereIsNoMap)
{
    SpaceMap map;
    EXPECT_EQ(map.read("/nonexistent/space-map"), SpaceMap::Status::failed);
    SKIP_WITHOUT_LOOP();
    LoopFs fs("tmpfs", 128);
    ASSERT_TRUE(fs.ok()) << fs.error();
    std::string why;
    EXPECT_EQ(map.read(fs.mountpoint(), &why), SpaceMap::Status::unsupported) << why;
    EXPECT_FALSE(map.available());
    EXPECT_FALSE(why.empty());

}

// What an unprivileged process gets, checked rather than assumed: this
// kernel answers it on ext4 and XFS alike, but XFS keeps the owners of
// reverse mapping to CAP_SYS_ADMIN and gives only free and used space; the
// block device, and with it the journal's place, stays closed to it. Free
// space is the same in every view.
TEST(SpaceMapRead, UnprivilegedProcess)
{
    SKIP_WITHOUT_LOOP();
    struct Case {
        const char* type;
        const char* options;
    };
    for (const Case& c : {Case{"ext4", ""}, Case{"xfs", "-m rmapbt=1"}}) {
        SCOPED_TRACE(c.type);
        if (!testsupport::fs_unavailable_reason(c.type).empty()) continue;
        LoopFs fs(c.type, 400, c.options);
        ASSERT_TRUE(fs.ok()) << fs.error();
        fragment_free_space(fs);
        SpaceMap privileged;
        ASSERT_EQ(privileged.read(fs.mountpoint()), SpaceMap::Status::ok);
        ASSERT_TRUE(privileged.journal_named());
        // The fixture's directory is its own; let the other user through.
        std::string dir = fs.mountpoint().substr(0, fs.mountpoint().rfind('/'));
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                setresuid(65534, 65534, 65534) != 0)
                _exit(10);
            SpaceMap map;
            if (map.read(fs.mountpoint()) != SpaceMap::Status::ok) _exit(11);
            if (extents_of(map, Kind::free) != extents_of(privileged, Kind::free)) _exit(12);
            if (map.journal_named() || !extents_of(map, Kind::inode).empty()) _exit(13);
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "child exit " << (WIFEXITED(status) ? WEXITSTATUS(status) : -status);
    }
}

struct Ext4Case {
    const char* name;
    const char* options;
    bool journal;
};

void PrintTo(const Ext4Case& c, std::ostream* out)
{
    *out << c.name;
}

class SpaceMapExt4 : public ::testing::TestWithParam<Ext4Case> {};

// The kernel's habits on ext4 that the map works around, checked here
// rather than taken on trust: it names the static metadata, reports the
// journal as used by an unknown owner, and leaves files' blocks out of
// its reply altogether.
TEST(SpaceMapExt4Kernel, JournalUnknownAndFilesAbsent)
{
    SKIP_WITHOUT_LOOP();
    LoopFs fs("ext4", 512);
    ASSERT_TRUE(fs.ok()) << fs.error();
    std::string error;
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("file"), 20 << 20, &error)) << error;
    sync();
    std::vector<Extent> file = file_extents(fs.path("file"));
    std::vector<struct fsmap> raw = raw_getfsmap(fs.mountpoint());
    ASSERT_FALSE(raw.empty());
    for (const Extent& e : file)
        EXPECT_TRUE(records_touching(raw, e).empty()) << "the kernel now reports file blocks on ext4";
    ASSERT_TRUE(fs.unmount());
    std::vector<Extent> journal = debugfs_blocks(fs.image(), 8);
    ASSERT_EQ(journal.size(), 1u);
    std::vector<struct fsmap> over = records_touching(raw, journal[0]);
    ASSERT_EQ(over.size(), 1u);
    EXPECT_EQ(over[0].fmr_owner, uint64_t(FMR_OWN_UNKNOWN)) << "the kernel now names the journal";
    EXPECT_EQ(over[0].fmr_physical, journal[0].start);
    EXPECT_EQ(over[0].fmr_length, journal[0].length);
}

// The map of a used ext4 image against dumpe2fs and debugfs on the image
// afterwards: every sort of metadata in its place, the journal named from
// the journal inode, free space exactly where the bitmaps say, files'
// blocks in use, the device's full size; and the free-space histogram as
// e2freefrag counts it.
TEST_P(SpaceMapExt4, MatchesDumpe2fsAndE2freefrag)
{
    SKIP_WITHOUT_LOOP();
    SKIP_WITHOUT_TOOL("e2freefrag");
    const Ext4Case& c = GetParam();
    LoopFs fs("ext4", 600, c.options);
    ASSERT_TRUE(fs.ok()) << fs.error();
    fragment_free_space(fs);
    std::vector<Extent> big = file_extents(fs.path("big"));
    // Preallocations held in memory until unmount would count as used now
    // and as free to the tools that read the image later.
    ASSERT_TRUE(fs.remount()) << fs.error();
    SpaceMap map;
    std::string why;
    ASSERT_EQ(map.read(fs.mountpoint(), &why), SpaceMap::Status::ok) << why;
    const uint64_t statvfs_size = statvfs_bytes(fs.mountpoint());
    ASSERT_TRUE(fs.unmount()) << fs.error();

    EXPECT_EQ(map.filesystem(), SpaceMap::Filesystem::ext4);
    EXPECT_EQ(map.block_size(), kBlock);
    EXPECT_EQ(map.device_bytes(), uint64_t(600) << 20);
    EXPECT_LT(statvfs_size, map.device_bytes()) << "statvfs leaves out the overhead";
    std::vector<Extent> free;
    std::map<Sort, std::vector<Extent>> want = dumpe2fs_layout(fs.image(), &free);
    if (c.journal) want[Sort::journal] = debugfs_blocks(fs.image(), 8);
    EXPECT_EQ(metadata_of(map), want);
    EXPECT_EQ(map.journal_named(), c.journal);
    EXPECT_EQ(extents_of(map, Kind::free), free);
    expect_covered_by(map, big, Kind::used);
    expect_same(histogram_of(map.free_space()), e2freefrag_histogram(fs.image()));
}

const Ext4Case kExt4Cases[] = {
    {"flex_bg", "", true},
    {"no_journal", "-O ^has_journal", false},
    {"no_flex_bg", "-O ^flex_bg", true},
    {"no_flex_bg_no_journal", "-O ^flex_bg,^has_journal", false},
    {"ext3", "-t ext3", true},
};
INSTANTIATE_TEST_SUITE_P(Layouts, SpaceMapExt4, ::testing::ValuesIn(kExt4Cases),
                         [](const ::testing::TestParamInfo<Ext4Case>& info) { return info.param.name; });

class SpaceMapXfs : public ::testing::TestWithParam<bool> {};

// The map of a used XFS image against xfs_db on the image afterwards. With
// reverse mapping the kernel names every owner, inodes included, and they
// must match the rmap B-tree record for record; without it the map names
// the log and group headers from the superblock and the rest is used. Free
// space is the free-space B-tree's: xfs_db also counts the groups' free
// lists, which no file can have, so they are taken out before comparing.
TEST_P(SpaceMapXfs, MatchesXfsDb)
{
    SKIP_WITHOUT_FS("xfs");
    SKIP_WITHOUT_TOOL("xfs_db");
    const bool rmap = GetParam();
    LoopFs fs("xfs", 600, rmap ? "-m rmapbt=1" : "-m rmapbt=0");
    ASSERT_TRUE(fs.ok()) << fs.error();
    fragment_free_space(fs);
    struct stat st;
    ASSERT_EQ(stat(fs.path("big").c_str(), &st), 0);
    std::vector<Extent> big = file_extents(fs.path("big"));
    ASSERT_TRUE(fs.remount()) << fs.error();
    std::vector<struct fsmap> raw = raw_getfsmap(fs.mountpoint());
    SpaceMap map;
    std::string why;
    ASSERT_EQ(map.read(fs.mountpoint(), &why), SpaceMap::Status::ok) << why;
    const uint64_t statvfs_size = statvfs_bytes(fs.mountpoint());
    ASSERT_TRUE(fs.unmount()) << fs.error();

    XfsGeometry g = xfs_geometry(fs.image());
    EXPECT_EQ(map.filesystem(), SpaceMap::Filesystem::xfs);
    EXPECT_EQ(map.device_bytes(), g.blocks * kBlock);
    EXPECT_LT(statvfs_size, map.device_bytes()) << "statvfs leaves out the log";
    uint64_t log_ag = g.log_start >> g.ag_block_log, log_agbno = g.log_start & ((1ull << g.ag_block_log) - 1);
    const Extent log = blocks(g.linear(log_ag, log_agbno), g.log_blocks);
    EXPECT_EQ(extents_of(map, Kind::metadata, Sort::journal), std::vector<Extent>{log});

    std::vector<Extent> free_list = xfs_free_list(fs.image(), g);
    EXPECT_FALSE(free_list.empty());
    if (rmap) {
        std::map<uint64_t, std::vector<Extent>> by_inode;
        std::map<Sort, std::vector<Extent>> want = xfs_rmap_metadata(fs.image(), g, &by_inode);
        // The reverse mapping names the group's own space as one owner; the
        // map tells the reverse-mapping B-tree (one leaf here, its root) and
        // the free lists apart from the free-space B-trees within it.
        std::vector<Extent> rmap_roots;
        for (uint64_t ag = 0; ag < g.ag_count; ++ag)
            rmap_roots.push_back(blocks(
                g.linear(ag, xfs_fields(xfs_db(fs.image(), "-c 'agf " + std::to_string(ag) + "' -c 'p rmaproot'"))["rmaproot"]),
                1));
        want[Sort::free_space_btrees] = without(want[Sort::free_space_btrees], joined(rmap_roots));
        want[Sort::free_space_btrees] = without(want[Sort::free_space_btrees], joined(free_list));
        want[Sort::reverse_mapping_btree] = joined(rmap_roots);
        want[Sort::free_list] = joined(free_list);
        EXPECT_EQ(metadata_of(map), want);
        for (const auto& entry : by_inode) {
            SCOPED_TRACE("inode " + std::to_string(entry.first));
            expect_covered_by(map, entry.second, Kind::inode, entry.first);
        }
        expect_covered_by(map, big, Kind::inode, st.st_ino);
    } else {
        // The kernel names nothing but free space without reverse mapping.
        for (const struct fsmap& r : raw)
            EXPECT_TRUE(r.fmr_owner == uint64_t(FMR_OWN_FREE) || r.fmr_owner == uint64_t(FMR_OWN_UNKNOWN))
                << "owner " << std::hex << r.fmr_owner;
        std::vector<Extent> headers;
        for (uint64_t ag = 0; ag < g.ag_count; ++ag) headers.push_back(blocks(g.linear(ag, 0), 1));
        EXPECT_EQ(extents_of(map, Kind::metadata, Sort::ag_headers), headers);
        expect_covered_by(map, big, Kind::used);
    }

    std::vector<Extent> tree_free;
    for (const Extent& e : xfs_freesp_extents(fs.image(), g))
        if (std::find(free_list.begin(), free_list.end(), e) == free_list.end()) tree_free.push_back(e);
    EXPECT_EQ(extents_of(map, Kind::free), joined(tree_free));
    // The summary xfs_db prints, less the free lists' single blocks.
    Histogram want = xfs_freesp_histogram(fs.image());
    want.free_blocks -= free_list.size();
    want.extents -= free_list.size();
    std::pair<uint64_t, uint64_t>& single = want.buckets[0];
    ASSERT_GE(single.first, free_list.size());
    single.first -= free_list.size();
    single.second -= free_list.size();
    if (single.first == 0) want.buckets.erase(0);
    expect_same(histogram_of(map.free_space()), want);
}

// A reverse-mapping B-tree of more than one level, from thousands of small
// files: every block of it, as xfs_db walks it down from the
// root, is named as the reverse-mapping B-tree's and no longer as the
// free-space B-trees'.
TEST(SpaceMapXfsGroups, DeepReverseMappingTreeNamedBlockForBlock)
{
    SKIP_WITHOUT_FS("xfs");
    SKIP_WITHOUT_TOOL("xfs_db");
    LoopFs fs("xfs", 300, "-m rmapbt=1");
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string block(kBlock, 'x');
    for (int i = 0; i < 3000; ++i) {
        std::ofstream out(fs.path("f" + std::to_string(i)), std::ios::binary);
        out << block;
    }
    ASSERT_TRUE(fs.remount()) << fs.error();
    SpaceMap map;
    std::string why;
    ASSERT_EQ(map.read(fs.mountpoint(), &why), SpaceMap::Status::ok) << why;
    ASSERT_TRUE(fs.unmount()) << fs.error();

    const XfsGeometry g = xfs_geometry(fs.image());
    std::vector<Extent> tree;
    bool deep = false;
    for (uint64_t ag = 0; ag < g.ag_count; ++ag) {
        const std::string select = "-c 'agf " + std::to_string(ag) + "' ";
        auto agf = xfs_fields(xfs_db(fs.image(), select + "-c 'p rmaproot rmaplevel'"));
        ASSERT_LE(agf["rmaplevel"], 2u);
        tree.push_back(blocks(g.linear(ag, agf["rmaproot"]), 1));
        if (agf["rmaplevel"] == 1)
            continue;
        deep = true;
        const std::string pointers = xfs_db(fs.image(), select + "-c 'addr rmaproot' -c 'p ptrs'");
        static const std::regex pointer(R"(([0-9]+):([0-9]+))");
        for (std::sregex_iterator it(pointers.begin(), pointers.end(), pointer), end; it != end; ++it)
            tree.push_back(blocks(g.linear(ag, std::stoull((*it)[2])), 1));
        ASSERT_NE(pointers.find(':'), std::string::npos) << pointers;
    }
    ASSERT_TRUE(deep) << "the fixture should make a root with leaves below in some group";
    EXPECT_EQ(extents_of(map, Kind::metadata, Sort::reverse_mapping_btree), joined(tree));
    for (const Extent& e : extents_of(map, Kind::metadata, Sort::free_space_btrees))
        EXPECT_TRUE(without({e}, joined(tree)).size() == 1 && without({e}, joined(tree))[0].length == e.length)
            << "free-space B-tree extent at " << e.start << " holds reverse-mapping blocks";
}

INSTANTIATE_TEST_SUITE_P(Rmap, SpaceMapXfs, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "rmapbt" : "no_rmapbt";
                         });

// The engine takes the device's length from the space map: ext4's block
// count leaves out its own metadata, so the walk alone sees a shorter
// device. Where there is no map the walk's length stays.
TEST(SpaceMapDeviceSize, EngineTakesTheMapsLength)
{
    SKIP_WITHOUT_LOOP();
    LoopFs fs("ext4", 600);
    ASSERT_TRUE(fs.ok()) << fs.error();
    std::string error;
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("file"), 1 << 20, &error)) << error;
    sync();
    Clusters engine;
    engine.collect_fragments(fs.mountpoint());
    const uint64_t image_blocks = (uint64_t(600) << 20) / kBlock;
    ASSERT_LT(engine.device_blocks, image_blocks);
    ASSERT_TRUE(engine.read_space_map(fs.mountpoint()));
    EXPECT_EQ(engine.device_blocks, image_blocks);
    EXPECT_EQ(engine.cluster_count, (image_blocks - 1) / engine.cluster_size + 1);
    EXPECT_EQ(engine.space_map.device_bytes(), uint64_t(600) << 20);

    LoopFs tmp("tmpfs", 16);
    ASSERT_TRUE(tmp.ok()) << tmp.error();
    ASSERT_TRUE(testsupport::write_contiguous(tmp.path("file"), 4096, &error)) << error;
    engine.collect_fragments(tmp.mountpoint());
    const uint64_t walked = engine.device_blocks;
    EXPECT_FALSE(engine.read_space_map(tmp.mountpoint()));
    EXPECT_FALSE(engine.space_map.available());
    EXPECT_EQ(engine.device_blocks, walked);
}
