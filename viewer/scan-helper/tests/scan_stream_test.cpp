// The scan stream between helper and viewer: what the writer's encoding
// holds comes back whole whatever pieces it arrives in, and a stream that is
// malformed, truncated, oversized or of a newer version ends with a message
// instead of a record the engine should not hold.
#include "stream/scan-stream.h"

#include "stream_checks.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace {

using scan_stream::Decoder;
using Bytes = std::vector<uint8_t>;

// Little-endian pieces for frames the encoder would never write.
struct Build {
    // Calls append at the back, so the order of a chain is the byte order of the stream. Apart
    // from text(), nothing here works out a length or count: the caller states it, which is how a
    // case can claim more, or less, than it holds.
    Bytes bytes;
    Build& u8(uint8_t v)
    {
        bytes.push_back(v);
        return *this;
    }
    Build& u32(uint32_t v)
    {
        // Shifting the low byte out first gives the same bytes on any machine: u32(26) appends 1a
        // 00 00 00.
        for (int s = 0; s < 32; s += 8)
            bytes.push_back(uint8_t(v >> s));
        return *this;
    }
    Build& u64(uint64_t v)
    {
        // Same scheme over eight bytes: u64(4096) appends 00 10 and then six zeros.
        for (int s = 0; s < 64; s += 8)
            bytes.push_back(uint8_t(v >> s));
        return *this;
    }
    Build& text(const std::string& t)
    {
        // The prefix counts bytes and no terminator follows, so text("/x") takes 6 bytes and
        // text("") takes 4. A NUL inside the string is counted and written like any other byte.
        u32(uint32_t(t.size()));
        bytes.insert(bytes.end(), t.begin(), t.end());
        return *this;
    }
    Build& add(const Bytes& more)
    {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return *this;
    }
};

// The size is the same for all records made here, so a frame written by hand must carry 4096 * 3
// as well if it is to compare equal to one. Severity starts at 1.0 because the decoder refuses
// anything lower.
Clusters::f_info record(const std::string& name, std::vector<Clusters::tuple> runs, double severity = 1.0)
{
    Clusters::f_info r;
    r.name = name;
    r.extents = std::move(runs);
    r.severity = severity;
    // Derived, so that a test cannot pair a severity with the wrong flag: 2.25 and 3.5 give true,
    // 1.5 gives false.
    r.fragmented = severity >= 2.0;
    r.is_dir = 0;
    r.size = 4096 * 3;
    return r;
}

// The shortest beginning after which records and space maps are accepted. The device has 1000
// blocks of 4096 bytes, 4096000 bytes in all, and a space map may not reach beyond that.
Bytes started(uint16_t version = scan_stream::kVersion)
{
    Bytes out;
    scan_stream::append_header(out, version);
    scan_stream::append_begin(out, 1000, 4096);
    return out;
}

// `records` has to equal the number of record frames before it, or the decoder reports a miscount.
// `version` has to be the one given to started(), because the end frame gained fields in versions
// 3 and 4 and is read by the layout the header announced.
Bytes ending(uint64_t records, scan::Outcome outcome = scan::Outcome::done,
             uint16_t version = scan_stream::kVersion,
             placement::Layout addresses = placement::Layout::as_reported)
{
    scan_stream::Ending end;
    end.summary.outcome = outcome;
    end.summary.records = records;
    end.summary.addresses = addresses;
    Bytes out;
    scan_stream::append_end(out, end, version);
    return out;
}

// A record frame by hand: flags, severity bits, size, name, runs as given
// (with their kind byte unless the stream is of version 1).
Bytes record_frame(uint8_t flags, double severity, uint64_t size, const std::string& name, uint32_t run_count,
                   const std::vector<Clusters::tuple>& runs, bool kinds = true)
{
    // Built apart from the frame because its length goes in front of it. The fixed fields take 1 +
    // 8 + 8 + 4 + 4 = 25 bytes, then come the name and 17 bytes a run, or 16 without the kind:
    // "/a" with one run makes 44.
    Build payload;
    uint64_t bits;
    // Copies the bit pattern without converting the value, so a NaN or 0.5 reaches the decoder
    // exactly. Reading the double through an integer pointer would be undefined behaviour.
    std::memcpy(&bits, &severity, sizeof bits);
    // run_count is written as given and not checked against runs.size(), so a case can claim two
    // runs and supply one.
    payload.u8(flags).u64(bits).u64(size).text(name).u32(run_count);
    for (const Clusters::tuple& run : runs) {
        payload.u64(run.start).u64(run.length);
        if (kinds)
            payload.u8(uint8_t(run.kind));
    }
    return Build().u8('R').u32(uint32_t(payload.bytes.size())).add(payload.bytes).bytes;
}

