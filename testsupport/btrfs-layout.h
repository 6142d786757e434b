// SPDX-License-Identifier: GPL-2.0-or-later
// Where btrfs data lies on the device, as btrfs-progs and filefrag tell it:
// the chunk tree's dump, filefrag's extents moved to the device through
// it, and an image built so that chunks next to each other in btrfs's own
// address space lie apart on the device, above its end.
#pragma once

#include "loopfs.h"

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// A chunk as the dump of the chunk tree prints it: logical start, length,
// and the first stripe's offset on the device, in bytes.
struct DumpedChunk {
    uint64_t logical, length, offset;
};

// The chunks of the btrfs on `device` (a block device or an image),
// ascending; empty with `*error` set when it cannot be dumped.
std::vector<DumpedChunk> dump_chunks(const std::string& device, std::string* error);

// Extents of `path` as filefrag lists them (blocks of `block_size`) where
// they lie on the device: on btrfs each is cut where a chunk ends and each
// piece moved into its chunk's place; elsewhere they are left as they are.
// Logical blocks are kept.
std::vector<Run> placed_extents(const std::string& path, const std::vector<Run>& extents, unsigned block_size,
                                std::string* error);

// filefrag's extents of `path` placed so, and joined where they touch on
// the device, as a hole between them does not part them.
std::vector<Run> device_runs(const std::string& path, unsigned block_size, std::string* error);

// Writes `mib` MiB to a new file, every 4 KiB block stamped with `seed` and
// its index, flushed after each MiB so the data goes down in order.
bool write_stamped(const std::string& path, uint64_t mib, uint32_t seed, std::string* error = nullptr);
// Block `index` of a file write_stamped made with `seed`.
std::vector<char> stamped_block(uint32_t seed, uint64_t index);
constexpr unsigned kStampBlock = 4096;

// On a fresh 512 MiB btrfs `fs`: "keep" (300 MiB, seed 1) and "across"
// (100 MiB, seed 2), whose data runs from the last data chunk into two new
// ones that follow it in btrfs's addresses, the first of them low on the
// device, the next back above the others, both addressed beyond the
// device's end. False, with `*error`, when the image turned out otherwise.
constexpr unsigned kSplitChunksMiB = 512;
bool build_split_chunks(const LoopFs& fs, std::string* error);

// Whether the blocks of `runs` (device runs of a file write_stamped made
// with `seed`, blocks of kStampBlock, no holes) hold the file's bytes in the
// image file `image`; `*error` names the first that does not.
bool image_holds_stamped(const std::string& image, const std::vector<Run>& runs, uint32_t seed,
                         std::string* error);

} // namespace testsupport
