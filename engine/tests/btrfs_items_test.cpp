// SPDX-License-Identifier: GPL-2.0-or-later
// The decoder of btrfs tree search replies on hand-made replies: what it
// takes from well-formed items, and that every malformed header or item
// stops it with a message instead of being read. Also the conversion of
// extent items to the runs FIEMAP reports.
#include "kernel/btrfs-file-extents.h"
#include "kernel/btrfs-items.h"
#include "sources/btrfs-scan.h"

#include "runs_printing.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace btrfs_items;

// Builds a reply as the kernel lays it out: a search header, then the item.
class Reply {
public:
    // Takes the header's length from the data itself, so an item built here agrees with its
    // header. It returns the reply so that calls can be chained.
    Reply& item(uint64_t objectid, uint32_t type, uint64_t offset, const std::string& data)
    {
        return raw(objectid, type, offset, uint32_t(data.size()), data);
    }
    // Keeps the claimed length apart from the data, so a header can promise more than follows it:
    // one case claims 4000 bytes over a 160-byte item.
    Reply& raw(uint64_t objectid, uint32_t type, uint64_t offset, uint32_t len, const std::string& data)
    {
        // The header is 32 bytes: a transaction id, left 0 here, then objectid, offset, type and
        // length. Offset comes before type in these bytes, although keys sort by objectid, type,
        // offset.
        put64(0);
        put64(objectid);
        put64(offset);
        put32(type);
        put32(len);
        bytes_ += data;
        ++count_;
        return *this;
    }
    const unsigned char* data() const { return reinterpret_cast<const unsigned char*>(bytes_.data()); }
    size_t size() const { return bytes_.size(); }
    uint32_t count() const { return count_; }
    // Cuts bytes but leaves count() alone, so the decoder is still told of an item that the buffer
    // no longer holds whole.
    void truncate(size_t n) { bytes_.resize(n); }

private:
    // Header fields go in as the machine holds them in memory, since the kernel fills search
    // headers in native byte order. Item bodies are on-disk data and go through le() instead.
    void put64(uint64_t v) { bytes_.append(reinterpret_cast<const char*>(&v), 8); }
    void put32(uint32_t v) { bytes_.append(reinterpret_cast<const char*>(&v), 4); }
    std::string bytes_;
    uint32_t count_ = 0;
};

// The low bytes of v, least significant first: le(0x1234, 2) gives 0x34 then 0x12. Bits above the
// requested width are dropped.
std::string le(uint64_t v, int bytes)
{
    std::string out;
    for (int i = 0; i < bytes; ++i)
        out += char((v >> (8 * i)) & 0xff);
    return out;
}

std::string inode_item(uint64_t size, uint32_t mode)
{
    // An inode item is 160 bytes on disk. Each replace below swaps in as many bytes as it removes,
    // so the length and the later offsets hold: transid at 8, size at 16, mode at 52.
    std::string item(160, '\0');
    item.replace(8, 8, le(7, 8));
    item.replace(16, 8, le(size, 8));
    item.replace(52, 4, le(mode, 4));
    return item;
}

std::string dir_index(uint64_t child, uint8_t location_type, const std::string& name,
                      int name_len = -1, uint16_t data_len = 0)
{
    // The fixed part is 30 bytes: a 17-byte key of the child (objectid, type, offset), an 8-byte
    // transid, two 2-byte lengths and a type byte. A negative name_len means the name's true
    // length; any other value is written as given, so the item can claim a name it does not hold.
    std::string item = le(child, 8) + char(location_type) + le(0, 8) + le(7, 8) + le(data_len, 2) +
                       le(name_len < 0 ? name.size() : size_t(name_len), 2) + char(1);
    return item + name;
}

std::string file_extent(uint8_t type, uint8_t compression, uint64_t bytenr, uint64_t disk_bytes,
                        uint64_t offset, uint64_t num_bytes)
{
    // 21 bytes of head and four 8-byte fields make 53. num_bytes is written twice, first as the
    // uncompressed size in the head and last as the length of the piece in the file.
    return le(7, 8) + le(num_bytes, 8) + char(compression) + char(0) + le(0, 2) + char(type) +
           le(bytenr, 8) + le(disk_bytes, 8) + le(offset, 8) + le(num_bytes, 8);
}

