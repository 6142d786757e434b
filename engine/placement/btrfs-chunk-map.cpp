// SPDX-License-Identifier: GPL-2.0-or-later
#include "placement/btrfs-chunk-map.h"

#include "kernel/btrfs-items.h"

#include "kernel/btrfs-tree-search.h"

#include <linux/btrfs_tree.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace btrfs_chunks {

namespace {

// A chunk item is struct btrfs_chunk, its first stripe inside it and the
// others after it, read at the offsets of the kernel's packed structures.
constexpr size_t kChunkHeaderBytes = offsetof(btrfs_chunk, stripe);
// No item is larger than a tree node, 64 KiB at most.
constexpr size_t kLargestItem = size_t(64) << 10;


// Chunk items are on-disk structures: little-endian, as the item decoder reads them.
using btrfs_items::read16;
using btrfs_items::read64;

// A range of blocks holding data, and how far it moves down.
struct DataRange {
    uint64_t first, end;
    uint64_t shift;
};

std::vector<DataRange> data_ranges(const RunVisit& each_run)
{
    std::vector<DataRange> ranges;
    each_run([&ranges](record::Run& run) {
        if (run.placed())
            ranges.push_back({run.start, run.start + run.length, 0});
    });
    std::sort(ranges.begin(), ranges.end(), [](const DataRange& a, const DataRange& b) { return a.first < b.first; });
    std::vector<DataRange> merged;
    for (const DataRange& r : ranges) {
        if (!merged.empty() && r.first <= merged.back().end)
            merged.back().end = std::max(merged.back().end, r.end);
        else
            merged.push_back(r);
    }
    return merged;
}

} // namespace

bool decode_chunk(uint64_t logical, const unsigned char* item, size_t size, Chunk* chunk, bool* striped,
                  std::string* error)
{
    if (size < sizeof(btrfs_chunk)) {
        *error = "chunk item of " + std::to_string(size) + " bytes";
        return false;
    }
    const uint16_t stripes = read16(item + offsetof(btrfs_chunk, num_stripes));
    if (stripes == 0 || size < kChunkHeaderBytes + size_t(stripes) * sizeof(btrfs_stripe)) {
        *error = "chunk item of " + std::to_string(size) + " bytes for " + std::to_string(stripes) + " stripes";
        return false;
    }
    chunk->logical = logical;
    chunk->length = read64(item + offsetof(btrfs_chunk, length));
    chunk->physical = read64(item + offsetof(btrfs_chunk, stripe) + offsetof(btrfs_stripe, offset));
    *striped = (read64(item + offsetof(btrfs_chunk, type)) & kStripedProfiles) != 0;
    return true;
}

int read_chunk_map(int fd, std::vector<Chunk>* chunks, std::string* error)
{
    btrfs_search::SearchBuffer buffer;
    bool striped = false;
    chunks->clear();
    int rc = btrfs_search::search_items(
        fd, buffer, BTRFS_CHUNK_TREE_OBJECTID, BTRFS_FIRST_CHUNK_TREE_OBJECTID, BTRFS_CHUNK_ITEM_KEY, kLargestItem,
        [&](uint64_t offset, const unsigned char* item, size_t size, std::string* why) {
            Chunk chunk;
            bool this_striped = false;
            if (!decode_chunk(offset, item, size, &chunk, &this_striped, why))
                return false;
            striped = striped || this_striped;
            chunks->push_back(chunk);
            return true;
        },
        error);
    if (rc == 0 && striped) {
        *error = "data striped over devices";
        rc = -ENOTSUP;
    }
    if (rc != 0)
        chunks->clear();
    return rc;
}

const Chunk* chunk_holding(const std::vector<Chunk>& chunks, uint64_t address)
{
    auto it = std::upper_bound(chunks.begin(), chunks.end(), address,
                               [](uint64_t a, const Chunk& c) { return a < c.logical; });
    if (it == chunks.begin())
        return nullptr;
    --it;
    return address - it->logical < it->length ? &*it : nullptr;
}

void lay_over_data_ranges(const RunVisit& each_run, uint64_t device_blocks)
{
    std::vector<DataRange> ranges = data_ranges(each_run);
    if (ranges.empty() || ranges.back().end <= device_blocks)
        return;
    uint64_t data = 0, gaps = 0, previous_end = 0;
    for (const DataRange& r : ranges) {
        data += r.end - r.first;
        gaps += r.first - previous_end;
        previous_end = r.end;
    }
    // What is left of the device for the empty stretches, shared in
    // proportion to how long each one was.
    const uint64_t room = device_blocks > data ? device_blocks - data : 0;
    const double keep = gaps == 0 ? 1.0 : std::min(1.0, double(room) / double(gaps));
    uint64_t gaps_before = 0;
    previous_end = 0;
    for (DataRange& r : ranges) {
        gaps_before += r.first - previous_end;
        previous_end = r.end;
        r.shift = gaps_before - uint64_t(double(gaps_before) * keep);
    }
    each_run([&ranges](record::Run& run) {
        if (!run.placed())
            return;
        auto it = std::upper_bound(ranges.begin(), ranges.end(), run.start,
                                   [](uint64_t s, const DataRange& r) { return s < r.first; });
        run.start -= std::prev(it)->shift; // every run starts inside a range
    });
}

} // namespace btrfs_chunks
