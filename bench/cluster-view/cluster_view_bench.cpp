// SPDX-License-Identifier: GPL-2.0-or-later
// What the map viewer asks of the engine while the user looks around a large
// device: the first fill of a screen, a redraw, scrolling and zooming, at
// cluster sizes from one block to the cap; and what the coarse map and the
// cluster cache cost in memory.
#include "view/clusters.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr uint64_t kColumns = 274; // a 1920 x 1080 drawing area at a 7-pixel pitch
constexpr uint64_t kRows = 155;
constexpr uint64_t kScreen = kColumns * kRows;
constexpr unsigned kCell = 2000; // the viewer's coarse cell
constexpr uint64_t kDevice = uint64_t(1) << 30;     // 4 TiB of 4 KiB blocks
constexpr uint64_t kBigDevice = uint64_t(1) << 32;  // 16 TiB
constexpr uint64_t kFiles = 1000000;
constexpr uint64_t kTopBlock = kDevice / 8;         // the screen looks at this block

size_t heap_in_use()
{
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
}

// Extent counts as a walk of a real tree sees them: most files in one
// piece, some in a few, a handful of large files in hundreds.
uint64_t extent_count(std::mt19937_64& rng)
{
    const double p = std::uniform_real_distribution<double>(0, 1)(rng);
    auto in = [&](uint64_t lo, uint64_t hi) { return std::uniform_int_distribution<uint64_t>(lo, hi)(rng); };
    if (p < 0.85) return 1;
    if (p < 0.97) return in(2, 8);
    if (p < 0.999) return in(9, 64);
    return in(100, 2000);
}

// `count` files laid out one after another from `lo`, with small gaps, a
// fragmented file's further pieces mostly close by and some anywhere in
// [lo, hi). Sizes are log-uniform between 1 and 2048 blocks (8 MiB).
void add_files(record::Store& files, uint64_t count, uint64_t lo, uint64_t hi,
               uint64_t seed)
{
    std::mt19937_64 rng(seed);
    auto in = [&](uint64_t a, uint64_t b) { return std::uniform_int_distribution<uint64_t>(a, b)(rng); };
    uint64_t cursor = lo;
    for (uint64_t n = 0; n < count; ++n) {
        Clusters::f_info file;
        const uint64_t pieces = extent_count(rng);
        const double log_size = std::uniform_real_distribution<double>(0, std::log(2048.0))(rng);
        const uint64_t blocks = std::max<uint64_t>(uint64_t(std::exp(log_size)), pieces);
        uint64_t left = blocks;
        for (uint64_t k = 0; k < pieces; ++k) {
            const uint64_t length = k + 1 == pieces ? left : std::max<uint64_t>(1, left / (pieces - k));
            left -= length;
            uint64_t start = cursor;
            if (k > 0)
                start = in(0, 9) < 7 ? cursor + in(1, 5000) : in(lo, hi - length - 1);
            if (start + length >= hi)
                start = lo;
            file.extents.push_back({start, length});
            if (k == 0)
                cursor = start + length + in(0, 64);
        }
        if (cursor >= hi - 4096)
            cursor = lo;
        file.severity = pieces > 1 ? 2.5 : 1.0;
        file.fragmented = pieces > 1;
        file.is_dir = 0;
        file.size = int64_t(blocks) * 4096;
        files.append(std::move(file));
    }
}

struct World {
    const char* name;
    std::unique_ptr<Clusters> engine;
    size_t coarse_heap = 0;
    uint64_t pairs = 0;
    uint64_t capacity = 0;
};

World make_world(const char* name, uint64_t device, uint64_t extra_files)
{
    World world{name, std::make_unique<Clusters>()};
    Clusters& e = *world.engine;
    e.device_blocks = device;
    e.block_size = 4096;
    add_files(e.files, kFiles, 0, kDevice / 2, 1);
    if (extra_files > 0)
        add_files(e.files, extra_files, kDevice / 2, kDevice, 2);
    e.cluster_count = (device - 1) / e.cluster_size + 1;
    const size_t before = heap_in_use();
    e.create_coarse_map(kCell);
    world.coarse_heap = heap_in_use() - before;
    for (const std::vector<uint64_t>& cell : e.coarse_map) {
        world.pairs += cell.size();
        world.capacity += cell.capacity();
    }
    return world;
}

uint64_t total_rows(const Clusters& e)
{
    return (e.cluster_count - 1) / kColumns + 1;
}

