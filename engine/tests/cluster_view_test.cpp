// SPDX-License-Identifier: GPL-2.0-or-later
// The cluster view: the coarse block-to-files index and the per-cluster cache
// that the map viewer fills while it draws.
#include "view/clusters.h"

#include "loopfs.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

using Files = std::vector<uint32_t>;
using Tuple = Clusters::tuple;

struct FileSpec {
    std::vector<Tuple> extents;
    bool fragmented;
};

// An engine as a scan would leave it: device geometry, file records, empty
// caches. The coarse map is built by the test itself.
void set_up(Clusters& engine, uint64_t device_blocks, const std::vector<FileSpec>& files)
{
    engine.device_blocks = device_blocks;
    engine.cluster_count = device_blocks == 0 ? 1 : (device_blocks - 1) / engine.cluster_size + 1;
    engine.files.begin_scan();
    for (const FileSpec& file : files) {
        Clusters::f_info record;
        record.extents = file.extents;
        record.name = "f" + std::to_string(engine.files.size());
        record.severity = file.fragmented ? 3.0 : 1.0;
        record.fragmented = file.fragmented;
        record.is_dir = 0;
        record.size = 0;
        engine.files.append(record);
    }
    engine.clear_caches();
}

// Cluster size set directly, as a scan keeps whatever size is in force.
void force_cluster_size(Clusters& engine, uint64_t size)
{
    engine.cluster_size = size;
    engine.cluster_count = (engine.device_blocks - 1) / size + 1;
    engine.clear_caches();
}

std::vector<std::pair<uint64_t, uint64_t>> ranges_of(const Clusters& engine)
{
    std::vector<std::pair<uint64_t, uint64_t>> out;
    for (const auto& range : engine.cached_ranges)
        out.emplace_back(boost::icl::first(range), boost::icl::last(range));
    return out;
}

// The files with a block in blocks [lo, hi] that lie on the device, found by
// walking every extent of every file.
Files brute_force_files(const Clusters& engine, uint64_t lo, uint64_t hi)
{
    Files out;
    if (engine.device_blocks == 0)
        return out;
    hi = std::min(hi, engine.device_blocks - 1);
    if (lo > hi)
        return out;
    for (uint32_t i = 0; i < engine.files.size(); ++i) {
        for (const Tuple& run : engine.files[i].extents) {
            if (run.start <= hi && run.start + run.length - 1 >= lo) {
                out.push_back(i);
                break;
            }
        }
    }
    return out;
}

Files brute_force_cluster(const Clusters& engine, uint64_t c)
{
    const uint64_t cs = engine.cluster_size;
    return brute_force_files(engine, c * cs, c * cs + cs - 1);
}

bool any_fragmented(const Clusters& engine, const Files& files)
{
    return std::any_of(files.begin(), files.end(),
                       [&](uint32_t i) { return engine.files[i].fragmented != 0; });
}

// A complete record: exactly the files with a block in the cluster, ascending
// and unique, and flags that agree with them.
void expect_complete(Clusters& engine, uint64_t c)
{
    SCOPED_TRACE("cluster " + std::to_string(c));
    const Files expected = brute_force_cluster(engine, c);
    const Clusters::cluster_info& info = engine.cluster_cache[int32_t(c)];
    EXPECT_EQ(info.files, expected);
    EXPECT_EQ(info.free, expected.empty() ? 1 : 0);
    EXPECT_EQ(info.fragmented, any_fragmented(engine, expected) ? 1 : 0);
}

TEST(CoarseMap, CellsListTheFilesWhoseExtentsTouchThem)
{
    // 10,000 blocks in cells of 2000: five cells, the last ending at the device end.
    const std::vector<FileSpec> files = {
        {{{3990, 20}}, false},              // 0: straddles cells 1 and 2
        {{{9500, 800}}, false},             // 1: runs past the device end
        {{{10000, 5}, {12000, 1}}, false},  // 2: lies beyond the last cell
        {{}, false},                        // 3: no extents
        {{{100, 10}, {1500, 3}}, true},     // 4: two extents in cell 0
        {{{0, 10000}}, false},              // 5: the whole device
        {{{7999, 2}, {2000, 1}}, false},    // 6: out of order, cells 3, 4 and 1
    };
    Clusters engine;
    set_up(engine, 10000, files);
    engine.create_coarse_map(2000);

    const std::vector<std::vector<uint64_t>> expected = {
        {4, 5}, {0, 5, 6}, {0, 5}, {5, 6}, {1, 5, 6},
    };
    EXPECT_EQ(engine.coarse_chunk, 2000u);
    EXPECT_EQ(engine.coarse_map, expected);
}

