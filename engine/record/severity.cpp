// SPDX-License-Identifier: GPL-2.0-or-later
#include "record/severity.h"

#include <algorithm>
#include <iterator>

namespace severity {

namespace {

// The disk model: 2 MiB read window, gaps up to 64 KiB read through, 20 ms
// per seek, 40 MB/s.
constexpr int kWindowBytes = 2097152;
constexpr int kGapBytes = 65536;
constexpr int kSeekMilliseconds = 20;
constexpr double kBytesPerSecond = 40000000.0;

// Seconds spent reading a window of W blocks from run i on, and how many of
// its blocks the file actually supplied.
double window_read_time(const std::vector<record::Run>& runs, size_t i, uint64_t W, int64_t G, double S,
                        double V, uint64_t* covered)
{
    double t = S;
    uint64_t rem = W;
    for (size_t k = i;;) {
        const record::Run& run = runs[k];
        if (run.length > rem) {
            t += double(rem) / V;
            rem = 0;
            break;
        }
        t += double(run.length) / V;
        rem -= run.length;
        ++k;
        if (k == runs.size())
            break;
        const record::Run& prev = runs[k - 1];
        int64_t gap = int64_t(runs[k].start - (prev.start + prev.length));
        if (gap >= 0 && gap <= G)
            t += double(gap) / V;
        else
            t += S;
        if (rem == 0)
            break;
    }
    *covered = W - rem;
    return t;
}

// Whether reading the file reads the run from the device.
bool read_from_device(const record::Run& run)
{
    return run.placed() && !(run.kind & record::past_eof);
}

} // namespace

size_t fragment_count(const std::vector<record::Run>& runs)
{
    return size_t(std::count_if(runs.begin(), runs.end(),
                                [](const record::Run& run) { return !(run.kind & record::past_eof); }));
}

double of_runs(const std::vector<record::Run>& runs, int64_t W, int G, int C, double V)
{
    // Data without a position (inline, not yet placed) costs no seek the
    // model can see, and blocks past the end of the file are not read: only
    // the runs read from the device are rated.
    if (!std::all_of(runs.begin(), runs.end(), read_from_device)) {
        std::vector<record::Run> placed;
        std::copy_if(runs.begin(), runs.end(), std::back_inserter(placed), read_from_device);
        return of_runs(placed, W, G, C, V);
    }
    // No data, or an empty window, reads as fast as one piece.
    if (runs.empty() || W == 0)
        return 1.0;
    const double S = C * 0.001;
    double result = 1.0;
    for (size_t i = 0; i < runs.size(); ++i) {
        uint64_t covered = 0;
        double t = window_read_time(runs, i, uint64_t(W), G, S, V, &covered);
        double ratio = t / (S + double(covered) / V);
        if (ratio >= result)
            result = ratio;
    }
    return result;
}

double of_runs(const std::vector<record::Run>& runs, int64_t block_size)
{
    int32_t bs32 = int32_t(block_size);
    return of_runs(runs, kWindowBytes / bs32, kGapBytes / bs32, kSeekMilliseconds, kBytesPerSecond / double(bs32));
}

} // namespace severity