// The first row the viewer shows for the top block: the scrollbar stops at
// the last full screen, and is hidden when all rows fit.
uint64_t top_row(const Clusters& e)
{
    const uint64_t rows = total_rows(e);
    const uint64_t last_top = rows > kRows ? rows - kRows : 0;
    return std::min((kTopBlock / e.cluster_size) / kColumns, last_top);
}

uint64_t first_cluster(const Clusters& e)
{
    return top_row(e) * kColumns;
}

void set_size(Clusters& e, uint64_t size)
{
    e.set_desired_cluster_size(size);
    e.clear_caches();
}

// The viewer's zoom out by one wheel step.
uint64_t zoomed_out(uint64_t cs)
{
    const uint64_t next = (23 * cs - 1) / 20;
    return next == cs ? cs + 1 : next;
}

void fill_screen(Clusters& e, uint64_t first)
{
    Clusters::ClustersLock hold(e);
    e.__fill_clusters(first, kScreen);
}

void bm_first_fill(benchmark::State& state, Clusters* e, uint64_t cs)
{
    set_size(*e, cs);
    const uint64_t first = first_cluster(*e);
    for (auto _ : state) {
        state.PauseTiming();
        e->clear_caches();
        state.ResumeTiming();
        fill_screen(*e, first);
    }
}

void bm_redraw(benchmark::State& state, Clusters* e, uint64_t cs)
{
    set_size(*e, cs);
    const uint64_t first = first_cluster(*e);
    fill_screen(*e, first);
    for (auto _ : state)
        fill_screen(*e, first);
}

// The least a redraw can do: visit each visible record once, in order.
void bm_redraw_floor(benchmark::State& state, Clusters* e, uint64_t cs)
{
    set_size(*e, cs);
    const uint64_t first = first_cluster(*e);
    fill_screen(*e, first);
    for (auto _ : state) {
        size_t seen = 0;
        auto it = e->cluster_cache.lower_bound(int32_t(first));
        for (uint64_t c = first; c < first + kScreen && it != e->cluster_cache.end(); ++c, ++it)
            seen += it->second.files.size();
        benchmark::DoNotOptimize(seen);
    }
}

// Scrolls by `rows` from a filled screen, or by less where the device
// ends first; no scrolling at all when every row fits on the screen.
void bm_scroll(benchmark::State& state, Clusters* e, uint64_t cs, uint64_t rows)
{
    set_size(*e, cs);
    const uint64_t all = total_rows(*e);
    if (all <= kRows) {
        state.SkipWithError("all rows fit on the screen");
        return;
    }
    const uint64_t to = std::min(top_row(*e) + rows, all - kRows);
    const uint64_t from = to >= rows ? to - rows : 0;
    for (auto _ : state) {
        state.PauseTiming();
        e->clear_caches();
        fill_screen(*e, from * kColumns);
        state.ResumeTiming();
        fill_screen(*e, to * kColumns);
    }
}

void bm_zoom(benchmark::State& state, Clusters* e, uint64_t cs)
{
    for (auto _ : state) {
        state.PauseTiming();
        set_size(*e, cs);
        fill_screen(*e, first_cluster(*e));
        state.ResumeTiming();
        {
            Clusters::ClustersLock hold(*e);
            e->set_desired_cluster_size(zoomed_out(e->get_actual_cluster_size()));
        }
        fill_screen(*e, first_cluster(*e));
    }
}

// The fill without the coarse map: every extent of every file clipped to
// the needed range.
void walk_all_files(const Clusters& e, std::map<int32_t, Clusters::cluster_info>& records)
{
    const uint64_t cs = e.cluster_size;
    const uint64_t first = first_cluster(e);
    const uint64_t lower = first * cs / kCell * kCell;
    const uint64_t upper = ((first + kScreen) * cs - 1) / kCell * kCell + kCell - 1;
    for (uint32_t i = 0; i < e.files.size(); ++i) {
        for (const Clusters::tuple& run : e.files[i].extents) {
            const uint64_t s = run.start, end = run.start + run.length - 1;
            if (s > upper || end < lower)
                continue;
            for (uint64_t c = std::max(s, lower) / cs; c <= std::min(end, upper) / cs; ++c)
                records[int32_t(c)].files.push_back(i);
        }
    }
}