TEST(CoarseMap, CellCountFollowsDeviceAndCellSize)
{
    // The last cell may reach past the device end; a rebuild keeps nothing of
    // the previous map.
    struct Case {
        uint64_t device_blocks;
        unsigned cell_size;
        size_t cells;
    };
    constexpr Case kCases[] = {
        {1, 1, 1}, {1, 2000, 1}, {1, 4000000000u, 1}, {2000, 2000, 1}, {2001, 2000, 2},
        {10000, 2000, 5}, {10001, 2000, 6}, {7, 1, 7},
        {0, 1, 0}, {0, 2000, 0},  // no blocks: no cells rather than a wrapped count
        // Past the bound the cells grow instead of their number.
        {uint64_t(1) << 40, 2000, Clusters::kMaxCoarseCells},
        {Clusters::kMaxCoarseCells * 2000, 2000, Clusters::kMaxCoarseCells},
        {Clusters::kMaxCoarseCells * 2000 + 1, 2000, 1048052}, // 2001 blocks a cell
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.device_blocks) + " blocks / " + std::to_string(c.cell_size));
        Clusters engine;
        set_up(engine, c.device_blocks, {{{{0, 3}}, false}});
        engine.create_coarse_map(1);
        engine.create_coarse_map(c.cell_size);
        ASSERT_EQ(engine.coarse_map.size(), c.cells);
        if (c.cells > 0) {
            EXPECT_EQ(engine.coarse_map[0], std::vector<uint64_t>{0});
        }
        for (size_t k = 1; k < engine.coarse_map.size(); ++k)
            EXPECT_EQ(engine.coarse_map[k].size(), size_t(k * c.cell_size < 3)) << "cell " << k;
    }
}

TEST(ClusterSize, CapFloorAndCacheEmptying)
{
    // The cap keeps 100 clusters on a large device; the size in force is what
    // a request is compared with, so a capped request empties the caches each
    // time. A huge device never gets more than kMaxClusterCount clusters.
    struct Case {
        uint64_t device_blocks;
        uint64_t size_before;
        unsigned long long desired;
        uint64_t size;
        uint64_t count;
        bool emptied;
    };
    constexpr uint64_t kTiB16 = uint64_t(1) << 32;
    constexpr Case kCases[] = {
        {1000000, 3500, 20000, 10001, 100, true},
        {1000000, 3500, 3500, 3500, 286, false},
        {1000000, 10001, 20000, 10001, 100, true},
        {1000000, 3500, 1, 1, 1000000, true},
        {1000000, 3500, 0, 1, 1000000, true},
        {9900, 3500, 1000, 100, 99, true},
        {1, 3500, 7, 1, 1, true},
        {kTiB16, 3500, 1, 4, uint64_t(1) << 30, true},
        {kTiB16 + 1, 3500, 4, 5, (kTiB16 + 1 - 1) / 5 + 1, true},
        {uint64_t(1) << 30, 3500, 1, 1, uint64_t(1) << 30, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.device_blocks) + " blocks, " + std::to_string(c.size_before) +
                     " -> " + std::to_string(c.desired));
        Clusters engine;
        set_up(engine, c.device_blocks, {{{{0, 1}}, false}});
        engine.cluster_size = c.size_before;
        engine.cluster_count = (c.device_blocks - 1) / c.size_before + 1;
        engine.create_coarse_map(1u << 20);
        engine.__fill_clusters(0, 1);
        engine.coarse_map.assign(3, {});  // must survive a size change

        engine.set_desired_cluster_size(c.desired);
        EXPECT_EQ(engine.get_actual_cluster_size(), c.size);
        EXPECT_EQ(engine.cluster_size, c.size);
        EXPECT_EQ(engine.cluster_count, c.count);
        EXPECT_LE(engine.cluster_count, Clusters::kMaxClusterCount);
        EXPECT_EQ(engine.cluster_cache.empty(), c.emptied);
        EXPECT_EQ(engine.cached_ranges.empty(), c.emptied);
        EXPECT_EQ(engine.coarse_map.size(), 3u);
    }
}

