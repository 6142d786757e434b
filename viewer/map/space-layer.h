// SPDX-License-Identifier: GPL-2.0-or-later
// The file system's own account of the device beneath the map: for the
// clusters no scanned file covers, whether they hold its metadata, space in
// use that the scan did not list, or free space; and what to call the
// metadata in a cluster.
#pragma once

#include "space-map/space-map.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class SpaceLayer {
public:
    enum Cell : unsigned char { kFree, kMetadata, kUsed };

    // `map` is not owned (the engine's, as a rule) and may be null.
    explicit SpaceLayer(const SpaceMap* map = nullptr) : map_(map) {}
    void attach(const SpaceMap* map) { map_ = map; }
    bool active() const { return map_ && map_->available(); }

    // Blocks [first, first + count) of `block_size` bytes: metadata if any
    // of them is, else in use if any is not free, else free. Without a map,
    // and past its end, everything is free.
    Cell classify(uint64_t first, uint64_t count, uint64_t block_size) const;
    // Each sort of metadata in those blocks with its bytes there, in the
    // order they first appear on the device.
    std::vector<std::pair<SpaceMap::Metadata, uint64_t>> metadata_in(uint64_t first, uint64_t count,
                                                                      uint64_t block_size) const;

    // What the file system says of those blocks, for a tooltip: the sorts
    // of metadata in them, else whether they are in use or free.
    std::string describe(uint64_t first, uint64_t count, uint64_t block_size) const;

private:
    const SpaceMap* map_; // not owned
};