double thread_cpu_ms()
{
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

// First fills of one screen in several worlds, taken in turn (each round
// starting with the next one) so that other load on the machine and the
// state of the heap hit all of them alike; the fastest of `rounds` for each.
// The last contender walks every file of the first world instead.
std::vector<double> compare_first_fills(const std::vector<Clusters*>& worlds, uint64_t cs, int rounds)
{
    std::vector<double> best(worlds.size() + 1, INFINITY);
    for (Clusters* e : worlds)
        set_size(*e, cs);
    const size_t contenders = worlds.size() + 1;
    for (int r = 0; r < rounds; ++r) {
        for (size_t k = 0; k < contenders; ++k) {
            const size_t w = (k + size_t(r)) % contenders;
            double start = 0;
            if (w < worlds.size()) {
                Clusters& e = *worlds[w];
                e.clear_caches();
                start = thread_cpu_ms();
                fill_screen(e, first_cluster(e));
            } else {
                std::map<int32_t, Clusters::cluster_info> records;
                start = thread_cpu_ms();
                walk_all_files(*worlds[0], records);
            }
            best[w] = std::min(best[w], thread_cpu_ms() - start);
        }
    }
    for (Clusters* e : worlds)
        e->clear_caches();
    return best;
}

// Extents with a block in the first fill's needed range, and all extents of
// the files that own them (the fill walks every extent of a candidate).
struct Visible {
    uint64_t extents = 0;
    uint64_t candidate_extents = 0;
};

Visible visible_extents(const Clusters& e, uint64_t cs)
{
    const uint64_t first = first_cluster(e);
    const uint64_t last_cell = std::min<uint64_t>(((first + kScreen) * cs - 1) / kCell,
                                                  e.coarse_map.size() - 1);
    const uint64_t lower = first * cs / kCell * kCell;
    const uint64_t upper = std::min((last_cell + 1) * kCell - 1, e.device_blocks - 1);
    Visible v;
    for (const Clusters::f_info& file : e.files) {
        uint64_t hits = 0;
        for (const Clusters::tuple& run : file.extents)
            hits += run.start <= upper && run.start + run.length - 1 >= lower;
        v.extents += hits;
        if (hits > 0)
            v.candidate_extents += file.extents.size();
    }
    return v;
}

struct CacheMemory {
    size_t records = 0;
    size_t bytes = 0;
};

CacheMemory cache_memory(Clusters& e, uint64_t cs)
{
    set_size(e, cs);
    const size_t before = heap_in_use();
    fill_screen(e, first_cluster(e));
    CacheMemory m{e.cluster_cache.size(), heap_in_use() - before};
    e.clear_caches();
    return m;
}

// Keeps the CPU time per iteration of every run by name, and prints the
// usual console table as it goes.
class Collector : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
            if (run.run_type == Run::RT_Iteration && !run.error_occurred && run.iterations > 0)
                keep_fastest(run.run_name.function_name,
                             run.cpu_accumulated_time * 1e3 / double(run.iterations));
        ConsoleReporter::ReportRuns(runs);
    }
    void keep_fastest(const std::string& name, double ms)
    {
        auto [it, fresh] = cpu_ms.emplace(name, ms);
        if (!fresh)
            it->second = std::min(it->second, ms);
    }
    double get(const std::string& name) const
    {
        auto it = cpu_ms.find(name);
        return it == cpu_ms.end() ? NAN : it->second;
    }
    std::map<std::string, double> cpu_ms;
};

std::string key(const char* op, const char* world, uint64_t cs)
{
    return std::string(op) + "/" + world + "/cs:" + std::to_string(cs);
}