TEST(FillClusters, SecondFillAppliesOnlyFilesOfTheUnfilledPart)
{
    // 3500-block clusters over 2000-block cells on a million blocks: the fill
    // of 0..9 does blocks 0..35999, the fill of 10..19 needs 34000..69999 but
    // only 36000..69999 is new.
    const std::vector<FileSpec> files = {
        {{{34500, 10}}, false},             // 0: cell 17 only, cluster 9
        {{{35500, 10}}, true},              // 1: cell 17 only, cluster 10
        {{{34900, 3700}}, false},           // 2: clusters 9..11, cells 17..19
        {{{50000, 100}, {69990, 30}}, true},// 3: clusters 14, 19 and 20
        {{{100, 5}}, false},                // 4: cluster 0
    };
    Clusters engine;
    set_up(engine, 1000000, files);
    engine.create_coarse_map(2000);

    engine.__fill_clusters(0, 10);
    using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;
    EXPECT_EQ(ranges_of(engine), (Ranges{{0, 35999}}));
    for (uint64_t c = 0; c < 10; ++c)
        expect_complete(engine, c);

    engine.__fill_clusters(10, 10);
    EXPECT_EQ(ranges_of(engine), (Ranges{{0, 69999}}));
    for (uint64_t c = 10; c < 20; ++c)
        expect_complete(engine, c);
    // File 0 lies only in cell 17, which the first fill did: it is no
    // candidate the second time, so cluster 9 (not tidied then) holds it once.
    const Files& cluster9 = engine.cluster_cache[9].files;
    EXPECT_EQ(std::count(cluster9.begin(), cluster9.end(), 0u), 1);
    // Cluster 20 starts at block 70000, beyond the needed range: untouched.
    EXPECT_EQ(engine.cluster_cache.count(20), 0u);
}

TEST(FillClusters, RepeatedFillDoesNoFileWork)
{
    // Cluster 10 lies beyond the requested clusters but partly inside the
    // needed range, so nothing tidies it: a file applied twice would show.
    Clusters engine;
    set_up(engine, 1000000, {{{{35500, 10}}, true}, {{{34900, 3700}}, false}});
    engine.create_coarse_map(2000);
    engine.__fill_clusters(0, 10);
    const Clusters::cluster_info before = engine.cluster_cache[10];
    EXPECT_EQ(before.files, (Files{0, 1}));
    engine.__fill_clusters(0, 10);
    engine.__fill_clusters(3, 2);
    EXPECT_EQ(engine.cluster_cache[10].files, before.files);
    EXPECT_EQ(engine.cluster_cache[10].fragmented, 1);
    for (uint64_t c = 0; c < 10; ++c)
        expect_complete(engine, c);
}

