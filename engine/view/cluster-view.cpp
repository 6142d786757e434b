// SPDX-License-Identifier: GPL-2.0-or-later
// The cluster view: the device divided into clusters, a coarse index from
// blocks to the files with data there, and the cache of cluster records the
// map draws from, filled on demand for what is on screen.
#include "view/clusters.h"

#include <algorithm>
#include <climits>

namespace {

// Block numbers from cluster or cell numbers, held at the largest block
// number rather than wrapped where a device ends near 2^64 blocks.
uint64_t blocks_of(uint64_t units, uint64_t unit_blocks)
{
    return unit_blocks != 0 && units > UINT64_MAX / unit_blocks ? UINT64_MAX : units * unit_blocks;
}

// Written so that it holds up to the largest block count.
uint64_t divided_up(uint64_t blocks, uint64_t part)
{
    return blocks / part + (blocks % part != 0);
}

uint64_t clusters_covering(uint64_t blocks, uint64_t cluster_size)
{
    return blocks == 0 ? 1 : (blocks - 1) / cluster_size + 1;
}

// Smallest cluster size that keeps the cluster count within what the
// cache's 32-bit keys and the viewer's int arithmetic can address.
uint64_t smallest_cluster_size(uint64_t blocks)
{
    return std::max<uint64_t>(divided_up(blocks, Clusters::kMaxClusterCount), 1);
}

} // namespace

// The one place where device size and cluster size change together, so the
// cluster count and the lower bound on the cluster size always hold.
void Clusters::set_geometry(uint64_t blocks, uint64_t size)
{
    device_blocks = blocks;
    cluster_size = std::max(size, smallest_cluster_size(device_blocks));
    cluster_count = clusters_covering(device_blocks, cluster_size);
}

size_t Clusters::create_coarse_map(unsigned int cell_size)
{
    coarse_chunk = std::max<uint64_t>({cell_size, 1, divided_up(device_blocks, kMaxCoarseCells)});
    coarse_map.clear();
    const Records records(files);
    // A device without blocks has no cells; fills then find nothing.
    if (device_blocks == 0)
        return records.size();

    coarse_map.resize((device_blocks - 1) / coarse_chunk + 1);
    add_to_coarse_map(records, 0);
    // One 8-byte entry per (file, cell) pair, without growth slack.
    for (std::vector<uint64_t>& cell : coarse_map)
        cell.shrink_to_fit();
    return records.size();
}

void Clusters::add_to_coarse_map(const Records& records, size_t first_file)
{
    if (coarse_map.empty())
        return;
    const uint64_t cell_size = coarse_chunk;
    const uint64_t last_cell = coarse_map.size() - 1;
    for (size_t i = first_file; i < records.size(); ++i) {
        for (const tuple& run : records[i].extents) {
            if (!run.placed())
                continue; // inline or not yet placed: in no cell
            uint64_t first = run.start / cell_size;
            uint64_t end = std::min<uint64_t>((run.start + run.length - 1) / cell_size, last_cell);
            for (uint64_t cell = first; cell <= end; ++cell) {
                // Files come in index order, so a repeat can only be the
                // cell's last entry: the lists stay ascending and unique.
                std::vector<uint64_t>& list = coarse_map[cell];
                if (list.empty() || list.back() != i)
                    list.push_back(i);
            }
        }
    }
}

size_t Clusters::extend_cluster_view(size_t first_new)
{
    const Records records(files);
    if (first_new >= records.size())
        return records.size();
    add_to_coarse_map(records, first_new);
    // The new records carry the highest indices, so merging them into the
    // filled clusters keeps every record ascending, as a fill would leave it.
    std::vector<uint64_t> fresh(records.size() - first_new);
    for (size_t k = 0; k < fresh.size(); ++k)
        fresh[k] = first_new + k;
    for (const auto& range : cached_ranges)
        apply_files(records, fresh, {boost::icl::first(range), boost::icl::last(range)});
    return records.size();
}

