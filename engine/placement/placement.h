// SPDX-License-Identifier: GPL-2.0-or-later
// Where the runs a reader reports lie on the device. Most file systems
// report device positions already; btrfs reports addresses of its own,
// which its chunk tree maps onto the device chunk by chunk. Every scan puts
// its records through this stage before anyone sees them, so all who read
// records read device positions.
#pragma once

#include "placement/btrfs-chunk-map.h"
#include "record/record.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace extents {
class Reader;
}

namespace placement {

// How the positions of a scan's runs relate to the device. btrfs reports
// its own logical addresses: they are translated through the chunk tree
// where it may be read (root), and otherwise laid over the ranges that hold
// data once the whole list is known, so the map is the device's length.
enum class Layout : uint8_t { as_reported, chunk_tree, data_ranges };

// The placement of one file system's runs.
class FileSystem {
public:
    // Positions are the device's already.
    FileSystem() = default;
    // Of the file system of open descriptor `fd`: on btrfs its chunk map,
    // read once here, or the data-range layout when it cannot be read.
    static FileSystem of_descriptor(int fd);
    // The same for the file system holding `path` (followed when a link, as
    // the walk follows a root given as one).
    static FileSystem of_path(const std::string& path);
    // From a chunk map already read.
    explicit FileSystem(std::vector<btrfs_chunks::Chunk> chunks);

    Layout layout() const { return layout_; }

    // Moves the placed runs of `runs`, in `unit` bytes, to the device: a
    // run crossing from one chunk into the next is split there and each
    // piece placed in its own chunk, and pieces that then touch on the
    // device are joined, keeping the kinds of all their parts. `offsets`,
    // when given, holds the block of the file where each run begins and is
    // kept beside the runs. True when the runs lie differently relative to
    // each other than before (a severity rated before is stale).
    bool place(std::vector<record::Run>& runs, uint64_t unit, std::vector<uint64_t>* offsets = nullptr) const;

    // Places the record's runs and rates it again where that changed them.
    void place_rated(record::Record& record, uint64_t unit) const;

private:
    bool place_apart(std::vector<record::Run>& runs, uint64_t unit, std::vector<uint64_t>* offsets) const;

    Layout layout_ = Layout::as_reported;
    std::vector<btrfs_chunks::Chunk> chunks_;
};

// The placements of the file systems a list of operands lies on, each
// learnt from the first operand met on it. Readers on several threads may
// ask at once.
class FileSystems {
public:
    // The placement of device `device`, learnt from `fd` when new.
    const FileSystem& of(dev_t device, int fd);

private:
    std::mutex mutex_;
    std::deque<std::pair<dev_t, FileSystem>> known_; // references stay valid as it grows
};

// Reads the runs of the entry at `path` with `reader` (its status `st`, or
// the opened one's when null) and places them on the device of the file
// system that holds what was opened, with the block of the file where each
// run begins in `offsets` when given. Returns the runs' unit: 0 when it
// cannot be opened, -1 when its runs cannot be read (errno tells why).
int64_t read_placed_runs(extents::Reader& reader, const char* path, const struct stat64* st,
                         std::vector<record::Run>& runs, std::vector<uint64_t>* offsets);

} // namespace placement