std::string inline_extent(const std::string& payload)
{
    // The same 21-byte head with type 0, then the file's bytes in place of the disk fields. The
    // size in the head has to match what follows: "hello" makes an item of 26 bytes that claims 5.
    return le(7, 8) + le(payload.size(), 8) + char(0) + char(0) + le(0, 2) + char(0) + payload;
}

Slice slice_of(uint64_t lo, uint64_t hi)
{
    Slice slice;
    slice.min_objectid = lo;
    slice.max_objectid = hi;
    return slice;
}

// A directory with two entries and a file with an inline, a regular and a
// compressed piece: every field the scan uses comes out as written.
TEST(BtrfsItems, DecodesInodesEntriesAndExtents)
{
    // Types here are 1 for an inode item, 12 for an inode ref, 96 for a directory index and 108
    // for file extent data. The ref's body is plain text, which passes only because its type is
    // skipped without being parsed. The three extents meet exactly, at 65536 and 196608, so none
    // overlap.
    Reply reply;
    reply.item(256, 1, 0, inode_item(24, 040755))
        .item(256, 12, 256, "ignored inode ref")
        .item(256, 96, 2, dir_index(257, 1, "file"))
        .item(256, 96, 3, dir_index(300, 132, "subvolume"))
        .item(257, 1, 0, inode_item(1 << 20, 0100644))
        .item(257, 108, 0, file_extent(1, 0, 1 << 20, 1 << 20, 4096, 65536))
        .item(257, 108, 65536, file_extent(1, 3, 8 << 20, 4096, 0, 131072))
        .item(257, 108, 196608, file_extent(2, 0, 16 << 20, 8192, 0, 8192));
    Slice slice = slice_of(256, 300);
    std::string error;
    ASSERT_TRUE(decode_reply(reply.data(), reply.size(), reply.count(), &slice, &error)) << error;
    // Entries make no inodes of their own: child 300 is named by the directory but has no items,
    // so only 256 and 257 appear.
    ASSERT_EQ(slice.inodes.size(), 2u);
    const Inode& dir = slice.inodes[0];
    EXPECT_TRUE(dir.has_item);
    EXPECT_EQ(dir.mode, 040755u);
    EXPECT_EQ(dir.transid, 7u);
    ASSERT_EQ(dir.entries.size(), 2u);
    EXPECT_EQ(dir.entries[0].name, "file");
    EXPECT_EQ(dir.entries[0].child, 257u);
    EXPECT_FALSE(dir.entries[0].subvolume);
    // The index is the offset of the entry's key, not a field of its item.
    EXPECT_EQ(dir.entries[1].index, 3u);
    EXPECT_TRUE(dir.entries[1].subvolume);
    const Inode& file = slice.inodes[1];
    EXPECT_EQ(file.size, uint64_t(1) << 20);
    ASSERT_EQ(file.extents.size(), 3u);
    EXPECT_EQ(file.extents[0].extent_offset, 4096u);
    EXPECT_EQ(file.extents[1].compression, 3);
    // The compressed piece covers 131072 bytes of the file from 4096 on disk, so the rule that a
    // piece must lie within its on-disk extent cannot apply to it as it does to plain pieces.
    EXPECT_EQ(file.extents[1].disk_num_bytes, 4096u);
    EXPECT_EQ(file.extents[2].kind, ExtentKind::prealloc);
    EXPECT_EQ(slice.last.objectid, 257u);
    EXPECT_EQ(slice.last.offset, 196608u);

    // A second reply goes into the same slice, as when a search is continued: inode 258 is added
    // after the two already there, and its key sorts after slice.last.
    Reply tail;
    tail.item(258, 1, 0, inode_item(5, 0100644)).item(258, 108, 0, inline_extent("hello"));
    ASSERT_TRUE(decode_reply(tail.data(), tail.size(), tail.count(), &slice, &error)) << error;
    ASSERT_EQ(slice.inodes.size(), 3u);
    EXPECT_TRUE(slice.inodes[2].extents[0].is_inline());
    EXPECT_EQ(slice.inodes[2].extents[0].num_bytes, 5u);
}