void Clusters::release_clusters_outside(uint64_t first, uint64_t count)
{
    if (count == 0)
        return;
    const uint64_t last = first + count - 1;
    if (first <= uint64_t(INT32_MAX))
        cluster_cache.erase(cluster_cache.begin(), cluster_cache.lower_bound(int32_t(first)));
    else
        cluster_cache.clear();
    if (last < uint64_t(INT32_MAX))
        cluster_cache.erase(cluster_cache.upper_bound(int32_t(last)), cluster_cache.end());
    // Only the blocks of the kept clusters stay marked as filled: every kept
    // record then holds all its files, and a released one is filled afresh
    // when it comes back into view.
    using interval = boost::icl::discrete_interval<uint64_t>;
    cached_ranges &= interval::closed(blocks_of(first, cluster_size), blocks_of(last + 1, cluster_size) - 1);
}

unsigned long long Clusters::get_actual_cluster_size() { return cluster_size; }

Clusters::Geometry Clusters::geometry()
{
    ClustersLock hold(*this);
    return {device_blocks, cluster_count, cluster_size, block_size, coarse_chunk};
}

std::vector<uint32_t> Clusters::records_in_cluster(uint64_t index)
{
    ClustersLock hold(*this);
    if (index >= cluster_count || index > uint64_t(INT32_MAX))
        return {};
    __fill_clusters(index, 1);
    return cluster_cache[int32_t(index)].files;
}

void Clusters::set_desired_cluster_size(unsigned long long desired)
{
    if (desired == 0)
        desired = 1;
    if (desired == cluster_size)
        return;
    const uint64_t cap = device_blocks / 100 + 1;
    set_geometry(device_blocks, std::min<uint64_t>(desired, cap));
    clear_caches();
}

void Clusters::__fill_clusters(unsigned long long first_cluster, unsigned long long count)
{
    const uint64_t first = first_cluster;
    if (count == 0)
        return;
    const BlockRange needed = needed_blocks(first, count);
    if (!needed.empty()) {
        using interval = boost::icl::discrete_interval<uint64_t>;
        boost::icl::interval_set<uint64_t> unfilled;
        unfilled += interval::closed(needed.lower, needed.upper);
        unfilled -= cached_ranges;
        cached_ranges += interval::closed(needed.lower, needed.upper);
        apply_files(Records(files), candidate_files(unfilled), needed);
    }
    create_records(first, count);
}

// The requested clusters' blocks rounded out to whole coarse cells, held to
// the last cell and the device end; empty when they start past the map.
Clusters::BlockRange Clusters::needed_blocks(uint64_t first, uint64_t count) const
{
    if (coarse_map.empty() || device_blocks == 0)
        return {1, 0};
    const uint64_t cs = cluster_size;
    const uint64_t cc = coarse_chunk;
    const uint64_t last_cell_of_map = coarse_map.size() - 1;
    const uint64_t first_cell = blocks_of(first, cs) / cc;
    const uint64_t last_cell = std::min<uint64_t>((blocks_of(first + count, cs) - 1) / cc, last_cell_of_map);
    return {first_cell * cc, std::min<uint64_t>(blocks_of(last_cell + 1, cc) - 1, device_blocks - 1)};
}

