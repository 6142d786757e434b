// SPDX-License-Identifier: GPL-2.0-or-later
// A scan kept as a stream of its records: written as a walk hands them
// over, into a pipe (the scan helper) or a file (a saved scan), and a saved
// scan read back whole, so a reader never acts on a file it has seen only
// part of.
#pragma once

#include "record/record.h"
#include "scan/scan.h"
#include "stream/scan-stream.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace scan_stream {

// Writes the device and each record of a walk as it comes. Given a
// progress, it also says which directory the walk reads, at most once an
// `interval`, which hands the records so far to the reader.
class StreamConsumer : public scan::Consumer {
public:
    explicit StreamConsumer(Writer& writer, const scan::Progress* progress = nullptr,
                            std::chrono::milliseconds interval = std::chrono::milliseconds(0))
        : writer_(writer), progress_(progress), interval_(interval), last_report_(std::chrono::steady_clock::now())
    {
    }

    void begin(uint64_t device_blocks, int64_t block_size) override;
    // False once a write failed: the walk then ends.
    bool take(record::Record&& record) override;

private:
    Writer& writer_;
    const scan::Progress* progress_;
    std::chrono::milliseconds interval_;
    std::chrono::steady_clock::time_point last_report_;
};

// Walks `root` into `writer`, from the header to the end frame, as an
// in-process scan with `options` reads it, with the file system's own map
// of its space where it gives one. The walk's summary; `written`
// is false when a write failed.
scan::Summary write_scan(const std::string& root, Writer& writer, const scan::Options& options, bool& written);

struct SavedScan {
    uint64_t device_blocks = 0;
    int64_t block_size = 0;
    std::vector<record::Record> records;
    Ending ending;
    SpaceMap space_map; // empty when the stream carries none
};

// Reads the stream in `fd` to its end into `scan`, counting its records in
// `progress`, which may also ask to stop. False, with why in `error` and
// `scan` emptied, when it holds no whole scan: not a stream, a newer
// version, damaged or cut short, a scan that never named its device or
// failed, a read error, or a stop.
bool read_saved(int fd, SavedScan& scan, scan::Progress& progress, std::string& error);

} // namespace scan_stream
