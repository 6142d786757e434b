// SPDX-License-Identifier: GPL-2.0-or-later
// Where btrfs's addresses lie on the device. btrfs reports extents in a
// logical address space of its own, which its chunk tree maps onto devices;
// after a balance or a grow those addresses can lie far beyond the device.
#pragma once

#include "record/record.h"

#include <linux/btrfs_tree.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace btrfs_chunks {

// The profiles that stripe data over devices, which no single offset maps.
constexpr uint64_t kStripedProfiles =
    BTRFS_BLOCK_GROUP_RAID0 | BTRFS_BLOCK_GROUP_RAID10 | BTRFS_BLOCK_GROUP_RAID5 | BTRFS_BLOCK_GROUP_RAID6;

// One chunk: `length` bytes of logical addresses from `logical` on, kept
// from `physical` on in the first copy on the first device that holds it.
struct Chunk {
    uint64_t logical = 0;
    uint64_t length = 0;
    uint64_t physical = 0;
};

// The chunks of the file system of `fd`, ascending, from its chunk tree
// (CAP_SYS_ADMIN). 0 on success; -errno of the search (-EPERM without the
// right), -EBADMSG for a reply that does not hold together, -ENOTSUP for a
// profile that stripes data over devices, which no single offset maps.
int read_chunk_map(int fd, std::vector<Chunk>* chunks, std::string* error);

// Decodes one CHUNK_ITEM at logical address `logical`.
bool decode_chunk(uint64_t logical, const unsigned char* item, size_t size, Chunk* chunk, bool* striped,
                  std::string* error);

// The chunk of `chunks` (ascending) holding logical byte `address`; null
// when none does.
const Chunk* chunk_holding(const std::vector<Chunk>& chunks, uint64_t address);

// Calls its argument on every run of the records to lay over; the records
// stay where their owner keeps them.
using RunVisit = std::function<void(const std::function<void(record::Run&)>&)>;

// Without the chunk tree: shifts every placed run that `each_run` visits so
// that the address ranges holding data keep their order and extent and the
// empty stretches between them shrink evenly until everything fits in
// `device_blocks`. Data that already fits is left where it is.
void lay_over_data_ranges(const RunVisit& each_run, uint64_t device_blocks);

} // namespace btrfs_chunks