TEST(FillClusters, RecordsAtTheEdges)
{
    // Each case: a device, one or two files, a cluster size, one fill; the
    // requested clusters must end complete, and cached_ranges must be exactly
    // the needed range.
    struct Case {
        const char* what;
        uint64_t device_blocks;
        std::vector<FileSpec> files;
        uint64_t cluster_size;
        uint64_t first, count;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
    };
    const Case kCases[] = {
        {"fresh one-block device", 1, {}, 3500, 0, 5, {{0, 0}}},
        {"extent across a cluster boundary, fragmented", 100000, {{{{3400, 201}}, true}}, 3500, 0, 2,
         {{0, 7999}}},
        {"two extents in one cluster", 100000, {{{{10, 5}, {20, 5}}, false}}, 3500, 0, 1, {{0, 3999}}},
        {"needed range of one block in the last cell", 4001, {{{{4000, 1}}, false}}, 1000, 4, 1,
         {{4000, 4000}}},
        {"extent running past the device end", 4001, {{{{3990, 500}}, true}}, 1000, 3, 3,
         {{2000, 4000}}},
        {"clusters past the device end, inside the last cell", 5000, {{{{4999, 1}}, false}}, 10, 500, 3,
         {{4000, 4999}}},
        {"clusters past the last cell", 5000, {{{{4999, 1}}, false}}, 10, 600, 3, {}},
        {"huge first index", 5000, {{{{0, 5000}}, false}}, 1, uint64_t(1) << 40, 2, {}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Clusters engine;
        set_up(engine, c.device_blocks, c.files);
        force_cluster_size(engine, c.cluster_size);
        engine.create_coarse_map(2000);
        engine.__fill_clusters(c.first, c.count);
        EXPECT_EQ(ranges_of(engine), c.ranges);
        for (uint64_t k = c.first; k < c.first + c.count && k <= INT32_MAX; ++k)
            expect_complete(engine, k);
    }
}

TEST(FillClusters, CountZeroAndDeviceWithoutBlocks)
{
    // Neither a zero count nor a device without blocks (no coarse cells)
    // processes any block; the latter still creates the requested records.
    Clusters engine;
    set_up(engine, 10000, {{{{0, 10000}}, true}});
    engine.create_coarse_map(2000);
    engine.__fill_clusters(0, 0);
    EXPECT_TRUE(engine.cluster_cache.empty());
    EXPECT_TRUE(engine.cached_ranges.empty());

    set_up(engine, 0, {{{{0, 10000}}, true}});
    engine.create_coarse_map(2000);
    ASSERT_TRUE(engine.coarse_map.empty());
    engine.__fill_clusters(0, 3);
    engine.__fill_clusters(1000, 1);
    EXPECT_TRUE(engine.cached_ranges.empty());
    ASSERT_EQ(engine.cluster_cache.size(), 4u);
    for (const auto& [index, info] : engine.cluster_cache) {
        SCOPED_TRACE(index);
        EXPECT_TRUE(info.files.empty());
        EXPECT_EQ(info.free, 1);
        EXPECT_EQ(info.fragmented, 0);
    }
}

TEST(FillClusters, IndicesBeyondTheSignedKeyNeverWrap)
{
    // A 2^33-block device at one block per cluster (a size a scan may leave in
    // force): clusters 2^31 and above have no key. Filling across that line
    // or far above it must leave every other record alone.
    const uint64_t k2G = uint64_t(1) << 31;
    const uint64_t k4G = uint64_t(1) << 32;
    const std::vector<FileSpec> files = {
        {{{7, 1}}, false},                // 0: cluster 7
        {{{k4G + 7, 1}}, true},           // 1: would wrap onto cluster 7
        {{{k2G - 1, 2}}, true},           // 2: clusters 2^31 - 1 and 2^31
        {{{k2G + 3, 1}}, false},          // 3: only above the key range
    };
    Clusters engine;
    set_up(engine, uint64_t(1) << 33, files);
    force_cluster_size(engine, 1);
    engine.create_coarse_map(1u << 22);

    engine.__fill_clusters(7, 1);
    engine.__fill_clusters(k4G + 7, 1);
    engine.__fill_clusters(k2G - 2, 8);
    engine.__fill_clusters(k4G - 1, 3);

    EXPECT_EQ(engine.cluster_cache.begin()->first, 7) << "no negative (wrapped) key";
    EXPECT_EQ(engine.cluster_cache[7].files, Files{0});
    EXPECT_EQ(engine.cluster_cache[7].fragmented, 0);
    EXPECT_EQ(engine.cluster_cache[INT32_MAX].files, Files{2});
    EXPECT_EQ(engine.cluster_cache[INT32_MAX - 1].files, Files{});
    for (const auto& [index, info] : engine.cluster_cache)
        EXPECT_TRUE(index == 7 || index >= INT32_MAX - 1000000) << index;
}

TEST(FillClusters, LastClusterOfTheLargestDeviceAtTheSmallestSize)
{
    // The size floor keeps the last cluster of a 16 TiB device addressable.
    const uint64_t blocks = uint64_t(1) << 32;
    Clusters engine;
    set_up(engine, blocks, {{{{blocks - 1, 1}}, true}, {{{0, 1}}, false}});
    engine.create_coarse_map(1u << 20);
    engine.set_desired_cluster_size(1);
    const uint64_t last = engine.cluster_count - 1;
    ASSERT_LE(last, uint64_t(INT32_MAX));
    engine.__fill_clusters(last, 1);
    expect_complete(engine, last);
    EXPECT_EQ(engine.cluster_cache[int32_t(last)].files, Files{0});
}

// Random layouts, cell sizes, cluster sizes and fill sequences. After every
// fill the requested clusters are complete, and every record in the cache
// whose blocks lie wholly within cached_ranges is complete too; no record
// anywhere lists a file that has no block in its cluster.
class RandomLayout {
public:
    explicit RandomLayout(uint32_t seed) : rng_(seed) {}

    uint64_t pick(uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng_); }
    bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

    uint64_t device_blocks()
    {
        switch (pick(0, 3)) {
        case 0: return pick(1, 50);
        case 1: return pick(1, 5000);
        default: return pick(5000, 300000);
        }
    }

    std::vector<FileSpec> files(uint64_t device)
    {
        std::vector<FileSpec> out(pick(0, 40));
        for (FileSpec& file : out) {
            file.fragmented = chance(0.3);
            const uint64_t runs = chance(0.1) ? 0 : pick(1, chance(0.3) ? 12 : 2);
            for (uint64_t r = 0; r < runs; ++r) {
                // Mostly on the device, a few across or beyond its end.
                const uint64_t start = pick(0, device + device / 20);
                const uint64_t length = chance(0.05) ? pick(1, device) : pick(1, 3000);
                file.extents.push_back({start, length});
            }
        }
        return out;
    }

    unsigned cell_size()
    {
        constexpr unsigned kSizes[] = {1, 2, 7, 100, 2000, 2000, 2000, 4096};
        return chance(0.2) ? unsigned(pick(1, 5000)) : kSizes[pick(0, 7)];
    }

    unsigned long long cluster_size()
    {
        constexpr unsigned long long kSizes[] = {1, 3, 8, 64, 1000, 3500, 1u << 20};
        return chance(0.3) ? pick(1, 20000) : kSizes[pick(0, 6)];
    }

private:
    std::mt19937_64 rng_;
};