void figure(const std::string& name, double value, double peer, const std::string& goal)
{
    std::printf("%s | %.4g | %.4g | %.3g | %s\n", name.c_str(), value, peer, value / peer, goal.c_str());
}

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    std::printf("building synthetic devices (1M and 2M files) ...\n");
    std::fflush(stdout);
    World base = make_world("1M-files", kDevice, 0);
    World more = make_world("2M-files", kDevice, kFiles);
    World big = make_world("16TiB", kBigDevice, 0);

    const uint64_t cap = kDevice / 100 + 1;
    const std::vector<uint64_t> sizes = {1, 16, 256, 3500, 65536, 1048576, cap};
    // Where the screen stays inside the first half of the device, the three
    // worlds show the same files: the fill must cost the same in each.
    const std::vector<uint64_t> compared = {16, 256, 3500};

    for (uint64_t cs : sizes) {
        Clusters* e = base.engine.get();
        benchmark::RegisterBenchmark(key("first_fill", base.name, cs).c_str(), bm_first_fill, e, cs);
        benchmark::RegisterBenchmark(key("redraw", base.name, cs).c_str(), bm_redraw, e, cs);
        benchmark::RegisterBenchmark(key("redraw_floor", base.name, cs).c_str(), bm_redraw_floor, e, cs);
        benchmark::RegisterBenchmark(key("scroll_row", base.name, cs).c_str(), bm_scroll, e, cs, 1);
        benchmark::RegisterBenchmark(key("scroll_page", base.name, cs).c_str(), bm_scroll, e, cs, kRows);
        benchmark::RegisterBenchmark(key("zoom_out", base.name, cs).c_str(), bm_zoom, e, cs);
    }
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    std::printf("\n%-8s %10s %9s %9s %10s %10s %10s %10s %10s %10s %9s %9s\n", "cluster", "clusters",
                "visible", "walked", "first ms", "ns/extent", "redraw ms", "row ms", "page ms",
                "zoom ms", "records", "B/record");
    Clusters& e = *base.engine;
    for (uint64_t cs : sizes) {
        set_size(e, cs);
        const uint64_t actual = e.cluster_size;
        const Visible v = visible_extents(e, actual);
        const CacheMemory m = cache_memory(e, cs);
        const double first = collector.get(key("first_fill", base.name, cs));
        std::printf("%-8llu %10llu %9llu %9llu %10.3f %10.1f %10.3f %10.3f %10.3f %10.3f %9zu %9.0f\n",
                    (unsigned long long)actual, (unsigned long long)e.cluster_count,
                    (unsigned long long)v.extents, (unsigned long long)v.candidate_extents, first,
                    first * 1e6 / double(std::max<uint64_t>(v.extents, 1)),
                    collector.get(key("redraw", base.name, cs)),
                    collector.get(key("scroll_row", base.name, cs)),
                    collector.get(key("scroll_page", base.name, cs)),
                    collector.get(key("zoom_out", base.name, cs)), m.records,
                    double(m.bytes) / double(std::max<size_t>(m.records, 1)));
    }
    std::printf("visible: extents in the first fill's block range; walked: all extents of the "
                "files that own them; nan: not run, as every row fits on the screen\n");
    std::printf("\ncoarse map (%s): %zu cells, %llu (file, cell) pairs, %llu entries allocated, "
                "%zu bytes of heap\n",
                base.name, e.coarse_map.size(), (unsigned long long)base.pairs,
                (unsigned long long)base.capacity, base.coarse_heap);

    std::printf("\nfigure | value | peer | ratio | goal\n");
    double worst_redraw = 0;
    uint64_t worst_cs = 0;
    for (uint64_t cs : sizes) {
        const double r = collector.get(key("redraw", base.name, cs));
        if (r > worst_redraw)
            worst_redraw = r, worst_cs = cs;
    }
    figure("redraw of a filled screen, worst cluster size (" + std::to_string(worst_cs) + "), ms CPU vs visiting its records",
           worst_redraw, collector.get(key("redraw_floor", base.name, worst_cs)), "value < 1 ms");
    for (uint64_t cs : compared) {
        const std::vector<double> ms =
            compare_first_fills({base.engine.get(), more.engine.get(), big.engine.get()}, cs, 9);
        const std::string at = "first fill at cluster size " + std::to_string(cs) + ", ms CPU, ";
        figure(at + "1M vs 2M files", ms[0], ms[1], "ratio >= 0.8 (0.5 if it grew with the files)");
        figure(at + "2^30 vs 2^32 blocks", ms[0], ms[2], "ratio >= 0.8 (0.25 if it grew with the device)");
        figure(at + "vs walking every extent of every file", ms[0], ms[3], "ratio < 1");
    }
    uint64_t nonempty = 0;
    for (const std::vector<uint64_t>& cell : e.coarse_map)
        nonempty += !cell.empty();
    figure("coarse map entries allocated per (file, cell) pair, bytes", 8.0 * double(base.capacity) / double(base.pairs),
           8.0, "ratio <= 1");
    // The allocator adds up to 16 bytes of header and rounding to each
    // non-empty cell's list: that is part of what a cell costs.
    const double allowed = 8.0 * double(base.pairs) +
                           double(e.coarse_map.size()) * sizeof(std::vector<uint64_t>) + 16.0 * double(nonempty);
    figure("coarse map heap, MB, vs 8 B per pair + 24 B per cell + 16 B per non-empty cell",
           double(base.coarse_heap) / 1e6, allowed / 1e6, "ratio <= 1");
    benchmark::Shutdown();
    return 0;
}