// Kind and sort are plain bytes here, not the enumerators of SpaceMap, so that a frame can hold
// values the decoder does not know, such as kind 5 or sort 20. One piece takes 8 + 8 + 1 + 1 + 8 =
// 26 bytes in the frame.
struct MapPiece {
    uint64_t start, length;
    uint8_t kind, sort;
    uint64_t owner;
};

// A space-map frame by hand: the file system, block size, count and
// intervals as given.
Bytes map_frame(uint32_t count, const std::vector<MapPiece>& pieces, uint8_t filesystem = 0,
                uint64_t block_size = 4096)
{
    // The head takes 1 + 8 + 4 = 13 bytes, so a frame of one interval has a payload of 39. As with
    // records, `count` may disagree with the pieces that follow.
    Build payload;
    payload.u8(filesystem).u64(block_size).u32(count);
    for (const MapPiece& p : pieces)
        payload.u64(p.start).u64(p.length).u8(p.kind).u8(p.sort).u64(p.owner);
    return Build().u8('M').u32(uint32_t(payload.bytes.size())).add(payload.bytes).bytes;
}

// A decoder and what it hands over, fed a whole stream in equal pieces.
struct Decoding {
    // Has to stay above `decoder`, as does `progress`: members are initialised in the order they
    // are declared, and the decoder is built from these two.
    Collected got;
    scan::Progress progress;
    Decoder decoder{got, progress};
    Decoder::State feed_in_pieces(const Bytes& stream, size_t piece)
    {
        // The last piece takes what is left: 10 bytes in pieces of 3 go as 3, 3, 3 and 1. `piece`
        // must not be 0, or `at` would stand still and the loop would not end.
        for (size_t at = 0; at < stream.size(); at += piece)
            decoder.feed(stream.data() + at, std::min(piece, stream.size() - at));
        // The states along the way are ignored. Only finish() tells the decoder that no more is
        // coming, which is what separates a complete stream from one still waiting for bytes.
        return decoder.finish();
    }
};

TEST(ScanStream, RecordsComeBackWholeInAnyPieces)
{
    // A name of raw bytes (not UTF-8, with a newline), a directory, a file
    // of many runs and an empty one, a progress report between them, and an
    // end with unreadable paths.
    std::vector<Clusters::f_info> sent = {
        record("/r", {}), record("/r/\xff\n", {{7, 1}}, 3.5),
        record("/r/many", {{10, 2}, {30, 5, Clusters::unwritten | Clusters::after_hole}, {uint64_t(1) << 40, 9},
                             {(uint64_t(1) << 40) + 9, 4, Clusters::unwritten | Clusters::past_eof}},
               2.25),
        record("/r/inline", {{0, 1, Clusters::inline_data}}), record("/r/empty", {})};
    // record() makes plain files, so the directory is marked afterwards.
    sent[0].is_dir = 1;
    Bytes stream = started();
    scan_stream::append_record(stream, sent[0]);
    // Placed between two records to show that a progress report is not counted as one: entries()
    // must still equal the number of records sent.
    scan_stream::append_progress(stream, "/r");
    for (size_t i = 1; i < sent.size(); ++i)
        scan_stream::append_record(stream, sent[i]);
    scan_stream::Ending end;
    end.summary.records = sent.size();
    // More than the two paths named below, which is allowed: the count covers all unreadable paths
    // and the list only the first. The opposite, more names than the count, is one of the broken
    // cases.
    end.summary.unreadable = 7;
    end.summary.first_unreadable = {"/r/secret", "/r/other"};
    scan_stream::append_end(stream, end);

    // Pieces of 1 split every field of more than one byte, 3 does not divide the 4 and 8 byte
    // fields and so cuts them at shifting places, 64 can hold several small frames, and the last
    // size hands over everything in one call.
    for (size_t piece : {size_t(1), size_t(3), size_t(64), stream.size()}) {
        SCOPED_TRACE(piece);
        Decoding d;
        // Fatal on purpose: the checks below would only add noise about a stream that did not end
        // well.
        ASSERT_EQ(d.feed_in_pieces(stream, piece), Decoder::State::ended) << d.decoder.error();
        EXPECT_EQ(d.got.device_blocks, 1000u);
        EXPECT_EQ(d.got.block_size, 4096);
        expect_same_records(d.got.records, sent);
        EXPECT_EQ(d.progress.entries(), sent.size());
        EXPECT_EQ(d.progress.directory(), "/r");
        EXPECT_EQ(d.decoder.ending().summary.unreadable, 7u);
        EXPECT_EQ(d.decoder.ending().summary.first_unreadable, end.summary.first_unreadable);
    }
}

