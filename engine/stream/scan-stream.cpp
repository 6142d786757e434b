// SPDX-License-Identifier: GPL-2.0-or-later
#include "stream/scan-stream.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

namespace scan_stream {

namespace {

// The writer hands its buffer to the kernel once it holds this much.
constexpr size_t kFlushBytes = 64 * 1024;

// 25 bytes: flags, severity, size, the name's length and the run count. The name and the runs come
// on top, so a record with a 10-byte name and two runs has a payload of 25 + 10 + 34 = 69 bytes.
constexpr size_t kRecordFixedBytes = 1 + 8 + 8 + 4 + 4;
constexpr size_t kRunBytes = 17;
constexpr size_t kVersion1RunBytes = 16; // no kind
// on_record refuses a run with a bit outside this mask, so a new run kind must be added here
// before a stream carrying it can be read.
constexpr uint8_t kKnownKinds = record::compressed | record::disk_estimated | record::inline_data |
                                record::unwritten | record::shared | record::unplaced | record::after_hole |
                                record::past_eof;
// 26 bytes: outcome, records, unreadable, placement, the number of kept paths and the message's
// length. Streams before version 3 lack the placement byte, which smallest_payload takes off
// again.
constexpr size_t kEndFixedBytes = 1 + 8 + 8 + 1 + 4 + 4;
// From version 4: from-metadata, the unplaced and unmeasured counts and the
// length of the words of how the records were read.
constexpr size_t kEndReadingBytes = 1 + 8 + 8 + 4;
// Filesystem, block size and interval count; each interval after them.
constexpr size_t kSpaceMapFixedBytes = 1 + 8 + 4;
constexpr size_t kIntervalBytes = 8 + 8 + 1 + 1 + 8;

// The messages that name the writer of a broken stream.
struct OriginWords {
    const char* wrote_on;
    const char* cut_short;
    const char* silent;
    const char* foreign;
    const char* version_of; // followed by the version
};

// The sentences are chosen by who wrote the stream, so the decoding steps are the same for a pipe
// and a file and differ just in how they report a failure.
const OriginWords& words_of(Decoder::Origin origin)
{
    static const OriginWords helper = {
        "the scan helper wrote on after the end of its scan",
        "the scan helper's stream ended in the middle of the scan",
        "the scan helper ended without a word",
        "the scan helper's output is not a scan stream",
        "the scan helper speaks stream version ",
    };
    static const OriginWords saved_file = {
        "the saved scan goes on after the end of its scan",
        "the saved scan is cut short (the file is truncated or damaged)",
        "the file is empty",
        "the file is not a saved scan",
        "the saved scan is of stream version ",
    };
    return origin == Decoder::Origin::helper ? helper : saved_file;
}

void put_u8(std::vector<uint8_t>& out, uint8_t value) { out.push_back(value); }

// Low byte first, as in the wider writers below: 0x0102 goes out as 02 01. Payload::unsigned_of
// and take_header rebuild numbers in the same order, whatever the machine's own byte order.
void put_u16(std::vector<uint8_t>& out, uint16_t value)
{
    out.push_back(uint8_t(value));
    out.push_back(uint8_t(value >> 8));
}

void put_u32(std::vector<uint8_t>& out, uint32_t value)
{
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(uint8_t(value >> shift));
}

void put_u64(std::vector<uint8_t>& out, uint64_t value)
{
    for (int shift = 0; shift < 64; shift += 8)
        out.push_back(uint8_t(value >> shift));
}

// Length and bytes; a text longer than its field allows is cut, since the
// stream must stay readable whatever the helper was handed.
void put_text(std::vector<uint8_t>& out, const std::string& text, uint32_t limit)
{
    // The minimum is taken at full width before narrowing, so a huge text cannot wrap to a short
    // length. The cut counts bytes and may split a multi-byte character.
    uint32_t length = uint32_t(std::min<size_t>(text.size(), limit));
    put_u32(out, length);
    out.insert(out.end(), text.begin(), text.begin() + length);
}

// `payload_bytes` leaves out the head itself and must equal exactly what the caller appends next.
// The decoder finds the next frame by this length and refuses a frame with bytes left over.
void put_frame_head(std::vector<uint8_t>& out, Kind kind, size_t payload_bytes)
{
    put_u8(out, kind);
    put_u32(out, uint32_t(payload_bytes));
}

// Carries the bit pattern, not a rounded value, so bits_double gives back the identical number.
// Copying the bytes avoids reading a double through an integer pointer, which the language does
// not allow.
uint64_t double_bits(double value)
{
    uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

double bits_double(uint64_t bits)
{
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// The most a frame of this kind may claim; 0 marks a kind the stream's version does not know, as a
// space map before version 5. frame_fits asks before any payload is gathered, so this also bounds
// how far pending_ can grow.
size_t largest_payload(uint8_t kind, uint16_t version)
{
    switch (kind) {
    case kSpaceMap:
        return version >= 5 ? kSpaceMapFixedBytes + size_t(kMaxSpaceMapIntervals) * kIntervalBytes : 0;
    case kBegin:
        return 16;
    case kRecord:
        return kRecordFixedBytes + kMaxNameBytes + size_t(kMaxRuns) * kRunBytes;
    case kProgress:
        return 4 + kMaxNameBytes;
    case kEnd:
        // kMaxMessageBytes counts twice: once for the words of how the records were read, once for
        // the closing message. Each kept path adds a 4-byte length and its text.
        return kEndFixedBytes + kEndReadingBytes + kMaxMessageBytes +
               scan::kUnreadableKept * (4 + size_t(kMaxNameBytes)) + kMaxMessageBytes;
    default:
        return 0;
    }
}

// The least a frame must hold, which lets the handlers read their leading fixed fields without
// testing each read. append_end also starts its payload size from it, so the two uses must stay in
// step.
size_t smallest_payload(uint8_t kind, uint16_t version)
{
    switch (kind) {
    case kBegin:
        return 16;
    case kRecord:
        return kRecordFixedBytes;
    case kProgress:
        return 4;
    case kSpaceMap:
        return kSpaceMapFixedBytes + kIntervalBytes; // a map has an interval at least
    // Stands for kEnd: frame_fits has already turned unknown kinds away through largest_payload.
    // The sizes are 47 bytes from version 4, 26 for version 3 and 25 before that.
    default:
        if (version >= 4)
            return kEndFixedBytes + kEndReadingBytes;
        return version >= 3 ? kEndFixedBytes : kEndFixedBytes - 1; // before the placement byte
    }
}

} // namespace

void append_header(std::vector<uint8_t>& out, uint16_t version)
{
    out.insert(out.end(), kMagic, kMagic + sizeof kMagic);
    put_u16(out, version);
}

void append_begin(std::vector<uint8_t>& out, uint64_t device_blocks, int64_t block_size)
{
    put_frame_head(out, kBegin, 16);
    put_u64(out, device_blocks);
    put_u64(out, uint64_t(block_size));
}

// The frame's length goes out before its fields, so the name is measured here with the same limit
// put_text applies later. If the two limits differed, the decoder would lose its place in the
// stream.
void append_record(std::vector<uint8_t>& out, const record::Record& record, uint16_t version)
{
    const uint32_t name_bytes = uint32_t(std::min<size_t>(record.name.size(), kMaxNameBytes));
    put_frame_head(out, kRecord, kRecordFixedBytes + name_bytes + record.extents.size() * kRunBytes);
    // Dropped for older versions, whose readers treat this flag as an impossible value and would
    // refuse the whole stream.
    const bool unmeasured = record.unmeasured && version >= 4;
    put_u8(out, uint8_t((record.is_dir ? kDirectory : 0) | (record.fragmented ? kFragmented : 0) |
                        (unmeasured ? kUnmeasured : 0)));
    put_u64(out, double_bits(record.severity));
    put_u64(out, uint64_t(record.size));
    put_text(out, record.name, kMaxNameBytes);
    put_u32(out, uint32_t(record.extents.size()));
    for (const record::Run& run : record.extents) {
        put_u64(out, run.start);
        put_u64(out, run.length);
        put_u8(out, uint8_t(run.kind));
    }
}

void append_progress(std::vector<uint8_t>& out, const std::string& directory)
{
    put_frame_head(out, kProgress, 4 + std::min<size_t>(directory.size(), kMaxNameBytes));
    put_text(out, directory, kMaxNameBytes);
}

// Sizes the frame first, then writes the fields in the order on_end reads them. Each optional
// field has to appear in both halves under the same version test. A version 3 ending with no paths
// and a 2-byte message has a payload of 26 + 2 = 28 bytes.
void append_end(std::vector<uint8_t>& out, const Ending& ending, uint16_t version)
{
    const scan::Summary& summary = ending.summary;
    // Just the first paths travel; summary.unreadable still carries the full count, so a reader
    // can tell that more were met than are listed.
    const size_t kept = std::min(summary.first_unreadable.size(), scan::kUnreadableKept);
    const size_t read_as_bytes = version >= 4 ? std::min<size_t>(summary.read_as.size(), kMaxMessageBytes) : 0;
    size_t payload = smallest_payload(kEnd, version) + read_as_bytes +
                     std::min<size_t>(ending.message.size(), kMaxMessageBytes);
    for (size_t i = 0; i < kept; ++i)
        payload += 4 + std::min<size_t>(summary.first_unreadable[i].size(), kMaxNameBytes);
    put_frame_head(out, kEnd, payload);
    put_u8(out, uint8_t(summary.outcome));
    put_u64(out, summary.records);
    put_u64(out, summary.unreadable);
    if (version >= 3)
        put_u8(out, uint8_t(summary.addresses));
    if (version >= 4) {
        put_u8(out, summary.from_metadata ? 1 : 0);
        put_u64(out, summary.unplaced_files);
        put_u64(out, summary.unmeasured_entries);
        put_text(out, summary.read_as, kMaxMessageBytes);
    }
    put_u32(out, uint32_t(kept));
    for (size_t i = 0; i < kept; ++i)
        put_text(out, summary.first_unreadable[i], kMaxNameBytes);
    put_text(out, ending.message, kMaxMessageBytes);
}

// Sets no limit of its own: the caller must pass a map with at least one and at most
// kMaxSpaceMapIntervals intervals, after the begin frame and once per stream, or the decoder
// refuses it. Two intervals make 13 + 2 * 26 = 65 bytes.
void append_space_map(std::vector<uint8_t>& out, const SpaceMap& map)
{
    const std::vector<SpaceMap::Interval>& intervals = map.intervals();
    put_frame_head(out, kSpaceMap, kSpaceMapFixedBytes + intervals.size() * kIntervalBytes);
    put_u8(out, uint8_t(map.filesystem()));
    put_u64(out, map.block_size());
    put_u32(out, uint32_t(intervals.size()));
    for (const SpaceMap::Interval& interval : intervals) {
        put_u64(out, interval.start);
        put_u64(out, interval.length);
        put_u8(out, uint8_t(interval.kind));
        put_u8(out, uint8_t(interval.sort));
        put_u64(out, interval.owner);
    }
}

// The header normally stays in the buffer, so true here says no write has failed yet, not that a
// byte has reached the reader.
bool Writer::header()
{
    append_header(buffer_);
    return flush_when_full();
}

bool Writer::begin(uint64_t device_blocks, int64_t block_size)
{
    append_begin(buffer_, device_blocks, block_size);
    return flush_when_full();
}

bool Writer::record(const record::Record& record)
{
    append_record(buffer_, record);
    return flush_when_full();
}

bool Writer::space_map(const SpaceMap& map)
{
    append_space_map(buffer_, map);
    return flush_when_full();
}

// Flushes however little is buffered, since a report held back until 64 KiB had gathered would
// come too late to show where the walk is.
bool Writer::progress(const std::string& directory)
{
    append_progress(buffer_, directory);
    return flush();
}

// Flushes what is still below the threshold, so the result covers the whole stream: one failed
// write at any earlier point makes it false too.
bool Writer::end(const Ending& ending)
{
    append_end(buffer_, ending);
    return flush();
}

// A failure is remembered, so even a call that merely buffers returns false after one and lets the
// walk stop.
bool Writer::flush_when_full() { return buffer_.size() < kFlushBytes ? !failed_ : flush(); }

// Writes until the buffer is out, since a pipe may take just part of it at a time. After a failure
// nothing more is written, because a stream with a hole in it could not be read.
bool Writer::flush()
{
    size_t done = 0;
    while (!failed_ && done < buffer_.size()) {
        ssize_t written = write(fd_, buffer_.data() + done, buffer_.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        // A write of 0 bytes counts as an I/O error; retrying it could loop forever. errno is
        // meaningful only for a negative result, hence the choice of code.
        if (written <= 0) {
            failed_ = true;
            error_ = written < 0 ? errno : EIO;
        } else
            done += size_t(written);
    }
    // Emptied on failure as well, so a caller that carries on does not grow the buffer without
    // end.
    buffer_.clear();
    return !failed_;
}

// A cursor over one complete payload; every read fails once it would run
// past the end.
class Decoder::Payload {
public:
    // Keeps a reference, so the bytes must not change while a handler reads. Decoder::fail empties
    // them, so a handler must return at once after calling it.
    explicit Payload(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

    bool u8(uint8_t& value)
    {
        if (left() < 1)
            return false;
        value = bytes_[at_++];
        return true;
    }
    bool u32(uint32_t& value) { return unsigned_of(4, value); }
    bool u64(uint64_t& value) { return unsigned_of(8, value); }
    // The length is compared with what is left, not added to the position, so a huge value cannot
    // wrap round. On failure `value` is untouched, though the cursor may have passed the length.
    bool text(std::string& value, uint32_t limit)
    {
        uint32_t length;
        if (!u32(length) || length > limit || length > left())
            return false;
        value.assign(reinterpret_cast<const char*>(bytes_.data() + at_), length);
        at_ += length;
        return true;
    }
    size_t left() const { return bytes_.size() - at_; }

private:
    // A failed read leaves `value` and the cursor as they were, so handlers that skip the test
    // keep the zero they started with.
    template <typename T>
    bool unsigned_of(size_t width, T& value)
    {
        if (left() < width)
            return false;
        value = 0;
        // Each byte is widened to T before the shift; as a plain int, a shift of 32 or more would
        // be undefined.
        for (size_t i = 0; i < width; ++i)
            value |= T(bytes_[at_ + i]) << (8 * i);
        at_ += width;
        return true;
    }

    const std::vector<uint8_t>& bytes_;
    size_t at_ = 0;
};

Decoder::Decoder(scan::Consumer& consumer, scan::Progress& progress, Origin origin)
    : consumer_(consumer), progress_(progress), origin_(origin)
{
}

// Input may be split anywhere, even inside a length. Each step takes what it still needs, keeps a
// partial piece in pending_ and returns the bytes used, so one call can finish an old frame,
// decode several and begin another. A stop leaves the state at reading with the rest of `data`
// unused.
Decoder::State Decoder::feed(const uint8_t* data, size_t size)
{
    // A stop is looked at between frames: a buffer of records already read
    // need not reach the engine once the user asked to stop.
    while (state_ == State::reading && size > 0 && !progress_.stop_requested()) {
        size_t used;
        if (!have_header_)
            used = take_header(data, size);
        else if (!have_head_)
            used = take_frame_head(data, size);
        else
            used = take_payload(data, size);
        data += used;
        size -= used;
    }
    // Bytes after the end frame turn a finished scan into a broken one. A refusing consumer is the
    // exception: the writer knew nothing of it, so more records are to be expected.
    if (state_ == State::ended && !consumer_refused_ && size > 0)
        fail(words_of(origin_).wrote_on);
    return state_;
}

// To be called at the end of input. A stream still being read is then broken; it counts as silent
// when not one byte came, else as cut short. A state already ended or broken is kept.
Decoder::State Decoder::finish()
{
    if (state_ == State::reading)
        fail(have_header_ || !pending_.empty() ? words_of(origin_).cut_short : words_of(origin_).silent);
    return state_;
}

// Returns false so that a handler can report and leave in one statement. It also releases
// pending_, which any Payload still refers to.
bool Decoder::fail(const std::string& why)
{
    state_ = State::broken;
    error_ = why;
    pending_.clear();
    pending_.shrink_to_fit();
    return false;
}

// Moves up to `wanted` bytes of input into pending_; the count moved.
static size_t gather(std::vector<uint8_t>& pending, size_t wanted, const uint8_t* data, size_t size)
{
    // `wanted` must not be below what pending already holds, or the subtraction wraps. The callers
    // keep this by emptying pending_ once a piece is complete.
    size_t used = std::min(wanted - pending.size(), size);
    pending.insert(pending.end(), data, data + used);
    return used;
}

size_t Decoder::take_header(const uint8_t* data, size_t size)
{
    size_t used = gather(pending_, kHeaderBytes, data, size);
    // Told apart from the first byte on, so that a short message from
    // something else is named for what it is.
    const size_t compared = std::min(pending_.size(), sizeof kMagic);
    if (!std::equal(kMagic, kMagic + compared, pending_.begin())) {
        fail(words_of(origin_).foreign);
        return used;
    }
    if (pending_.size() < kHeaderBytes)
        return used;
    // Low byte first, straight after the magic. The range is tested before any frame is read,
    // since the version decides which kinds, flags and field sizes are valid.
    version_ = uint16_t(pending_[6] | pending_[7] << 8);
    if (version_ == 0 || version_ > kVersion) {
        fail(words_of(origin_).version_of + std::to_string(version_) + "; this viewer reads up to " +
             std::to_string(kVersion));
        return used;
    }
    have_header_ = true;
    pending_.clear();
    return used;
}

// The kind and length are judged as soon as the head is complete, so a damaged length is refused
// before its payload is collected.
size_t Decoder::take_frame_head(const uint8_t* data, size_t size)
{
    size_t used = gather(pending_, kFrameHeadBytes, data, size);
    if (pending_.size() < kFrameHeadBytes)
        return used;
    kind_ = pending_[0];
    // Bytes 19 01 00 00 (hex) give 0x0119, or 281. The casts keep the top byte from being shifted
    // into the sign bit of an int.
    length_ = uint32_t(pending_[1]) | uint32_t(pending_[2]) << 8 | uint32_t(pending_[3]) << 16 |
              uint32_t(pending_[4]) << 24;
    pending_.clear();
    if (frame_fits(kind_, length_)) {
        have_head_ = true;
        if (length_ == 0)
            dispatch();
    }
    return used;
}

// The upper limit comes first because its 0 is what reveals an unknown kind; smallest_payload
// would take such a kind for an end frame.
bool Decoder::frame_fits(uint8_t kind, uint32_t length)
{
    const size_t largest = largest_payload(kind, version_);
    if (largest == 0)
        return fail("the scan stream holds a frame of unknown kind " + std::to_string(kind));
    if (length > largest)
        return fail("the scan stream holds a frame larger than any scan needs (" + std::to_string(length) +
                    " bytes)");
    if (length < smallest_payload(kind, version_))
        return fail("the scan stream holds a frame too short for its kind");
    return true;
}

size_t Decoder::take_payload(const uint8_t* data, size_t size)
{
    size_t used = gather(pending_, length_, data, size);
    if (pending_.size() == length_)
        dispatch();
    return used;
}

// Runs one complete frame through its handler. Clearing have_head_ first makes the next input byte
// start a new frame head.
bool Decoder::dispatch()
{
    have_head_ = false;
    Payload in(pending_);
    bool ok;
    // An end frame may come without a begin: a walk that failed before it could name its device
    // still has an outcome and a message to deliver.
    if (kind_ != kBegin && kind_ != kEnd && !began_)
        ok = fail("the scan stream holds records before it names the device");
    else if (kind_ == kBegin)
        ok = on_begin(in);
    else if (kind_ == kRecord)
        ok = on_record(in);
    else if (kind_ == kProgress)
        ok = on_progress(in);
    else if (kind_ == kSpaceMap)
        ok = on_space_map(in);
    else
        ok = on_end(in);
    // `ok` must be tested first: after a failure pending_ is empty and left() would wrap. Leftover
    // bytes break the stream even when on_end has just set it to ended.
    if (ok && in.left() != 0)
        ok = fail("the scan stream holds a frame longer than its fields");
    if (state_ != State::broken)
        pending_.clear();
    return ok;
}

bool Decoder::on_begin(Payload& in)
{
    if (began_)
        return fail("the scan stream names the device twice");
    uint64_t blocks = 0, block_size = 0;
    in.u64(blocks);
    in.u64(block_size);
    // The block size travels unsigned, so a negative one arrives as 2^63 or more and shows up as
    // negative here. Zero is let through.
    if (blocks == 0 || int64_t(block_size) < 0)
        return fail("the scan stream names an impossible device");
    began_ = true;
    // Saturates instead of wrapping: 2^53 blocks of 4096 bytes would be 2^65, so the limit becomes
    // UINT64_MAX. A zero block size skips the division and gives 0, which leaves no room for a
    // space map.
    device_bytes_ = block_size != 0 && blocks > UINT64_MAX / block_size ? UINT64_MAX : blocks * block_size;
    consumer_.begin(blocks, int64_t(block_size));
    return true;
}

// Checks the whole record before the consumer sees it, so a consumer never gets a half-filled one.
// Records before a damaged frame have already been handed over by then.
bool Decoder::on_record(Payload& in)
{
    record::Record record;
    uint8_t flags = 0;
    uint64_t severity_bits = 0, size = 0;
    uint32_t runs = 0;
    if (!in.u8(flags) || !in.u64(severity_bits) || !in.u64(size) || !in.text(record.name, kMaxNameBytes) ||
        !in.u32(runs))
        return fail("the scan stream holds a record cut short");
    record.severity = bits_double(severity_bits);
    const uint8_t known_flags = kDirectory | kFragmented | (version_ >= 4 ? kUnmeasured : 0);
    // The finite test is needed besides the lower bound: a NaN compares false with 1.0 and would
    // slip through.
    if ((flags & ~known_flags) != 0 || !std::isfinite(record.severity) || record.severity < 1.0 ||
        int64_t(size) < 0)
        return fail("the scan stream holds a record with impossible values");
    // A zero byte would end the name early wherever it is used as a C string, and so name a
    // different path.
    if (record.name.empty() || record.name.find('\0') != std::string::npos)
        return fail("the scan stream holds a record without a proper name");
    const size_t run_bytes = version_ >= 2 ? kRunBytes : kVersion1RunBytes;
    // Done before the resize, so a false count cannot reserve more than the bytes present justify,
    // and the reads in the loop cannot run short. Three runs need 51 bytes, or 48 in version 1.
    if (runs > kMaxRuns || in.left() != size_t(runs) * run_bytes)
        return fail("the scan stream holds a record whose runs do not fill it");
    record.is_dir = (flags & kDirectory) != 0;
    record.fragmented = (flags & kFragmented) != 0;
    record.unmeasured = (flags & kUnmeasured) != 0;
    record.size = int64_t(size);
    record.extents.resize(runs);
    for (record::Run& run : record.extents) {
        uint64_t start = 0, length = 0;
        uint8_t kind = 0;
        in.u64(start);
        in.u64(length);
        // Version 1 runs have no kind byte and keep 0, that is, no kind bit set.
        if (version_ >= 2)
            in.u8(kind);
        // The unsigned sum comes out below `start` exactly when the run's end would pass what 64
        // bits hold.
        if (length == 0 || length > record::kMaxRunLength || start + length < start)
            return fail("the scan stream holds a run outside any device");
        if ((kind & ~kKnownKinds) != 0)
            return fail("the scan stream holds a run of unknown kind");
        run = record::Run(start, length, kind);
    }
    ++records_;
    // The size must be read before the record is moved away below. A record the consumer then
    // refuses is counted too.
    progress_.count(uint64_t(record.size));
    // No end frame will be read after a refusal, so the ending is made up here. The stream itself
    // is sound, hence ended and true rather than a failure.
    if (!consumer_.take(std::move(record))) {
        ending_.summary.outcome = scan::Outcome::refused;
        ending_.summary.records = records_;
        consumer_refused_ = true;
        state_ = State::ended;
    }
    return true;
}

bool Decoder::on_progress(Payload& in)
{
    std::string directory;
    if (!in.text(directory, kMaxNameBytes))
        return fail("the scan stream holds a progress report cut short");
    progress_.enter_directory(directory);
    return true;
}

namespace {

// Relies on unallocated and other being the last of their enums; a value added after either must
// be named here, or its maps are refused.
bool interval_fields_known(uint8_t kind, uint8_t sort)
{
    return kind <= uint8_t(SpaceMap::Kind::unallocated) && sort <= uint8_t(SpaceMap::Metadata::other);
}

} // namespace

// The map as SpaceMap keeps it: intervals from byte 0 on that touch, each
// of a known kind and sort, none past the device the stream began with.
bool Decoder::on_space_map(Payload& in)
{
    // The fixed fields below need no test, since frame_fits has ensured room for them and one
    // interval. The exact size test then covers every read in the loop and comes before the vector
    // is allocated.
    if (have_space_map_)
        return fail("the scan stream holds two space maps");
    uint8_t filesystem = 0;
    uint64_t block_size = 0;
    uint32_t count = 0;
    in.u8(filesystem);
    in.u64(block_size);
    in.u32(count);
    if (filesystem > uint8_t(SpaceMap::Filesystem::other) || block_size == 0 || count == 0 ||
        count > kMaxSpaceMapIntervals || in.left() != size_t(count) * kIntervalBytes)
        return fail("the scan stream holds a space map whose intervals do not fill it");
    std::vector<SpaceMap::Record> records(count);
    uint64_t covered = 0;
    for (SpaceMap::Record& record : records) {
        uint8_t kind = 0, sort = 0;
        in.u64(record.start);
        in.u64(record.length);
        in.u8(kind);
        in.u8(sort);
        in.u64(record.owner);
        // `covered` is where the next interval must start: after 0 to 4096, just 4096 will do. It
        // never exceeds device_bytes_, so subtracting cannot wrap, while adding a huge length
        // could. The map may end before the device does.
        if (record.start != covered || record.length == 0 || record.length > device_bytes_ - covered)
            return fail("the scan stream holds a space map with gaps, overlaps or space past the device");
        if (!interval_fields_known(kind, sort))
            return fail("the scan stream holds a space map of unknown kinds");
        record.kind = SpaceMap::Kind(kind);
        record.sort = SpaceMap::Metadata(sort);
        covered += record.length;
    }
    // The records are already in order and touching, so assign has no overlap to clip or gap to
    // fill here; it may still join equal neighbours, leaving fewer intervals than were sent.
    space_map_.assign(std::move(records), SpaceMap::Filesystem(filesystem), block_size);
    have_space_map_ = true;
    return true;
}

// Fills ending_ as it goes, so after a failure it may hold a mix of fields; they are to be used
// once the state is ended.
bool Decoder::on_end(Payload& in)
{
    scan::Summary& summary = ending_.summary;
    uint8_t outcome = 0;
    uint32_t kept = 0;
    in.u8(outcome);
    in.u64(summary.records);
    in.u64(summary.unreadable);
    uint8_t addresses = 0;
    // Older streams leave this at 0 and so get the placement whose value is 0.
    if (version_ >= 3)
        in.u8(addresses);
    uint8_t from_metadata = 0;
    if (version_ >= 4 && (!in.u8(from_metadata) || !in.u64(summary.unplaced_files) ||
                          !in.u64(summary.unmeasured_entries) || !in.text(summary.read_as, kMaxMessageBytes)))
        return fail("the scan stream's end is cut short");
    // Untested because a failure shows up later: with under 4 bytes left `kept` stays 0, and
    // reading the message's length then fails as well.
    in.u32(kept);
    if (outcome > uint8_t(scan::Outcome::failed))
        return fail("the scan stream ends with an outcome no scan has");
    if (addresses > uint8_t(placement::Layout::data_ranges))
        return fail("the scan stream ends with a placement no scan makes");
    summary.addresses = placement::Layout(addresses);
    summary.outcome = scan::Outcome(outcome);
    if (from_metadata > 1 || summary.unplaced_files > summary.records || summary.unmeasured_entries > summary.records)
        return fail("the scan stream ends with counts its records cannot have");
    summary.from_metadata = from_metadata == 1;
    // Bounds the count before the resize below, and holds it to the total it is a part of.
    if (kept > scan::kUnreadableKept || kept > summary.unreadable)
        return fail("the scan stream ends with more unreadable paths than it counts");
    summary.first_unreadable.resize(kept);
    for (std::string& path : summary.first_unreadable)
        if (!in.text(path, kMaxNameBytes))
            return fail("the scan stream's end is cut short");
    if (!in.text(ending_.message, kMaxMessageBytes))
        return fail("the scan stream's end is cut short");
    // Compares the writer's total with the records decoded here, so a record frame lost or
    // repeated on the way is noticed even when each frame is well formed.
    if (summary.records != records_)
        return fail("the scan stream ends counting " + std::to_string(summary.records) + " records after " +
                    std::to_string(records_));
    // Set last, so an ending that fails any check above is never taken for a finished scan.
    state_ = State::ended;
    return true;
}

} // namespace scan_stream