bool blocks_all_filled(const Clusters& engine, uint64_t c)
{
    const uint64_t lo = c * engine.cluster_size;
    if (lo >= engine.device_blocks)
        return false;
    const uint64_t hi = std::min(lo + engine.cluster_size - 1, engine.device_blocks - 1);
    return boost::icl::contains(engine.cached_ranges,
                                boost::icl::discrete_interval<uint64_t>::closed(lo, hi));
}

void check_whole_cache(Clusters& engine)
{
    for (auto& [index, info] : engine.cluster_cache) {
        const Files truth = brute_force_cluster(engine, uint64_t(index));
        Files unique = info.files;
        std::sort(unique.begin(), unique.end());
        unique.erase(std::unique(unique.begin(), unique.end()), unique.end());
        SCOPED_TRACE("cached cluster " + std::to_string(index));
        ASSERT_TRUE(std::includes(truth.begin(), truth.end(), unique.begin(), unique.end()));
        ASSERT_EQ(info.free, unique.empty() ? 1 : 0);
        ASSERT_EQ(info.fragmented, any_fragmented(engine, unique) ? 1 : 0);
        if (blocks_all_filled(engine, uint64_t(index))) {
            ASSERT_EQ(unique, truth);
        }
    }
}

TEST(FillClusters, MatchesBruteForceOnRandomLayouts)
{
    for (uint32_t seed = 1; seed <= 400; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomLayout random(seed);
        Clusters engine;
        const uint64_t device = random.device_blocks();
        set_up(engine, device, random.files(device));
        engine.create_coarse_map(random.cell_size());
        engine.set_desired_cluster_size(random.cluster_size());

        for (int step = 0; step < 25; ++step) {
            if (random.chance(0.1))
                engine.set_desired_cluster_size(random.cluster_size());
            const uint64_t clusters = engine.cluster_count;
            const uint64_t first = random.pick(0, clusters + 3);
            const uint64_t count = random.pick(1, random.chance(0.2) ? 400 : 40);
            SCOPED_TRACE("cluster size " + std::to_string(engine.cluster_size) + ", fill " +
                         std::to_string(first) + " + " + std::to_string(count) + ", cells of " +
                         std::to_string(engine.coarse_chunk));
            engine.__fill_clusters(first, count);
            for (uint64_t c = first; c < first + count; ++c) {
                expect_complete(engine, c);
                if (HasFailure())
                    return;
            }
            check_whole_cache(engine);
            if (HasFailure())
                return;
        }
    }
}

