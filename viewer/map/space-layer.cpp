// SPDX-License-Identifier: GPL-2.0-or-later
#include "map/space-layer.h"

#include "i18n.h"

#include <algorithm>

namespace {

// The intervals of `map` that overlap bytes [start, end), in order.
template <typename Visit>
void for_each_overlap(const SpaceMap& map, uint64_t start, uint64_t end, Visit visit)
{
    const std::vector<SpaceMap::Interval>& intervals = map.intervals();
    // The intervals must be sorted by start for this search. It finds the first one starting after
    // `start`, and the step back picks up the one before, which may reach into the range: with
    // starts 0, 100 and 200 and `start` 150, it begins at 100.
    auto it = std::upper_bound(intervals.begin(), intervals.end(), start,
                               [](uint64_t offset, const SpaceMap::Interval& i) { return offset < i.start; });
    if (it != intervals.begin()) --it;
    for (; it != intervals.end() && it->start < end; ++it) {
        // The interval stepped back to may end before the range begins; it then has no bytes in
        // it, and the subtraction below would wrap.
        if (it->end() <= start) continue;
        // The bytes passed on are cut to the range: interval [100, 200) asked about [150, 180)
        // counts 30. A visitor returning false ends the walk.
        if (!visit(*it, std::min(it->end(), end) - std::max(it->start, start))) return;
    }
}

} // namespace

SpaceLayer::Cell SpaceLayer::classify(uint64_t first, uint64_t count, uint64_t block_size) const
{
    Cell cell = kFree;
    if (!map_) return cell;
    for_each_overlap(*map_, first * block_size, (first + count) * block_size,
                     [&cell](const SpaceMap::Interval& i, uint64_t) {
                         // Metadata outranks everything, so the walk can stop here. Space in use
                         // only marks the cell and goes on, as metadata may still follow.
                         if (i.kind == SpaceMap::Kind::metadata) {
                             cell = kMetadata;
                             return false;
                         }
                         if (!SpaceMap::is_free(i.kind)) cell = kUsed;
                         return true;
                     });
    return cell;
}

std::vector<std::pair<SpaceMap::Metadata, uint64_t>> SpaceLayer::metadata_in(uint64_t first, uint64_t count,
                                                                             uint64_t block_size) const
{
    std::vector<std::pair<SpaceMap::Metadata, uint64_t>> sorts;
    if (!map_) return sorts;
    for_each_overlap(*map_, first * block_size, (first + count) * block_size,
                     [&sorts](const SpaceMap::Interval& i, uint64_t bytes) {
                         if (i.kind != SpaceMap::Kind::metadata) return true;
                         // A linear search instead of a sorted map keeps the sorts in device
                         // order; a sort met again adds its bytes to its first entry.
                         auto known = std::find_if(sorts.begin(), sorts.end(),
                                                   [&i](const auto& s) { return s.first == i.sort; });
                         if (known == sorts.end())
                             sorts.emplace_back(i.sort, bytes);
                         else
                             known->second += bytes;
                         return true;
                     });
    return sorts;
}

std::string SpaceLayer::describe(uint64_t first, uint64_t count, uint64_t block_size) const
{
    std::string names;
    for (const auto& sort : metadata_in(first, count, block_size))
        names += (names.empty() ? "" : ", ") + std::string(SpaceMap::metadata_name(sort.first));
    if (!names.empty()) return _("File system metadata: ") + names;
    // Reached only without metadata in the blocks, so the answer is either in use or free.
    return classify(first, count, block_size) == kUsed ? _("In use, by no scanned file") : _("Free");
}
