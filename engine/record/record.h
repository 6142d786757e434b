// SPDX-License-Identifier: GPL-2.0-or-later
// What a scan makes of one file: its runs of device blocks and their kinds,
// and the record that carries them. Every reader, stage and consumer of a
// scan speaks these types, so they sit below everything else in the engine.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace record {

// What a run's data is, as bits of Run::kind; 0 is plain data. Runs joined
// on the device keep the bits of all their parts.
enum run_kind : uint8_t {
    compressed = 1 << 0,     // length is on disk (an estimate when disk_estimated)
    disk_estimated = 1 << 1, // the file system would not tell the on-disk length
    inline_data = 1 << 2,    // lives in metadata: no position, occupies no cluster
    unwritten = 1 << 3,      // allocated but never written (preallocated)
    shared = 1 << 4,         // the blocks also belong to another file or snapshot
    unplaced = 1 << 5,       // not yet given a position (delayed allocation)
    after_hole = 1 << 6,     // the file has a hole before this run or, on its last run, after it
    past_eof = 1 << 7,       // allocated past the end of the file (preallocated ahead): never read with it
};
constexpr uint8_t kNoPosition = inline_data | unplaced;
constexpr uint64_t kMaxRunLength = (uint64_t(1) << 56) - 1;

// One run of physically contiguous blocks of a file. The kind lives in the
// length's top byte, so a run stays 16 bytes however many a file has. A run
// of inline or unplaced data has start 0 and means no block.
struct Run {
    Run() = default;
    constexpr Run(uint64_t first, uint64_t blocks, uint8_t kinds = 0) : start(first), length(blocks), kind(kinds) {}

    uint64_t start;       // first device block of the run
    uint64_t length : 56; // blocks in the run, at least 1
    uint64_t kind : 8;    // run_kind bits
    bool placed() const { return (kind & kNoPosition) == 0; }
};

// The record of one scanned file or directory.
struct Record {
    std::vector<Run> extents; // runs in logical order; count = fragments
    std::string name;         // path as the walk produced it (raw bytes)
    double severity;          // 1.0 or more
    int32_t fragmented;       // 1 when severity >= 2.0
    int32_t is_dir;
    int64_t size;             // bytes
    // Listed without runs: neither FIEMAP nor FIBMAP maps its blocks
    // (directories on some FUSE file systems, ntfs-3g's among them).
    bool unmeasured = false;
};

} // namespace record
