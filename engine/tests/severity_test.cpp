// SPDX-License-Identifier: GPL-2.0-or-later
// The severity metric on hand-made run lists: the disk model's worked values
// and the boundaries where a gap, a window end or an empty window changes
// the outcome.
#include "view/clusters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The model's parameters for 4 KiB blocks: 2 MiB window, 64 KiB gaps read
// through, 20 ms per seek, 40 MB/s.
constexpr int64_t kWindow = 512;
constexpr int kGap = 16;
constexpr int kSeekMs = 20;
constexpr double kSpeed = 9765.625;

using Runs = std::vector<Clusters::tuple>;

// `count` one-block runs, each `gap` blocks after the previous one's end.
Runs evenly_spaced(unsigned count, uint64_t gap)
{
    Runs runs;
    for (unsigned i = 0; i < count; ++i) runs.push_back({1000 + i * (gap + 1), 1});
    return runs;
}

struct SeverityCase {
    const char* what;
    Runs runs;
    double expected; // to the six significant digits given
    int64_t window = kWindow;
};

const SeverityCase kCases[] = {
    {"no runs", {}, 1.0},
    {"one run", {{1000, 100}}, 1.0},
    {"one run longer than the window", {{1000, 100000}}, 1.0},
    {"one seek inside the window", {{1000, 256}, {3000, 256}}, 1.27613},
    {"gap of 10 read through", {{1000, 256}, {1266, 256}}, 1.01414},
    {"gap of exactly G read through", {{1000, 256}, {1272, 256}}, 1.02262},
    {"gap of G + 1 sought over", {{1000, 256}, {1273, 256}}, 1.27613},
    {"touching runs cost nothing", {{1000, 256}, {1256, 256}}, 1.0},
    {"negative gap of one block sought over", {{1000, 256}, {1255, 256}}, 1.27613},
    {"next run far before sought over", {{1000, 256}, {500, 256}}, 1.27613},
    {"window ends exactly at a run's end: seek still charged", {{1000, 512}, {5000, 100}}, 1.27613},
    {"run one block longer than the window: no seek", {{1000, 513}, {5000, 100}}, 1.0},
    {"file shorter than the window compares like with like", {{1000, 100}, {3000, 100}}, 1.49407},
    {"worst start is not the first run", {{1000, 600}, {3000, 10}, {5000, 10}, {7000, 10}}, 2.73370},
    {"600 runs, gaps of 9", evenly_spaced(600, 9), 7.51480},
    {"600 runs, gaps of 99", evenly_spaced(600, 99), 142.380},
    {"empty window", {{1000, 256}, {3000, 256}}, 1.0, 0},
    {"empty window, many seeks", evenly_spaced(600, 99), 1.0, 0},
};

} // namespace

// Each case against the model's value; the record is read, never changed.
TEST(GetFileSeverity, WorkedValuesAndBoundaries)
{
    Clusters engine;
    for (const SeverityCase& c : kCases) {
        SCOPED_TRACE(c.what);
        Clusters::f_info record;
        record.extents = c.runs;
        double severity = engine.get_file_severity(&record, c.window, kGap, kSeekMs, kSpeed);
        EXPECT_NEAR(severity, c.expected, c.expected * 5e-6);
        EXPECT_GE(severity, 1.0);
        EXPECT_EQ(record.extents.size(), c.runs.size());
    }
}

// The constants scale with the block size: the same layout in 512-byte
// blocks (window 4096, gap 128) rates as the same physical picture would.
TEST(GetFileSeverity, OtherBlockSize)
{
    Clusters engine;
    Clusters::f_info record;
    record.extents = {{8000, 2048}, {24000, 2048}}; // 1 MiB, a far seek, 1 MiB
    double severity = engine.get_file_severity(&record, 4096, 128, kSeekMs, 40000000.0 / 512);
    EXPECT_NEAR(severity, 1.27613, 1.27613 * 5e-6);
}