struct MalformedCase {
    const char* what;
    Reply reply;
    // The first case cuts 168 bytes from a reply of 192, the whole item and 8 bytes of its header,
    // leaving 24 of the header's 32.
    size_t cut = 0; // bytes to cut off the end
};

std::vector<MalformedCase> malformed_cases()
{
    const std::string good_inode = inode_item(10, 0100644);
    // Some cases aim at sums that wrap. A piece at offset ~0 with 8192 bytes adds up to 8191,
    // which looks inside an 8192-byte extent unless the offset is checked by itself. The second
    // inode item has key offset 1, so its key still goes forward and only the duplicate is wrong.
    // The name with a NUL is built with an explicit length, as the literal alone would end at "a".
    std::vector<MalformedCase> cases = {
        {"header cut short", Reply().item(257, 1, 0, good_inode), 160 + 8},
        {"item longer than the reply", Reply().raw(257, 1, 0, 4000, good_inode)},
        {"objectid below the range", Reply().item(100, 1, 0, good_inode)},
        {"objectid above the range", Reply().item(5000, 1, 0, good_inode)},
        {"type beyond a byte", Reply().item(257, 300, 0, good_inode)},
        {"keys going back", Reply().item(258, 1, 0, good_inode).item(257, 1, 0, good_inode)},
        {"key repeated", Reply().item(257, 108, 0, file_extent(1, 0, 4096, 4096, 0, 4096))
                             .item(257, 108, 0, file_extent(1, 0, 4096, 4096, 0, 4096))},
        {"inode item short", Reply().item(257, 1, 0, good_inode.substr(0, 100))},
        {"inode size negative as a file size", Reply().item(257, 1, 0, inode_item(~0ULL, 0100644))},
        {"dir entry short", Reply().item(256, 96, 2, std::string(20, '\0'))},
        {"dir name longer than its item", Reply().item(256, 96, 2, dir_index(257, 1, "abc", 200))},
        {"dir data past its item", Reply().item(256, 96, 2, dir_index(257, 1, "abc", -1, 50))},
        {"dir name with a slash", Reply().item(256, 96, 2, dir_index(257, 1, "../etc/x"))},
        {"dir name dot dot", Reply().item(256, 96, 2, dir_index(257, 1, ".."))},
        {"dir name empty", Reply().item(256, 96, 2, dir_index(257, 1, ""))},
        {"dir name with NUL", Reply().item(256, 96, 2, dir_index(257, 1, std::string("a\0b", 3)))},
        {"dir entry to an extent key", Reply().item(256, 96, 2, dir_index(257, 108, "x"))},
        {"extent item short", Reply().item(257, 108, 0, file_extent(1, 0, 4096, 4096, 0, 4096).substr(0, 40))},
        {"extent item long", Reply().item(257, 108, 0, file_extent(1, 0, 4096, 4096, 0, 4096) + "x")},
        {"extent type unknown", Reply().item(257, 108, 0, file_extent(7, 0, 4096, 4096, 0, 4096))},
        {"compression unknown", Reply().item(257, 108, 0, file_extent(1, 9, 4096, 4096, 0, 4096))},
        {"extent of no length", Reply().item(257, 108, 0, file_extent(1, 0, 4096, 4096, 0, 0))},
        {"extent past the file offset space", Reply().item(257, 108, ~0ULL - 10, file_extent(1, 0, 4096, 4096, 0, 4096))},
        {"on-disk extent wrapping", Reply().item(257, 108, 0, file_extent(1, 0, ~0ULL - 100, 4096, 0, 4096))},
        {"piece past its on-disk extent", Reply().item(257, 108, 0, file_extent(1, 0, 1 << 20, 8192, 4096, 8192))},
        {"offset past its on-disk extent", Reply().item(257, 108, 0, file_extent(1, 0, 1 << 20, 8192, ~0ULL, 8192))},
        {"extents overlapping", Reply().item(257, 108, 0, file_extent(1, 0, 1 << 20, 8192, 0, 8192))
                                    .item(257, 108, 4096, file_extent(1, 0, 2 << 20, 8192, 0, 8192))},
        {"inline size differing from its item", Reply().item(257, 108, 0, le(7, 8) + le(50, 8) + std::string(5, '\0') + "abc")},
        {"second inode item", Reply().item(257, 1, 0, good_inode).item(257, 1, 1, good_inode)},
    };
    return cases;
}