// `what` names the case in the trace. `message` is a part of the expected error, and it matters as
// much as the broken state: it shows that the intended check stopped the stream and not an earlier
// one.
struct BrokenCase {
    const char* what;
    Bytes stream;
    std::string message; // part of the error
};

// Cases about an end frame's own fields say started(3), whose end is 1 + 8 + 8 + 1 + 4 + 4 = 26
// bytes. From version 4 it also holds a flag, two counts and a text, at least 47 bytes, so the
// same 26 would be refused as too short before the outcome or placement was looked at.
std::vector<BrokenCase> broken_cases()
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // A header without a device, for frames that come too early and for device frames that are
    // themselves wrong.
    Bytes header;
    scan_stream::append_header(header);
    Bytes newer;
    // One above the newest version known, so the case stays valid when kVersion is raised. The
    // message has to name that number.
    scan_stream::append_header(newer, scan_stream::kVersion + 1);
    // Complete up to and including one record. The cut and the miscounting end are built from it;
    // in the latter the record has already been handed over when the error is found.
    Bytes one_record = started();
    scan_stream::append_record(one_record, record("/r/a", {{1, 1}}));
    // A single block at byte 0, acceptable by itself although the device is far larger. Cases that
    // use it therefore fail for where it stands, in which version, or how often, and not for what
    // it says.
    const Bytes good_map = map_frame(1, {{0, 4096, 0, 0, 0}});
    // The first byte past the device, 4096000. An interval starting here is refused even at a
    // length of one byte.
    const uint64_t device = 1000 * 4096; // what started() names
    // Some cases rest on wrapping sums: a run at 2^64 - 1 of 2 blocks would end at 1, and a map
    // interval at 4096 of 2^64 - 1 bytes at 4095, both looking harmless if simply added. Others
    // rest on exact sizes: two runs without kinds fill 32 bytes where 34 are due. Both "hi\n" and
    // "SLS" are three bytes, yet one is refused as foreign and the other as cut off, so a short
    // start is compared with the signature too.
    return {
        {"nothing at all", {}, "without a word"},
        {"not a scan stream", Build().add({'G', 'I', 'F', '8', '9', 'a', 1, 0}).bytes, "not a scan stream"},
        {"a short line of text", Build().add({'h', 'i', '\n'}).bytes, "not a scan stream"},
        {"half a header", Build().add({'S', 'L', 'S'}).bytes, "in the middle"},
        {"a newer version", newer, "version " + std::to_string(scan_stream::kVersion + 1)},
        {"only the header", header, "in the middle"},
        {"a record before the device", Build().add(header).add(record_frame(0, 1, 0, "/a", 0, {})).bytes,
         "before it names the device"},
        {"an unknown kind", Build().add(started()).u8('X').u32(0).bytes, "unknown kind"},
        {"a frame claiming 4 GiB", Build().add(started()).u8('R').u32(0xffffffffu).bytes, "larger than any"},
        {"a progress report claiming more than a name", Build().add(started()).u8('P').u32(8 + (1u << 20)).bytes,
         "larger than any"},
        {"a device frame too short", Build().add(header).u8('B').u32(15).add(Bytes(15, 0)).bytes, "too short"},
        {"the device named twice", Build().add(started()).u8('B').u32(16).u64(5).u64(512).bytes, "twice"},
        {"a device of no blocks", Build().add(header).u8('B').u32(16).u64(0).u64(4096).bytes, "impossible device"},
        {"more runs than allowed", Build().add(started()).add(record_frame(0, 1, 0, "/a", (1u << 22) + 1, {})).bytes,
         "do not fill"},
        {"a run count past the frame", Build().add(started()).add(record_frame(0, 1, 0, "/a", 2, {{1, 1}})).bytes,
         "do not fill"},
        {"a name past the frame",
         Build().add(started()).u8('R').u32(25).u8(0).u64(0).u64(0).u32(1000).u32(0).bytes, "cut short"},
        {"a severity that is no number", Build().add(started()).add(record_frame(0, nan, 0, "/a", 0, {})).bytes,
         "impossible values"},
        {"a severity below one", Build().add(started()).add(record_frame(0, 0.5, 0, "/a", 0, {})).bytes,
         "impossible values"},
        {"unknown flags", Build().add(started()).add(record_frame(8, 1, 0, "/a", 0, {})).bytes, "impossible values"},
        {"the unmeasured flag before version 4", Build().add(started(3)).add(record_frame(4, 1, 0, "/a", 0, {})).bytes,
         "impossible values"},
        {"a negative size", Build().add(started()).add(record_frame(0, 1, uint64_t(-1), "/a", 0, {})).bytes,
         "impossible values"},
        {"an empty name", Build().add(started()).add(record_frame(0, 1, 0, "", 0, {})).bytes, "proper name"},
        {"a name holding NUL",
         Build().add(started()).add(record_frame(0, 1, 0, std::string("/a\0b", 4), 0, {})).bytes, "proper name"},
        {"a run of no blocks", Build().add(started()).add(record_frame(0, 1, 0, "/a", 1, {{5, 0}})).bytes,
         "outside any device"},
        {"a run past 2^64", Build().add(started()).add(record_frame(0, 1, 0, "/a", 1, {{~0ull, 2}})).bytes,
         "outside any device"},
        {"version 1 runs in a version 2 stream",
         Build().add(started()).add(record_frame(0, 1, 0, "/a", 2, {{5, 1}, {9, 1}}, false)).bytes, "do not fill"},
        {"a record cut in its middle", Bytes(one_record.begin(), one_record.end() - 3), "in the middle"},
        {"an end counting other records", Build().add(one_record).add(ending(2)).bytes, "counting 2 records after 1"},
        {"an end of an unknown outcome",
         Build().add(started(3)).u8('E').u32(26).u8(9).u64(0).u64(0).u8(0).u32(0).u32(0).bytes, "outcome"},
        {"an end of an unknown placement",
         Build().add(started(3)).u8('E').u32(26).u8(0).u64(0).u64(0).u8(3).u32(0).u32(0).bytes, "placement"},
        {"an end naming more unreadable paths than it counts",
         Build().add(started(3)).u8('E').u32(32).u8(0).u64(0).u64(0).u8(0).u32(1).text("/x").u32(0).bytes,
         "more unreadable"},
        {"an end of version 4 without how it was read",
         Build().add(started()).u8('E').u32(26).u8(0).u64(0).u64(0).u8(0).u32(0).u32(0).bytes, "too short"},
        {"an end counting more unplaced files than records",
         Build().add(started()).u8('E').u32(47).u8(0).u64(0).u64(0).u8(0).u8(0).u64(1).u64(0).text("").u32(0).u32(0)
             .bytes,
         "counts its records cannot have"},
        {"an end whose words of how it was read run past it",
         Build().add(started()).u8('E').u32(47).u8(0).u64(0).u64(0).u8(0).u8(1).u64(0).u64(0).u32(50).u32(0).u32(0)
             .bytes,
         "cut short"},
        {"a space map before version 5", Build().add(started(4)).add(good_map).bytes, "unknown kind"},
        {"a space map before the device", Build().add(header).add(good_map).bytes, "before it names the device"},
        {"two space maps", Build().add(started()).add(good_map).add(good_map).bytes, "two space maps"},
        {"a space map of no intervals", Build().add(started()).add(map_frame(0, {})).bytes, "too short"},
        {"a space map claiming more intervals than allowed",
         Build().add(started()).u8('M').u32(13 + 26 * ((1u << 22) + 1)).bytes, "larger than any"},
        {"a space map whose count runs past it", Build().add(started()).add(map_frame(2, {{0, 4096, 0, 0, 0}})).bytes,
         "do not fill"},
        {"a space map of block size 0", Build().add(started()).add(map_frame(1, {{0, 4096, 0, 0, 0}}, 0, 0)).bytes,
         "do not fill"},
        {"a space map of an unknown file system",
         Build().add(started()).add(map_frame(1, {{0, 4096, 0, 0, 0}}, 4)).bytes, "do not fill"},
        {"a space map not from byte 0", Build().add(started()).add(map_frame(1, {{4096, 4096, 0, 0, 0}})).bytes,
         "gaps"},
        {"a space map with a gap",
         Build().add(started()).add(map_frame(2, {{0, 4096, 0, 0, 0}, {8192, 4096, 1, 1, 0}})).bytes, "gaps"},
        {"a space map with an overlap",
         Build().add(started()).add(map_frame(2, {{0, 8192, 0, 0, 0}, {4096, 4096, 1, 1, 0}})).bytes, "gaps"},
        {"a space map interval of no bytes", Build().add(started()).add(map_frame(1, {{0, 0, 0, 0, 0}})).bytes,
         "gaps"},
        {"a space map past the device",
         Build().add(started()).add(map_frame(2, {{0, device, 0, 0, 0}, {device, 1, 0, 0, 0}})).bytes,
         "past the device"},
        {"a space map reaching past 2^64",
         Build().add(started()).add(map_frame(2, {{0, 4096, 0, 0, 0}, {4096, ~0ull, 0, 0, 0}})).bytes,
         "past the device"},
        {"a space map of an unknown kind", Build().add(started()).add(map_frame(1, {{0, 4096, 5, 0, 0}})).bytes,
         "unknown kinds"},
        {"a space map of an unknown sort", Build().add(started()).add(map_frame(1, {{0, 4096, 1, 20, 0}})).bytes,
         "unknown kinds"},
        {"a frame longer than its fields", Build().add(started()).u8('P').u32(9).text("/a").u8(0).u8(0).u8(0).bytes,
         "longer than its fields"},
        {"bytes after the end", Build().add(started()).add(ending(0)).u8('P').bytes, "after the end"},
    };
}

