// SPDX-License-Identifier: GPL-2.0-or-later
// Holds a metadata reader's reading threads back before every group but the
// first until the consumer has seen a number of records: a reader that hands
// its records over only once it has read all its maps shows the consumer
// nothing while held, and the hold then gives up after a while and says so.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace testsupport {

class HeldReading {
public:
    explicit HeldReading(size_t wanted) : wanted_(wanted) {}

    // The reader's hook, on its reading threads.
    void before_group(uint32_t group)
    {
        if (group == 0)
            return;
        std::unique_lock<std::mutex> hold(mutex_);
        // Once given up, the rest of the reading goes on unheld.
        if (!gave_up_ && !seen_enough_.wait_for(hold, std::chrono::seconds(30), [this] { return seen_ >= wanted_; }))
            gave_up_ = true;
    }
    // The consumer's delivery.
    bool take()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        ++seen_;
        seen_enough_.notify_all();
        return true;
    }

    // Whether the reader was held until it gave up: the records had not come.
    bool gave_up()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return gave_up_;
    }
    size_t seen()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return seen_;
    }

private:
    const size_t wanted_;
    std::mutex mutex_;
    std::condition_variable seen_enough_;
    size_t seen_ = 0;
    bool gave_up_ = false;
};

} // namespace testsupport
