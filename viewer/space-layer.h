// The file system's own account of the device beneath the map: for the
// clusters no scanned file covers, whether they hold its metadata, space in
// use that the scan did not list, or free space; and what to call the
// metadata in a cluster.
#pragma once

#include "space_map.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

class SpaceLayer {
public:
    enum Cell : unsigned char { kFree, kMetadata, kUsed };

    // Reads the space map of the file system holding `dir`; false, with the
    // layer empty, where the file system or the process's rights give none.
    bool read(const std::string& dir);
    void clear() { map_ = SpaceMap(); }
    bool active() const { return map_.available(); }
    const SpaceMap& map() const { return map_; }
    // Only for tests and callers that built a map themselves.
    void set_map(SpaceMap map) { map_ = std::move(map); }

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
    SpaceMap map_;
};
