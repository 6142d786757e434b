// SPDX-License-Identifier: GPL-2.0-or-later
// A scan that runs beside the window: a source fills the engine on a thread
// of its own while the window learns of the new records through the main
// loop, a few times a second and once more when the scan has ended.
#pragma once

#include <glibmm/dispatcher.h>
#include <sigc++/sigc++.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class Clusters;

// Where a live scan's records come from. run() is called on the scan thread
// and fills the engine as Clusters::collect_fragments does: geometry under
// clusters_mutex, records appended to its store, engine.progress kept
// current, and an early end once engine.progress asks for a stop.
class ScanSource {
public:
    virtual ~ScanSource() = default;
    // What the status bar names as scanned.
    virtual std::string root() const = 0;
    virtual void run(Clusters& engine) = 0;
    // Whether run() began a new list in the engine; one that never did
    // (an administrator scan whose authentication was cancelled) leaves
    // the engine as it was, its space map included.
    virtual bool began() const { return true; }
    // Once run() has returned: why the scan did not run or broke off, for
    // the status bar; empty when it read all there was or was stopped.
    virtual std::string message() const { return std::string(); }
    // Whether the records lie on a device of this machine, whose file
    // system's own map of it is read at the end; a saved scan's do not.
    virtual bool on_this_machine() const { return true; }
};

// The tree below a directory of this machine, read by the engine itself.
class LocalScanSource : public ScanSource {
public:
    explicit LocalScanSource(std::string root) : root_(std::move(root)) {}
    std::string root() const override { return root_; }
    void run(Clusters& engine) override;

private:
    std::string root_;
};

class LiveScan {
public:
    // How often the window takes in what arrived: every few milliseconds
    // until the first records are in, so they show at once, then at twice
    // the wait each time up to a steady pace.
    static constexpr unsigned kFirstTickMilliseconds = 2;
    static constexpr unsigned kTickMilliseconds = 250;

    explicit LiveScan(Clusters& engine);
    // Stops a running scan and waits for its thread.
    ~LiveScan();
    LiveScan(const LiveScan&) = delete;
    LiveScan& operator=(const LiveScan&) = delete;

    // Both run on the toolkit's thread: `tick` while the scan runs,
    // `finished` once after its thread has ended.
    void set_handlers(std::function<void()> tick, std::function<void()> finished);

    // Stops and waits for a scan still running (without its `finished`),
    // then starts `source` on a thread of its own.
    void start(std::unique_ptr<ScanSource> source);
    // Asks the running scan to end; it keeps what it has read.
    void request_stop();
    // Stops a running scan and waits for its thread, without `finished`.
    void stop_and_wait();
    // From start() until `finished` has run.
    bool running() const { return running_; }
    bool stop_requested() const { return stop_requested_; }
    // Seconds since start(), frozen when the thread ended.
    double elapsed_seconds() const;
    const std::string& root() const { return root_; }

private:
    void run_thread();
    void schedule_tick(unsigned milliseconds);
    void on_thread_done();

    Clusters& engine_;
    std::unique_ptr<ScanSource> source_;
    std::string root_;
    std::thread thread_;
    std::mutex done_mutex_;
    std::condition_variable done_changed_;
    bool thread_done_ = false; // under done_mutex_
    Glib::Dispatcher done_signal_;
    sigc::connection ticker_;
    std::function<void()> tick_;
    std::function<void()> finished_;
    bool running_ = false;
    bool stop_requested_ = false;
    std::chrono::steady_clock::time_point started_;
    double elapsed_at_end_ = -1;
};

// The status bar's texts of a scan. Sizes are formatted as the map formats
// them; `seconds` in the locale's decimal form. The end names the root, the
// time and whether it was stopped before `summary`, the scan's figures.
std::string scan_progress_text(uint64_t entries, uint64_t bytes, double seconds, const std::string& directory);
std::string scan_end_text(const std::string& root, double seconds, bool stopped, const std::string& summary);
