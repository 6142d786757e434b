// SPDX-License-Identifier: GPL-2.0-or-later
// Numbered pieces of work shared out to a few threads as they come free:
// what the metadata readers do with their slices, files and extents.
#pragma once

#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace scan {

// Runs `work(state, i)` for every i below `count` on up to `threads`
// threads (the calling one among them), each thread with its own `state`
// from `make_state()`: what a thread reuses from one piece to the next.
template <typename MakeState, typename Work>
void in_parallel(size_t count, unsigned threads, MakeState make_state, Work work)
{
    std::atomic<size_t> next{0};
    auto worker = [&] {
        auto state = make_state();
        for (size_t i; (i = next.fetch_add(1)) < count;)
            work(state, i);
    };
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < threads && t < count; ++t)
        pool.emplace_back(worker);
    worker();
    for (std::thread& t : pool)
        t.join();
}

// The same for work that keeps nothing between pieces.
template <typename Work>
void in_parallel(size_t count, unsigned threads, Work work)
{
    in_parallel(count, threads, [] { return 0; }, [&work](int, size_t i) { work(i); });
}

} // namespace scan
