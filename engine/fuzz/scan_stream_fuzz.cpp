// SPDX-License-Identifier: GPL-2.0-or-later
// The scan stream's decoder on arbitrary bytes, in pieces of a size the
// input chooses: it must end every input as read to its end or broken,
// hand over only records that keep the engine's rules, and stay within the
// memory its limits allow (libFuzzer's -rss_limit_mb catches the rest).
// The same bytes as a saved scan's file: read whole or refused with a
// reason, never half, and whole exactly when the decoder ended a scan,
// with any space map it carries within the device.
#include "stream/saved-scan.h"
#include "stream/scan-stream.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace {

struct Checking : scan::Consumer {
    void begin(uint64_t blocks, int64_t block_size) override
    {
        if (began || blocks == 0 || block_size < 0)
            abort();
        began = true;
    }
    bool take(record::Record&& record) override
    {
        if (!began || record.name.empty() || record.size < 0 || !(record.severity >= 1.0) ||
            record.extents.size() > scan_stream::kMaxRuns || record.name.size() > scan_stream::kMaxNameBytes)
            abort();
        for (const record::Run& run : record.extents)
            if (run.length == 0 || run.start + run.length < run.start)
                abort();
        ++records;
        return true;
    }
    bool began = false;
    uint64_t records = 0;
};

// A space map handed over keeps SpaceMap's rules: intervals from byte 0
// that touch, none empty, none past the device.
void check_space_map(const scan_stream::SavedScan& saved)
{
    uint64_t covered = 0;
    for (const SpaceMap::Interval& interval : saved.space_map.intervals()) {
        if (interval.start != covered || interval.length == 0 || interval.end() < interval.start)
            abort();
        covered = interval.end();
    }
    const uint64_t block_size = uint64_t(saved.block_size);
    if (saved.space_map.available() &&
        (block_size == 0 || (covered - 1) / block_size >= saved.device_blocks))
        abort();
}

// The bytes as a file read by read_saved; its verdict must match that of a
// decoder fed all of them (the one fed in pieces stops at the end frame,
// before any bytes after it).
void check_as_saved_file(const uint8_t* data, size_t size)
{
    Checking consumer;
    scan::Progress decoding;
    scan_stream::Decoder decoder(consumer, decoding, scan_stream::Decoder::Origin::saved_file);
    decoder.feed(data, size);
    decoder.finish();
    const int fd = memfd_create("saved-scan", MFD_CLOEXEC);
    if (fd < 0)
        return;
    if (write(fd, data, size) != ssize_t(size) || lseek(fd, 0, SEEK_SET) != 0) {
        close(fd);
        return;
    }
    scan_stream::SavedScan saved;
    scan::Progress progress;
    std::string error;
    const bool read = scan_stream::read_saved(fd, saved, progress, error);
    close(fd);
    const bool whole_scan = decoder.state() == scan_stream::Decoder::State::ended && decoder.began() &&
                            decoder.ending().summary.outcome != scan::Outcome::failed;
    if (read != whole_scan || (read && !error.empty()) || (!read && error.empty()))
        abort();
    if (read ? saved.records.size() != decoder.records() : !saved.records.empty() || saved.device_blocks != 0)
        abort();
    check_space_map(saved);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t piece = size_t(data[0]) + 1; // 1 .. 256 bytes per read
    ++data;
    --size;
    Checking consumer;
    scan::Progress progress;
    scan_stream::Decoder decoder(consumer, progress);
    for (size_t at = 0; at < size && decoder.state() == scan_stream::Decoder::State::reading; at += piece)
        decoder.feed(data + at, size - at < piece ? size - at : piece);
    const auto state = decoder.finish();
    if (state == scan_stream::Decoder::State::reading || consumer.records != decoder.records())
        abort();
    if (state == scan_stream::Decoder::State::ended && decoder.ending().summary.records != decoder.records())
        abort();
    if (state == scan_stream::Decoder::State::broken && decoder.error().empty())
        abort();
    check_as_saved_file(data, size);
    return 0;
}