// Each fault ends the decoding with a message naming the item.
TEST(BtrfsItems, MalformedRepliesAreRefused)
{
    for (MalformedCase& c : malformed_cases()) {
        SCOPED_TRACE(c.what);
        c.reply.truncate(c.reply.size() - c.cut);
        // A new slice for each case, because a slice gathers across calls and leftovers could make
        // a later case fail for a reason other than its own. Objectids 100 and 5000 fall outside
        // this range.
        Slice slice = slice_of(256, 4096);
        std::string error;
        EXPECT_FALSE(decode_reply(c.reply.data(), c.reply.size(), c.reply.count(), &slice, &error));
        EXPECT_FALSE(error.empty());
    }
}

// A count larger than the items in the buffer is caught at the buffer's
// end, not read past it.
TEST(BtrfsItems, CountBeyondTheBufferIsRefused)
{
    Reply reply;
    reply.item(257, 1, 0, inode_item(10, 0100644));
    Slice slice = slice_of(256, 4096);
    std::string error;
    EXPECT_FALSE(decode_reply(reply.data(), reply.size(), reply.count() + 1, &slice, &error));
    // After the one item no bytes remain, so the second round has to stop at the missing header;
    // the message shows it was that check and not another.
    EXPECT_NE(error.find("header"), std::string::npos) << error;
}

// The keyed search's decoder hands over every item of a range whatever its
// objectid and type, in key order, and says where the next search starts;
// a reply out of order or past its buffer is refused.
TEST(BtrfsKeyedReply, ItemsInKeyOrderAndWhereToGoOn)
{
    Reply reply;
    // The third item has a lower type than the second but a higher objectid, which decides first,
    // so the keys still ascend. It also has no data, and the visitor expects a non-null pointer
    // even then.
    reply.item(4096, 168, 8192, "ab").item(4096, 192, 1 << 20, le(7, 8)).item(12288, 168, 4096, "");
    std::vector<std::string> seen;
    auto visit = [&seen](const Key& key, const unsigned char* item, size_t size, std::string*) {
        seen.push_back(std::to_string(key.objectid) + " " + std::to_string(key.type) + " " +
                       std::to_string(key.offset) + " " + std::to_string(size));
        return item != nullptr;
    };
    Key next;
    bool more = false;
    size_t used = 0;
    std::string error;
    ASSERT_TRUE(btrfs_search::decode_reply(reply.data(), reply.size(), reply.count(), visit, &next, &more, &used, &error))
        << error;
    EXPECT_EQ(seen, (std::vector<std::string>{"4096 168 8192 2", "4096 192 1048576 8", "12288 168 4096 0"}));
    EXPECT_TRUE(more);
    EXPECT_EQ(next.objectid, 12288u);
    // The next search starts at the smallest key after the last item: same objectid and type,
    // offset 4096 plus one.
    EXPECT_EQ(next.offset, 4097u);
    EXPECT_EQ(used, reply.size());

    // The largest possible key. No key can follow it, so any further item in the reply is out of
    // order.
    const Key last{~0ULL, 255, ~0ULL};
    struct Case {
        const char* what;
        Reply reply;
        // Cutting 2 leaves half of a 4-byte item; cutting 4 leaves 28 bytes of the second 32-byte
        // header.
        size_t cut;
    };
    Case cases[] = {
        {"out of key order", Reply().item(8192, 168, 4096, "").item(4096, 168, 4096, ""), 0},
        {"same key twice", Reply().item(8192, 168, 4096, "").item(8192, 168, 4096, ""), 0},
        {"after the last key", Reply().item(last.objectid, 255, last.offset, "").item(1, 1, 1, ""), 0},
        {"item past the reply", Reply().item(8192, 168, 4096, "abcd"), 2},
        {"header past the reply", Reply().item(8192, 168, 4096, "").item(8193, 168, 1, ""), 4},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.reply.truncate(c.reply.size() - c.cut);
        // Cleared so that the check below sees this case's message and not the previous one's.
        error.clear();
        EXPECT_FALSE(btrfs_search::decode_reply(c.reply.data(), c.reply.size(), c.reply.count(), visit, &next, &more,
                                              &used, &error));
        EXPECT_FALSE(error.empty());
    }
}