// Records arriving in batches while fills and releases come and go, as in a
// window drawing during a scan: every filled cluster stays complete for the
// records so far, and the extended coarse map ends as a fresh build.
TEST(GrowingFileList, ExtendedViewAndReleasedCacheMatchBruteForce)
{
    for (uint32_t seed = 1; seed <= 120; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        RandomLayout random(seed);
        Clusters engine;
        const uint64_t device = random.device_blocks();
        const std::vector<FileSpec> all = random.files(device);
        set_up(engine, device, {});
        engine.create_coarse_map(random.cell_size());
        engine.set_desired_cluster_size(random.cluster_size());
        Clusters whole;
        set_up(whole, device, all);

        size_t added = 0;
        for (int step = 0; step < 30; ++step) {
            if (added < all.size() && random.chance(0.5)) {
                const size_t before = engine.files.size();
                const size_t batch = std::min<size_t>(all.size() - added, random.pick(1, 8));
                for (size_t k = 0; k < batch; ++k)
                    engine.files.append(whole.files[added++]);
                engine.extend_cluster_view(before);
            }
            if (random.chance(0.3)) {
                const uint64_t kept_first = random.pick(0, engine.cluster_count);
                engine.release_clusters_outside(kept_first, random.pick(1, 60));
            }
            const uint64_t first = random.pick(0, engine.cluster_count + 3);
            const uint64_t count = random.pick(1, 40);
            SCOPED_TRACE("cluster size " + std::to_string(engine.cluster_size) + ", fill " + std::to_string(first) +
                         " + " + std::to_string(count) + ", " + std::to_string(added) + " files");
            engine.__fill_clusters(first, count);
            for (uint64_t c = first; c < first + count; ++c) {
                expect_complete(engine, c);
                if (HasFailure())
                    return;
            }
            check_whole_cache(engine);
            if (HasFailure())
                return;
        }
        const size_t before = engine.files.size();
        for (; added < all.size(); ++added)
            engine.files.append(whole.files[added]);
        engine.extend_cluster_view(before);
        whole.create_coarse_map(engine.coarse_chunk);
        ASSERT_EQ(engine.coarse_map, whole.coarse_map);
    }
}

// Dropping the records away from the view leaves the kept ones untouched and
// marks only their blocks as filled, so the dropped ones come back complete.
TEST(ReleaseClusters, KeepsTheViewAndRefillsTheRest)
{
    Clusters engine;
    set_up(engine, 10000, {{{{0, 10000}}, false}, {{{500, 10}, {9000, 10}}, true}});
    engine.create_coarse_map(100);
    force_cluster_size(engine, 10);
    engine.__fill_clusters(0, 1000);
    ASSERT_EQ(engine.cluster_cache.size(), 1000u);

    engine.release_clusters_outside(45, 10);
    EXPECT_EQ(engine.cluster_cache.size(), 10u);
    EXPECT_EQ(engine.cluster_cache.begin()->first, 45);
    EXPECT_EQ(ranges_of(engine), (std::vector<std::pair<uint64_t, uint64_t>>{{450, 549}}));
    for (uint64_t c = 45; c < 55; ++c)
        expect_complete(engine, c);

    engine.__fill_clusters(895, 10);
    for (uint64_t c = 895; c < 905; ++c)
        expect_complete(engine, c);
    EXPECT_EQ(engine.cluster_cache[900].files, (Files{0, 1}));

    engine.release_clusters_outside(2000, 5); // wholly past the device
    EXPECT_TRUE(engine.cluster_cache.empty());
    EXPECT_TRUE(engine.cached_ranges.empty());
}

