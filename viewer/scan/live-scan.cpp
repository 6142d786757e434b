// SPDX-License-Identifier: GPL-2.0-or-later
#include "scan/live-scan.h"

#include "view/clusters.h"
#include "i18n.h"
#include "util.h"

#include <glibmm/main.h>
#include <glibmm/ustring.h>

#include <algorithm>
#include <iomanip>
#include <sstream>

namespace {

// A stop asked for before the walk has begun is cleared when it begins, so
// the request is repeated until the thread has ended.
constexpr std::chrono::milliseconds kStopRepeat(10);

std::string seconds_text(double seconds)
{
    std::ostringstream out;
    out << std::fixed << std::setprecision(1) << seconds;
    return out.str();
}

} // namespace

void LocalScanSource::run(Clusters& engine)
{
    engine.collect_fragments(root_);
}

LiveScan::LiveScan(Clusters& engine) : engine_(engine)
{
    done_signal_.connect(sigc::mem_fun(*this, &LiveScan::on_thread_done));
}

LiveScan::~LiveScan()
{
    stop_and_wait();
}

void LiveScan::set_handlers(std::function<void()> tick, std::function<void()> finished)
{
    tick_ = std::move(tick);
    finished_ = std::move(finished);
}

void LiveScan::start(std::unique_ptr<ScanSource> source)
{
    stop_and_wait();
    source_ = std::move(source);
    root_ = source_->root();
    running_ = true;
    stop_requested_ = false;
    elapsed_at_end_ = -1;
    started_ = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> hold(done_mutex_);
        thread_done_ = false;
    }
    thread_ = std::thread(&LiveScan::run_thread, this);
    schedule_tick(kFirstTickMilliseconds);
}

void LiveScan::schedule_tick(unsigned milliseconds)
{
    ticker_ = Glib::signal_timeout().connect(
        [this, milliseconds]() {
            if (stop_requested_)
                engine_.progress.request_stop();
            if (tick_)
                tick_();
            // Quick until the first records are in (or a walk slow to find
            // any has had a tenth of a second), then slowing down.
            if (milliseconds < kTickMilliseconds && (engine_.progress.entries() > 0 || elapsed_seconds() > 0.1)) {
                schedule_tick(std::min(2 * milliseconds, kTickMilliseconds));
                return false;
            }
            return true;
        },
        milliseconds);
}

void LiveScan::request_stop()
{
    if (!running_)
        return;
    stop_requested_ = true;
    engine_.progress.request_stop();
}

double LiveScan::elapsed_seconds() const
{
    if (elapsed_at_end_ >= 0)
        return elapsed_at_end_;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
}

void LiveScan::run_thread()
{
    source_->run(engine_);
    // The file system's own map of the device, whatever the records came
    // from: it may lengthen the device, so it comes before the map is built
    // at the end.
    if (!engine_.scan_stopped() && source_->began() && source_->on_this_machine())
        engine_.read_space_map(source_->root());
    {
        std::lock_guard<std::mutex> hold(done_mutex_);
        thread_done_ = true;
    }
    done_changed_.notify_all();
    done_signal_.emit();
}

void LiveScan::on_thread_done()
{
    // A dispatch may still be queued from a scan that start() or the
    // destructor has already waited for.
    if (!running_ || !thread_.joinable())
        return;
    {
        std::lock_guard<std::mutex> hold(done_mutex_);
        if (!thread_done_)
            return;
    }
    thread_.join();
    ticker_.disconnect();
    elapsed_at_end_ = elapsed_seconds();
    running_ = false;
    if (finished_)
        finished_();
}

void LiveScan::stop_and_wait()
{
    if (!thread_.joinable())
        return;
    stop_requested_ = true;
    std::unique_lock<std::mutex> hold(done_mutex_);
    while (!thread_done_) {
        engine_.progress.request_stop();
        done_changed_.wait_for(hold, kStopRepeat);
    }
    hold.unlock();
    thread_.join();
    ticker_.disconnect();
    elapsed_at_end_ = elapsed_seconds();
    running_ = false;
}

std::string scan_progress_text(uint64_t entries, uint64_t bytes, double seconds, const std::string& directory)
{
    const uint64_t rate = seconds > 0 ? uint64_t(double(entries) / seconds) : 0;
    return Glib::ustring::compose(_("Scanning: %1 entries, %2 read, %3 entries/s, %4 s; reading %5"),
                                  std::to_string(entries), util::format_filesize(bytes), std::to_string(rate),
                                  seconds_text(seconds), util::display_name(directory));
}

std::string scan_end_text(const std::string& root, double seconds, bool stopped, const std::string& summary)
{
    const char* form = stopped ? _("Stopped scan of %1 after %2 s. %3") : _("Scanned %1 in %2 s. %3");
    return Glib::ustring::compose(form, util::display_name(root), seconds_text(seconds), summary);
}