// A key counts up like one number with offset lowest, then type, then objectid. A full offset
// carries into type, 108 to 109; a full type, 255, carries into objectid, 5 to 6; the largest key
// has no successor and gives false.
TEST(BtrfsItems, NextKeyCarries)
{
    Key key{5, 108, ~0ULL};
    ASSERT_TRUE(next_key(&key));
    EXPECT_EQ(key.objectid, 5u);
    EXPECT_EQ(key.type, 109u);
    EXPECT_EQ(key.offset, 0u);
    key = {5, 255, ~0ULL};
    ASSERT_TRUE(next_key(&key));
    EXPECT_EQ(key.objectid, 6u);
    EXPECT_EQ(key.type, 0u);
    key = {~0ULL, 255, ~0ULL};
    EXPECT_FALSE(next_key(&key));
}

struct RunsCase {
    const char* what;
    std::vector<FileExtent> extents;
    Runs runs;
};

FileExtent piece(uint64_t at, uint64_t bytes, uint64_t bytenr, uint64_t offset = 0,
                 uint8_t compression = 0, ExtentKind kind = ExtentKind::regular)
{
    FileExtent e;
    e.file_offset = at;
    e.num_bytes = bytes;
    e.disk_bytenr = bytenr;
    // An uncompressed extent is made just long enough to end where the piece ends. A compressed
    // one takes a fixed 4096 bytes on disk, however much of the file it covers.
    e.disk_num_bytes = compression ? 4096 : offset + bytes;
    e.extent_offset = offset;
    e.compression = compression;
    e.kind = kind;
    return e;
}

// The runs the per-file reader makes of what FIEMAP reports for each kind of
// piece, in 4 KiB blocks.
TEST(BtrfsItems, ExtentItemsGiveTheRunsFiemapReports)
{
    // Runs are {first block, block count}. A piece at 40960 plus 8192 inside its extent starts at
    // block 12. Joining goes by disk position alone: blocks 10 and 11 become one run though their
    // file offsets are 0 and 65536. Disk address 0 on a regular piece marks a hole. Both
    // compressed pieces share the extent at 1 MiB, block 256, so they give one run of one block,
    // and the second piece's offset does not move it. Inline data of 100 bytes rounds up to one
    // block.
    const RunsCase kCases[] = {
        {"nothing", {}, {}},
        {"one piece", {piece(0, 8192, 40960)}, {{10, 2}}},
        {"piece from inside its extent", {piece(0, 4096, 40960, 8192)}, {{12, 1}}},
        {"pieces that touch join", {piece(0, 8192, 40960), piece(8192, 4096, 49152)}, {{10, 3}}},
        {"touching over a hole joins", {piece(0, 4096, 40960), piece(65536, 4096, 45056)}, {{10, 2}}},
        {"a hole is no run", {piece(0, 4096, 40960), piece(4096, 4096, 0), piece(8192, 4096, 90000 * 4096)},
         {{10, 1}, {90000, 1}}},
        {"compressed: what its extent takes on disk, its pieces one run",
         {piece(0, 131072, 1 << 20, 0, 3), piece(131072, 65536, 1 << 20, 65536, 3)}, {{256, 1}}},
        {"inline at 0, one sector", {piece(0, 100, 0, 0, 0, ExtentKind::inline_data)}, {{0, 1}}},
        {"preallocated like written", {piece(0, 4096, 40960, 0, 0, ExtentKind::prealloc)}, {{10, 1}}},
    };
    for (const RunsCase& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(btrfs_scan::fiemap_runs(c.extents, 4096), c.runs);
    }
}

} // namespace