// Each case gets its own decoder, since a broken one is not meant to go on. The whole stream goes
// in at once; splitting is covered by the tests of well-formed streams.
TEST(ScanStream, BrokenStreamsEndWithAMessageAndNoFurtherRecord)
{
    for (const BrokenCase& c : broken_cases()) {
        SCOPED_TRACE(c.what);
        Collected got;
        scan::Progress progress;
        Decoder decoder(got, progress);
        // For the case of nothing at all this is a feed of zero bytes, and data() of an empty
        // vector may be null.
        decoder.feed(c.stream.data(), c.stream.size());
        // Streams that merely stop early are recognised here and not in feed(), which cannot know
        // that no more bytes will follow.
        EXPECT_EQ(decoder.finish(), Decoder::State::broken);
        EXPECT_NE(decoder.error().find(c.message), std::string::npos) << decoder.error();
        // Nothing after the fault reaches the engine: only the well-formed
        // record in front of a cut or a miscount does.
        EXPECT_LE(got.records.size(), 1u);
        // The decoder's own count, which it compares with the one in the end frame, must match
        // what was really handed over.
        EXPECT_EQ(decoder.records(), got.records.size());
    }
}

// How a whole stream that ends well said it ended; its records go to `got`.
scan_stream::Ending decode_ended(const Bytes& stream, Collected& got)
{
    scan::Progress progress;
    Decoder decoder(got, progress);
    decoder.feed(stream.data(), stream.size());
    // EXPECT and not ASSERT, because a fatal assertion needs a function returning void. After a
    // failure the caller carries on with whatever ending the decoder holds.
    EXPECT_EQ(decoder.finish(), Decoder::State::ended) << decoder.error();
    // Returned by value, as the decoder is gone once this function returns.
    return decoder.ending();
}

