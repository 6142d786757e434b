// SPDX-License-Identifier: GPL-2.0-or-later
// The byte stream of a scan's records: a versioned header, then frames of a
// kind byte and a payload length, little-endian throughout. The privileged
// scan helper writes it to the unprivileged viewer, and shardtally writes it
// to a file that a viewer on another machine opens. The decoder takes the
// stream as hostile input and ends it, with a message, at the first byte
// out of place.
//
//   header   "SLSCAN" u16:version
//   frame    u8:kind u32:payload-length payload
//   'B'      u64:device-blocks i64:block-size                (once, first)
//   'R'      u8:flags(1 dir, 2 fragmented, 4 unmeasured) f64:severity i64:size
//            u32:name-length name u32:run-count {u64:start u64:length u8:kind}...
//   'P'      u32:length directory-now-read
//   'E'      u8:outcome u64:records u64:unreadable [u8:addresses]
//            [u8:from-metadata u64:unplaced-files u64:unmeasured-entries
//             u32:length read-as]
//            u32:count {u32:length path}... u32:length message (last)
//   'M'      u8:filesystem u64:block-size u32:count
//            {u64:start u64:length u8:kind u8:sort u64:owner}...  (at most once, after 'B')
//
// A field added later raises the version; a decoder reads every version up
// to its own and refuses newer ones. Version 2 added each run's kind
// (record::run_kind bits); runs of version 1 read as plain data. Version
// 3 added how the runs' positions were placed (placement::Layout); older
// streams read as positions as reported. Version 4 added how the records
// were read and the counts of records unplaced and unmeasured, so a scan
// saved to a file tells all an in-process scan tells; older streams read
// as read file by file, with none unplaced or unmeasured. Version 5 added
// the file system's own map of its space (SpaceMap), so a saved scan draws
// metadata and free space as a scan on the machine does; it is optional,
// and older streams have none.
#pragma once

#include "record/record.h"
#include "scan/scan.h"
#include "space-map/space-map.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace scan_stream {

constexpr char kMagic[6] = {'S', 'L', 'S', 'C', 'A', 'N'};
constexpr uint16_t kVersion = 5;
constexpr size_t kHeaderBytes = sizeof(kMagic) + 2;
constexpr size_t kFrameHeadBytes = 5;

// Bounds on what one frame may claim, so a hostile stream cannot make the
// viewer allocate without end. Names are paths the walk built below open
// directories, so they may pass PATH_MAX, but not by this much.
constexpr uint32_t kMaxNameBytes = 1u << 20;
constexpr uint32_t kMaxRuns = 1u << 22;
constexpr uint32_t kMaxMessageBytes = 4096;
// A map with more intervals is not written; the scan is saved without it.
constexpr uint32_t kMaxSpaceMapIntervals = 1u << 22;

enum Kind : uint8_t { kBegin = 'B', kRecord = 'R', kProgress = 'P', kEnd = 'E', kSpaceMap = 'M' };
enum Flags : uint8_t { kDirectory = 1, kFragmented = 2, kUnmeasured = 4 };

// How a stream says its scan ended: the walk's summary and, for a scan
// that could not run, why.
struct Ending {
    scan::Summary summary;
    std::string message;
};

// Each appends one part of a stream to `out`: one definition of the bytes
// for the writers, the tests and the fuzz seeds.
void append_header(std::vector<uint8_t>& out, uint16_t version = kVersion);
void append_begin(std::vector<uint8_t>& out, uint64_t device_blocks, int64_t block_size);
void append_record(std::vector<uint8_t>& out, const record::Record& record, uint16_t version = kVersion);
void append_progress(std::vector<uint8_t>& out, const std::string& directory);
void append_end(std::vector<uint8_t>& out, const Ending& ending, uint16_t version = kVersion);
// Only for a map that is available() and within kMaxSpaceMapIntervals.
void append_space_map(std::vector<uint8_t>& out, const SpaceMap& map);

// Frames into a descriptor, buffered; a flush writes the buffer out. Every
// call returns false once a write failed (the reader went away) and writes
// nothing more.
class Writer {
public:
    explicit Writer(int fd) : fd_(fd) {}
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool header();
    bool begin(uint64_t device_blocks, int64_t block_size);
    bool record(const record::Record& record);
    bool space_map(const SpaceMap& map);
    // Also flushes, so the reader sees the records so far.
    bool progress(const std::string& directory);
    // The last frame; flushes.
    bool end(const Ending& ending);
    bool flush();
    // The errno of the write that failed; 0 while none has.
    int error() const { return error_; }

private:
    bool flush_when_full();

    int fd_;
    std::vector<uint8_t> buffer_;
    bool failed_ = false;
    int error_ = 0;
};

// Takes a stream in pieces of any size and hands what it holds to a
// consumer and a progress as the frames complete: the device to begin(),
// each record to take() (counted in the progress), the directory being read
// to the progress. Memory is bounded by the largest frame the limits allow
// and grows only with bytes that have arrived.
class Decoder {
public:
    enum class State { reading, ended, broken };
    // Who wrote the stream, for the messages that name it.
    enum class Origin { helper, saved_file };

    Decoder(scan::Consumer& consumer, scan::Progress& progress, Origin origin = Origin::helper);

    // The state after these bytes; once not `reading`, nothing more is read.
    // A stop request in the progress leaves the rest of them unread.
    State feed(const uint8_t* data, size_t size);
    // The input has ended: a stream still `reading` is broken (truncated).
    State finish();

    State state() const { return state_; }
    // Why the stream is broken, for the status bar; it names the origin.
    const std::string& error() const { return error_; }
    // Of an ended stream: how the helper said it ended.
    const Ending& ending() const { return ending_; }
    bool began() const { return began_; }
    uint64_t records() const { return records_; }
    // The file system's map the stream carried; empty when it carried none.
    SpaceMap take_space_map() { return std::move(space_map_); }

private:
    class Payload;

    size_t take_header(const uint8_t* data, size_t size);
    size_t take_frame_head(const uint8_t* data, size_t size);
    size_t take_payload(const uint8_t* data, size_t size);
    bool fail(const std::string& why);
    bool frame_fits(uint8_t kind, uint32_t length);
    bool dispatch();
    bool on_begin(Payload& in);
    bool on_record(Payload& in);
    bool on_progress(Payload& in);
    bool on_end(Payload& in);
    bool on_space_map(Payload& in);

    scan::Consumer& consumer_;
    scan::Progress& progress_;
    Origin origin_;
    State state_ = State::reading;
    std::string error_;
    Ending ending_;
    std::vector<uint8_t> pending_; // header, frame head or payload in arrival
    bool have_header_ = false;
    bool have_head_ = false;
    uint16_t version_ = 0;
    uint8_t kind_ = 0;
    uint32_t length_ = 0;
    bool began_ = false;
    bool consumer_refused_ = false;
    uint64_t records_ = 0;
    uint64_t device_bytes_ = 0; // as the begin frame names it, at most 2^64 - 1
    bool have_space_map_ = false;
    SpaceMap space_map_;
};

} // namespace scan_stream