// Files listed in the coarse cells of the unfilled blocks, ascending, once.
std::vector<uint64_t> Clusters::candidate_files(const boost::icl::interval_set<uint64_t>& unfilled) const
{
    const uint64_t cc = coarse_chunk;
    std::vector<uint64_t> candidates;
    for (const auto& range : unfilled) {
        uint64_t from = boost::icl::first(range) / cc;
        uint64_t to = std::min<uint64_t>(boost::icl::last(range) / cc, coarse_map.size() - 1);
        for (uint64_t cell = from; cell <= to; ++cell)
            candidates.insert(candidates.end(), coarse_map[cell].begin(), coarse_map[cell].end());
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    return candidates;
}

// Marks every cluster of `needed` that a candidate has blocks in. The
// clusters are gathered in a window of local lists first and merged into
// the cache in one ordered walk, so each (file, cluster) pair costs an
// append rather than a tree search, and every record stays ascending and
// free of repeats.
void Clusters::apply_files(const Records& records, const std::vector<uint64_t>& candidates, BlockRange needed)
{
    const uint64_t cs = cluster_size;
    const uint64_t first_c = needed.lower / cs;
    const uint64_t last_c = std::min<uint64_t>(needed.upper / cs, INT32_MAX);
    if (candidates.empty() || first_c > last_c)
        return;
    std::vector<std::vector<uint32_t>> gathered;
    std::vector<char> fragmented_flags;
    for (uint64_t w0 = first_c; w0 <= last_c; w0 += kGatherWindow) {
        const uint64_t w1 = std::min(last_c, w0 + kGatherWindow - 1);
        const BlockRange window = {std::max(needed.lower, blocks_of(w0, cs)),
                                   w1 == last_c ? needed.upper : std::min(needed.upper, blocks_of(w1 + 1, cs) - 1)};
        gathered.assign(w1 - w0 + 1, {});
        fragmented_flags.assign(w1 - w0 + 1, 0);
        for (uint64_t i : candidates) {
            if (i >= records.size())
                continue; // a map older than the file list
            const f_info& file = records[i];
            for (const tuple& run : file.extents) {
                if (!run.placed())
                    continue;
                uint64_t s = run.start;
                uint64_t e = run.start + run.length - 1;
                if (s > window.upper || e < window.lower)
                    continue;
                uint64_t a = std::max(s, window.lower);
                uint64_t b = std::min(e, window.upper);
                const uint64_t last_cluster = std::min(b / cs, w1);
                for (uint64_t c = a / cs; c <= last_cluster; ++c) {
                    std::vector<uint32_t>& list = gathered[c - w0];
                    if (list.empty() || list.back() != uint32_t(i))
                        list.push_back(uint32_t(i));
                    if (file.fragmented)
                        fragmented_flags[c - w0] = 1;
                }
            }
        }
        merge_into_cache(w0, gathered, fragmented_flags);
    }
}

void Clusters::merge_into_cache(uint64_t first_c, std::vector<std::vector<uint32_t>>& gathered,
                                const std::vector<char>& fragmented_flags)
{
    auto it = cluster_cache.lower_bound(int32_t(first_c));
    for (size_t k = 0; k < gathered.size(); ++k) {
        if (gathered[k].empty())
            continue;
        const int32_t c = int32_t(first_c + k);
        while (it != cluster_cache.end() && it->first < c)
            ++it;
        if (it == cluster_cache.end() || it->first != c)
            it = cluster_cache.emplace_hint(it, c, cluster_info());
        cluster_info& info = it->second;
        if (info.files.empty()) {
            info.files.swap(gathered[k]);
        } else {
            const size_t mid = info.files.size();
            info.files.insert(info.files.end(), gathered[k].begin(), gathered[k].end());
            std::inplace_merge(info.files.begin(), info.files.begin() + mid, info.files.end());
            info.files.erase(std::unique(info.files.begin(), info.files.end()), info.files.end());
        }
        info.free = 0;
        if (fragmented_flags[k])
            info.fragmented = 1;
    }
}

// Gives every requested cluster a record. Records are kept tidy as they are
// filled, so a redraw of a filled screen is one ordered walk over its
// records. Indices the 32-bit key cannot hold are left out rather than
// wrapped onto another cluster's record.
void Clusters::create_records(uint64_t first, uint64_t count)
{
    const uint64_t end = std::min<uint64_t>(first + count, uint64_t(INT32_MAX) + 1);
    if (first >= end)
        return;
    auto it = cluster_cache.lower_bound(int32_t(first));
    for (uint64_t c = first; c < end; ++c, ++it) {
        if (it == cluster_cache.end() || it->first != int32_t(c))
            it = cluster_cache.emplace_hint(it, int32_t(c), cluster_info());
    }
}