TEST(ScanStream, AVersion1StreamReadsItsRunsAsPlainData)
{
    // Written before runs had kinds: 16 bytes a run, no kind byte.
    Bytes stream = started(1);
    // Flags 0, severity 1.5 and size 4096 * 3 are what record() yields for that severity, so the
    // two can be compared below. The payload is 25 + 4 + 2 * 16 = 61 bytes; read with kind bytes
    // it would need 63.
    Bytes frame = record_frame(0, 1.5, 4096 * 3, "/old", 2, {{7, 1}, {20, 3}}, false);
    stream.insert(stream.end(), frame.begin(), frame.end());
    // Written as version 1 too, to match the header.
    Bytes end = ending(1, scan::Outcome::done, 1);
    stream.insert(stream.end(), end.begin(), end.end());
    Collected got;
    decode_ended(stream, got);
    expect_same_records(got.records, std::vector<Clusters::f_info>{record("/old", {{7, 1}, {20, 3}}, 1.5)});
}

// The end says how the runs were placed (from version 3), how the records
// were read and how many were unplaced or unmeasured (from version 4); a
// stream from before reads as positions as reported, read file by file,
// none unplaced or unmeasured. Records say they were unmeasured from 4 on.
TEST(ScanStream, TheEndSaysHowTheRecordsWereReadAndPlaced)
{
    Clusters::f_info unmeasured = record("/r/fuse-dir", {});
    unmeasured.unmeasured = true;
    // One version on each side of both changes: 2 carries neither placement nor reading, 3 only
    // the placement, the newest both. What is sent stays the same, so the differences come from
    // the version alone.
    for (uint16_t version : {uint16_t(2), uint16_t(3), scan_stream::kVersion}) {
        SCOPED_TRACE(version);
        Bytes stream = started(version);
        // The version is repeated for header, record and end because these calls share no state; a
        // mismatch would make the decoder read one layout as another.
        scan_stream::append_record(stream, unmeasured, version);
        scan_stream::Ending end;
        end.summary.records = 1;
        end.summary.addresses = placement::Layout::chunk_tree;
        end.summary.from_metadata = true;
        end.summary.read_as = "from the btrfs tree";
        // At most the number of records, or the decoder refuses the end. One of one is the highest
        // value that passes.
        end.summary.unplaced_files = 1;
        end.summary.unmeasured_entries = 1;
        scan_stream::append_end(stream, end, version);
        Collected got;
        const scan::Summary summary = decode_ended(stream, got).summary;
        EXPECT_EQ(summary.addresses, version >= 3 ? placement::Layout::chunk_tree : placement::Layout::as_reported);
        // From version 4 the four reading fields and the record's own flag arrive together. Before
        // that they must come back as false, empty or 0, though the sender had them set.
        const bool reading_told = version >= 4;
        EXPECT_EQ(summary.from_metadata, reading_told);
        EXPECT_EQ(summary.read_as, reading_told ? "from the btrfs tree" : "");
        EXPECT_EQ(summary.unplaced_files, reading_told ? 1u : 0u);
        EXPECT_EQ(summary.unmeasured_entries, reading_told ? 1u : 0u);
        ASSERT_EQ(got.records.size(), 1u);
        EXPECT_EQ(got.records[0].unmeasured, reading_told);
    }
}