// Records from a source other than the walk end as a scan ends: the device
// stretched to the furthest extent, the report kept, the count printed; the
// next list begins with nothing of the last one's report.
TEST(RecordsFromElsewhere, BeginAddEndAsAScanEnds)
{
    Clusters engine;
    set_up(engine, 50, {{{{0, 5}}, false}});
    engine.create_coarse_map(10);
    engine.__fill_clusters(0, 1);
    engine.begin_records(1000, 4096);
    EXPECT_TRUE(engine.files.empty());
    EXPECT_TRUE(engine.cluster_cache.empty());
    EXPECT_EQ(engine.device_blocks, 1000u);
    EXPECT_EQ(engine.block_size, 4096);

    for (uint64_t start : {10u, 1500u}) {
        Clusters::f_info record{};
        record.extents = {{start, 10}};
        record.severity = 1.0;
        engine.add_record(std::move(record));
    }
    Clusters::f_info pending{};
    pending.extents = {{0, 4, Clusters::unplaced}};
    engine.add_record(std::move(pending));
    Clusters::f_info unmapped{};
    unmapped.unmeasured = true;
    engine.add_record(std::move(unmapped));
    record::ScanReport said;
    said.stopped = true;
    said.unreadable = 2;
    said.first_unreadable = {"/a", "/b"};
    said.read_as = "from the btrfs tree";
    said.addresses = Clusters::address_layout::chunk_tree;
    said.unplaced = 99; // counted as the records came, not taken from the source
    testing::internal::CaptureStdout();
    engine.end_records(said);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "files.size = 4\n");
    EXPECT_EQ(engine.device_blocks, 1510u);
    EXPECT_EQ(engine.cluster_count, (1510 - 1) / engine.cluster_size + 1);
    EXPECT_TRUE(engine.scan_stopped());
    EXPECT_EQ(engine.unreadable_entries(), 2u);
    EXPECT_EQ(engine.first_unreadable(), (std::vector<std::string>{"/a", "/b"}));
    EXPECT_EQ(engine.scan_read_as(), "from the btrfs tree");
    EXPECT_EQ(engine.addresses(), Clusters::address_layout::chunk_tree);
    EXPECT_EQ(engine.unplaced_files(), 1u);
    EXPECT_EQ(engine.unmeasured_entries(), 1u);

    // The furthest extent and the report belong to one list: the next
    // begins afresh, and a plain list that ends says nothing of the last.
    engine.begin_records(1000, 4096);
    const record::ScanReport fresh = engine.scan_report();
    EXPECT_FALSE(fresh.stopped);
    EXPECT_EQ(fresh.unplaced + fresh.unmeasured + fresh.unreadable, 0u);
    testing::internal::CaptureStdout();
    engine.end_records(record::ScanReport());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(engine.device_blocks, 1000u);
    const record::ScanReport plain = engine.scan_report();
    EXPECT_FALSE(plain.stopped);
    EXPECT_EQ(plain.unreadable, 0u);
    EXPECT_TRUE(plain.first_unreadable.empty());
    EXPECT_TRUE(plain.read_as.empty());
    EXPECT_EQ(plain.addresses, Clusters::address_layout::as_reported);
    EXPECT_EQ(plain.unplaced + plain.unmeasured, 0u);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// Builds the map of a device of `blocks` blocks holding a record at each end
// (or, with `far_run`, one far past it) under a 1 GiB address-space limit and
// lists both ends; 0 when all went well, else what failed. For a child.
int map_huge_device(uint64_t blocks, uint64_t far_run)
{
    const struct rlimit limit = {uint64_t(1) << 30, uint64_t(1) << 30};
    if (setrlimit(RLIMIT_AS, &limit) != 0)
        return 3;
    try {
        Clusters engine;
        engine.begin_records(blocks, 4096);
        Clusters::f_info first{}, last{};
        first.extents = {{0, 8}};
        const uint64_t end = far_run ? far_run + 4 : blocks;
        last.extents = {{end - 1, 1}};
        engine.add_record(std::move(first));
        engine.add_record(std::move(last));
        testing::internal::CaptureStdout();
        engine.end_records(record::ScanReport());
        testing::internal::GetCapturedStdout();
        engine.create_coarse_map(2000);
        engine.set_desired_cluster_size(1); // as far in as the grid allows
        const uint64_t last_cluster = (end - 1) / engine.get_actual_cluster_size();
        if (engine.coarse_map.size() > Clusters::kMaxCoarseCells || engine.cluster_count > Clusters::kMaxClusterCount ||
            last_cluster >= engine.cluster_count)
            return 4;
        if (engine.records_in_cluster(0) != std::vector<uint32_t>{0} ||
            engine.records_in_cluster(last_cluster) != std::vector<uint32_t>{1})
            return 5;
        engine.__fill_clusters(last_cluster > 10000 ? last_cluster - 10000 : 0, 10001);
    } catch (const std::bad_alloc&) {
        return 6;
    }
    return 0;
}
#endif

