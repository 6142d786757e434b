// SPDX-License-Identifier: GPL-2.0-or-later
// How far a running scan is, and the request to end it early: counters any
// thread may read while the scan runs on another.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace scan {

class Progress {
public:
    // Records handed over so far and the bytes of data they hold.
    uint64_t entries() const { return entries_.load(std::memory_order_relaxed); }
    uint64_t bytes() const { return bytes_.load(std::memory_order_relaxed); }
    // The directory the walk is reading now.
    std::string directory() const
    {
        std::lock_guard<std::mutex> guard(directory_mutex_);
        return directory_;
    }
    bool running() const { return running_.load(std::memory_order_acquire); }

    // Asks the scan to end soon; it keeps the records handed over so far.
    void request_stop() { stop_.store(true, std::memory_order_release); }
    bool stop_requested() const { return stop_.load(std::memory_order_acquire); }

    // The scan's side.
    void start()
    {
        entries_.store(0, std::memory_order_relaxed);
        bytes_.store(0, std::memory_order_relaxed);
        stop_.store(false, std::memory_order_release);
        enter_directory(std::string());
        running_.store(true, std::memory_order_release);
    }
    void finish() { running_.store(false, std::memory_order_release); }
    void count(uint64_t record_bytes)
    {
        entries_.fetch_add(1, std::memory_order_relaxed);
        bytes_.fetch_add(record_bytes, std::memory_order_relaxed);
    }
    void enter_directory(const std::string& path)
    {
        std::lock_guard<std::mutex> guard(directory_mutex_);
        directory_ = path;
    }

private:
    std::atomic<uint64_t> entries_{0};
    std::atomic<uint64_t> bytes_{0};
    std::atomic<bool> stop_{false};
    std::atomic<bool> running_{false};
    mutable std::mutex directory_mutex_;
    std::string directory_;
};

} // namespace scan