// The file system's map of its space, where the stream carries one, comes
// back as it was sent, in any pieces; a stream without one leaves it empty.
TEST(ScanStream, ASpaceMapComesBackAsTheFileSystemGaveIt)
{
    using Kind = SpaceMap::Kind;
    using Metadata = SpaceMap::Metadata;
    SpaceMap sent;
    // In blocks, the list names 0, 1 to 8, 9 to 11, 12 to 111, 200 and 300 to 999. Blocks 112 to
    // 199 and 201 to 299 are left out, while the decoder refuses a map with gaps, so the
    // comparison below is with sent.intervals() and not with this list.
    sent.assign({{0, 4096, Kind::metadata, Metadata::superblock, 0},
                 {4096, 8 * 4096, Kind::metadata, Metadata::journal, 0},
                 {9 * 4096, 3 * 4096, Kind::inode, Metadata::none, 12},
                 {12 * 4096, 100 * 4096, Kind::free, Metadata::none, 0},
                 {200 * 4096, 4096, Kind::used, Metadata::inode_table, 0},
                 {300 * 4096, 700 * 4096, Kind::unallocated, Metadata::none, 0}},
                SpaceMap::Filesystem::xfs, 4096);
    // Must agree with the device started() names, since a map reaching past it would be refused.
    ASSERT_EQ(sent.device_bytes(), 1000u * 4096);
    Bytes stream = started();
    // After the device, which has to be known before a map is accepted.
    scan_stream::append_space_map(stream, sent);
    scan_stream::append_record(stream, record("/r/a", {{9, 3}}));
    const Bytes end = ending(1);
    stream.insert(stream.end(), end.begin(), end.end());

    for (size_t piece : {size_t(1), size_t(7), stream.size()}) {
        SCOPED_TRACE(piece);
        Decoding d;
        ASSERT_EQ(d.feed_in_pieces(stream, piece), Decoder::State::ended) << d.decoder.error();
        EXPECT_EQ(d.got.records.size(), 1u);
        const SpaceMap map = d.decoder.take_space_map();
        EXPECT_EQ(map.filesystem(), SpaceMap::Filesystem::xfs);
        EXPECT_EQ(map.block_size(), 4096u);
        // Follows from the interval at block 1, whose sort is journal.
        EXPECT_TRUE(map.journal_named());
        // Fatal, because the loop indexes both lists with the same i.
        ASSERT_EQ(map.intervals().size(), sent.intervals().size());
        for (size_t i = 0; i < map.intervals().size(); ++i) {
            const SpaceMap::Interval &a = map.intervals()[i], &b = sent.intervals()[i];
            // Ties all five fields into one comparison, so a failure names the interval but not
            // the field.
            EXPECT_EQ(std::tie(a.start, a.length, a.kind, a.sort, a.owner),
                      std::tie(b.start, b.length, b.kind, b.sort, b.owner))
                << "interval " << i;
        }
    }

    // The same check for a stream without a map: it must still end well, and the map taken from it
    // reports itself as not available.
    Decoding without;
    ASSERT_EQ(without.feed_in_pieces(Build().add(started()).add(ending(0)).bytes, 64), Decoder::State::ended);
    EXPECT_FALSE(without.decoder.take_space_map().available());
}