// Devices of any size, from a petabyte of blocks to the largest block count
// a stream can name, and a run far past the device: the map is built and
// both ends are listed within 1 GiB of address space, the coarse map in its
// bound.
TEST(HugeDevices, MapAndFillWithinOneGibibyte)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's shadow memory needs more address space than the limit leaves";
#else
    struct Case {
        uint64_t device_blocks;
        uint64_t far_run; // 0: none
    };
    constexpr Case kCases[] = {
        {uint64_t(1) << 38, 0},
        {uint64_t(1) << 41, uint64_t(1) << 55},
        {uint64_t(1) << 63, 0},
        {UINT64_MAX, 0},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::to_string(c.device_blocks) + " blocks");
        EXPECT_EXIT(_exit(map_huge_device(c.device_blocks, c.far_run)), testing::ExitedWithCode(0), "");
    }
#endif
}

// A real file system: the clusters every file's extents span, as filefrag
// reads them, are exactly the clusters whose records list the file.
TEST(ClusterViewOnRealFs, FillsCoveringTheDeviceAgreeWithFilefrag)
{
    SKIP_WITHOUT_LOOP();
    testsupport::LoopFs fs("ext4", 64, "-b 4096");
    ASSERT_TRUE(fs.ok()) << fs.error();
    std::string error;
    ASSERT_TRUE(testsupport::run_command("mkdir " + testsupport::shell_quote(fs.path("d")) +
                                         " " + testsupport::shell_quote(fs.path("e"))) == 0);
    std::vector<std::string> interleaved;
    for (int i = 0; i < 3; ++i)
        interleaved.push_back(fs.path("d/frag" + std::to_string(i)));
    ASSERT_TRUE(testsupport::write_interleaved(interleaved, 3 << 20, &error)) << error;
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("big"), 9 << 20, &error)) << error;
    ASSERT_TRUE(testsupport::write_separate_pieces(fs.path("pieces"), 40, 4096, &error)) << error;
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(testsupport::write_contiguous(fs.path("e/small" + std::to_string(i)),
                                                  1000 + 5000 * i, &error))
            << error;
    ASSERT_TRUE(testsupport::write_empty(fs.path("empty"), &error)) << error;
    testsupport::run_command("sync");

    Clusters engine;
    engine.collect_fragments(fs.mountpoint());
    ASSERT_GT(engine.files.size(), 55u);
    ASSERT_GT(engine.device_blocks, 1u);
    engine.create_coarse_map(2000);

    // Per file, the extents an independent reader reports, cut at the device
    // end that the view draws.
    std::vector<std::vector<testsupport::Run>> runs(engine.files.size());
    size_t files_with_data = 0;
    for (size_t i = 0; i < engine.files.size(); ++i) {
        error.clear();
        runs[i] = testsupport::filefrag_runs(engine.files[i].name, 4096, &error);
        ASSERT_TRUE(error.empty()) << engine.files[i].name << ": " << error;
        files_with_data += !runs[i].empty();
    }
    ASSERT_GT(files_with_data, 55u);

    for (unsigned long long size : {1ull, 7ull, 64ull, 1000000ull}) {
        SCOPED_TRACE("cluster size " + std::to_string(size));
        engine.set_desired_cluster_size(size);
        const uint64_t cs = engine.cluster_size;
        const uint64_t screen = 274 * 155;
        for (uint64_t first = 0; first < engine.cluster_count; first += screen)
            engine.__fill_clusters(first, std::min(screen, engine.cluster_count - first));

        std::vector<std::set<uint32_t>> expected(engine.cluster_count);
        for (size_t i = 0; i < runs.size(); ++i) {
            for (const testsupport::Run& run : runs[i]) {
                if (run.physical >= engine.device_blocks)
                    continue;
                const uint64_t end = std::min(run.physical + run.length, engine.device_blocks) - 1;
                for (uint64_t c = run.physical / cs; c <= end / cs; ++c)
                    expected[c].insert(uint32_t(i));
            }
        }
        size_t expected_used = 0, used = 0;
        for (uint64_t c = 0; c < engine.cluster_count; ++c) {
            const Clusters::cluster_info& info = engine.cluster_cache[int32_t(c)];
            ASSERT_EQ(info.files, Files(expected[c].begin(), expected[c].end())) << "cluster " << c;
            expected_used += !expected[c].empty();
            used += info.free == 0;
        }
        EXPECT_EQ(used, expected_used);
        EXPECT_GT(used, 0u);
    }
}

} // namespace