TEST(ScanStream, AFailedScanEndsWithoutNamingADevice)
{
    // The helper refuses a path before it scans: header and end, no device.
    Bytes stream;
    // No append_begin() follows. An end is accepted without a device, whereas a record or a space
    // map in this place would break the stream.
    scan_stream::append_header(stream);
    scan_stream::Ending end;
    end.summary.outcome = scan::Outcome::failed;
    end.message = std::string(10000, 'x'); // cut to the limit, not refused
    scan_stream::append_end(stream, end);
    Collected got;
    scan::Progress progress;
    Decoder decoder(got, progress);
    decoder.feed(stream.data(), stream.size());
    // Ended and not broken: the stream itself is well formed, and the failure of the scan is told
    // by the outcome inside it.
    ASSERT_EQ(decoder.finish(), Decoder::State::ended) << decoder.error();
    EXPECT_FALSE(decoder.began());
    // Still 0, as no device was announced to the collector.
    EXPECT_EQ(got.device_blocks, 0u);
    EXPECT_EQ(decoder.ending().summary.outcome, scan::Outcome::failed);
    // Equality shows that the encoder shortened the 10000 bytes to exactly the limit, and that the
    // decoder accepts a message of that length.
    EXPECT_EQ(decoder.ending().message.size(), scan_stream::kMaxMessageBytes);
}

} // namespace
