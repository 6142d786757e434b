// SPDX-License-Identifier: GPL-2.0-or-later
// The pipeline that runs a scan: the walk on a thread of its own, a pool of
// extent readers, and the ordered hand-over on the calling thread, which
// gives the consumer each record in walk order. With one thread everything
// runs on the calling thread, one entry after another.
#include "scan/scan.h"

#include "scan/scan-jobs.h"
#include "scan/tree-walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>

namespace scan {

namespace {

// Past eight readers the kernel's per-entry work stopped getting cheaper on
// the machines measured; more threads only add contention.
constexpr unsigned kMostUsefulThreads = 8;
// Batches in flight per reader: enough to keep every reader busy while the
// hand-over waits for the oldest, few enough to bound memory and
// descriptors whatever the tree.
constexpr size_t kBatchesPerReader = 2;
// Named files come thousands at a time from xargs, each read in about ten
// microseconds: in batches of 16 the readers spent more time waking each
// other than reading, worst on a busy machine; 256 was fastest measured.
constexpr size_t kOperandsPerBatch = 256;

// Hands results over in order and keeps the scan's tally.
class Delivery {
public:
    virtual ~Delivery() = default;
    // False when the consumer wants no more.
    virtual bool deliver(Result& result) = 0;
};

void print_messages(const std::vector<extents::Message>& messages)
{
    for (const extents::Message& message : messages) {
        FILE* stream = message.to_stdout ? stdout : stderr;
        fputs(message.text.c_str(), stream);
        fflush(stream);
    }
}

bool deliver_batch(Batch& batch, Delivery& delivery)
{
    for (Result& result : batch.results) {
        print_messages(result.messages);
        if (!delivery.deliver(result))
            return false;
    }
    return true;
}

// One thread: each batch is read and handed over as soon as it is made.
class InlineSink : public BatchSink {
public:
    InlineSink(const ReadSettings& settings, Delivery& delivery, const Progress* progress)
        : settings_(settings), delivery_(delivery), progress_(progress), reader_(settings.quiet_fiemap_errors, nullptr)
    {
    }
    bool submit(Batch&& batch) override
    {
        measure_batch(batch, reader_, settings_);
        if (!deliver_batch(batch, delivery_)) {
            refused_ = true;
            return false;
        }
        return !(progress_ && progress_->stop_requested());
    }
    bool refused() const { return refused_; }

private:
    ReadSettings settings_;
    Delivery& delivery_;
    const Progress* progress_;
    extents::Reader reader_;
    bool refused_ = false;
};

// Many threads: the producer submits batches, readers measure them in any
// order, and the hand-over takes them back in order. The producer waits
// while too many batches are in flight.
class PoolSink : public BatchSink {
public:
    PoolSink(unsigned readers, const ReadSettings& settings) : settings_(settings), limit_(readers * kBatchesPerReader)
    {
        for (unsigned i = 0; i < readers; ++i)
            readers_.emplace_back([this] { read_batches(); });
    }
    ~PoolSink() override
    {
        quit();
        for (std::thread& reader : readers_)
            reader.join();
    }

    bool submit(Batch&& batch) override
    {
        std::unique_lock<std::mutex> hold(mutex_);
        space_.wait(hold, [this] { return quit_ || submitted_ - delivered_ < limit_; });
        if (quit_)
            return false;
        pending_.emplace_back(submitted_++, std::move(batch));
        work_.notify_one();
        return true;
    }
    // The producer has submitted its last batch.
    void end_of_input()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        input_ended_ = true;
        done_.notify_all();
    }
    // The next batch in order; false when there are no more.
    bool next(Batch& batch)
    {
        std::unique_lock<std::mutex> hold(mutex_);
        done_.wait(hold, [this] {
            return quit_ || finished_.count(delivered_) || (input_ended_ && delivered_ == submitted_);
        });
        auto it = finished_.find(delivered_);
        if (quit_ || it == finished_.end())
            return false;
        batch = std::move(it->second);
        finished_.erase(it);
        return true;
    }
    void handed_over()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        ++delivered_;
        space_.notify_one();
    }
    void quit()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        quit_ = true;
        work_.notify_all();
        space_.notify_all();
        done_.notify_all();
    }

private:
    void read_batches()
    {
        extents::Reader reader(settings_.quiet_fiemap_errors, nullptr);
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            work_.wait(hold, [this] { return quit_ || !pending_.empty(); });
            if (quit_)
                return;
            auto [sequence, batch] = std::move(pending_.front());
            pending_.pop_front();
            hold.unlock();
            measure_batch(batch, reader, settings_);
            hold.lock();
            finished_.emplace(sequence, std::move(batch));
            if (sequence == delivered_)
                done_.notify_one();
        }
    }

    const ReadSettings settings_;
    const size_t limit_;
    std::mutex mutex_;
    std::condition_variable work_, space_, done_;
    std::deque<std::pair<uint64_t, Batch>> pending_;
    std::map<uint64_t, Batch> finished_;
    uint64_t submitted_ = 0;
    uint64_t delivered_ = 0;
    bool input_ended_ = false;
    bool quit_ = false;
    std::vector<std::thread> readers_;
};

// Runs `produce(sink)` and hands its batches over in order, on `readers`
// threads or inline. Returns false when the consumer refused more.
template <typename Produce>
bool run_pipeline(unsigned readers, const ReadSettings& settings, Delivery& delivery, const Progress* progress,
                  Produce produce)
{
    if (readers <= 1) {
        InlineSink sink(settings, delivery, progress);
        produce(sink);
        return !sink.refused();
    }
    PoolSink pool(readers, settings);
    std::exception_ptr producer_failure;
    std::thread producer([&] {
        try {
            produce(pool);
        } catch (...) {
            producer_failure = std::current_exception();
        }
        pool.end_of_input();
    });
    bool accepted = true;
    std::exception_ptr consumer_failure;
    try {
        Batch batch;
        while (!(progress && progress->stop_requested()) && pool.next(batch)) {
            if (!deliver_batch(batch, delivery)) {
                accepted = false;
                break;
            }
            batch = Batch(); // its descriptors and names go now, not at the next batch
            pool.handed_over();
        }
    } catch (...) {
        consumer_failure = std::current_exception();
    }
    pool.quit();
    producer.join();
    if (consumer_failure)
        std::rethrow_exception(consumer_failure);
    if (producer_failure)
        std::rethrow_exception(producer_failure);
    return accepted;
}

class TreeDelivery : public Delivery {
public:
    TreeDelivery(Consumer& consumer, Progress& progress, Summary& summary)
        : consumer_(consumer), progress_(progress), summary_(summary)
    {
    }
    bool deliver(Result& result) override
    {
        if (result.unreadable) {
            ++summary_.unreadable;
            if (summary_.first_unreadable.size() < kUnreadableKept)
                summary_.first_unreadable.push_back(result.record.name);
        }
        if (!result.measured)
            return true;
        ++summary_.records;
        if (kinds_of(result.record) & record::unplaced)
            ++summary_.unplaced_files;
        if (result.record.unmeasured)
            ++summary_.unmeasured_entries;
        progress_.count(uint64_t(std::max<int64_t>(result.record.size, 0)));
        return consumer_.take(std::move(result.record));
    }
private:
    Consumer& consumer_;
    Progress& progress_;
    Summary& summary_;
};

} // namespace

void Consumer::begin(uint64_t, int64_t) {}

Territory territory_of(const std::string& root)
{
    Territory territory;
    struct stat64 status;
    if (stat64(root.c_str(), &status) == 0)
        territory.device = status.st_dev;
    struct statx mount;
    if (statx(AT_FDCWD, root.c_str(), 0, STATX_MNT_ID, &mount) == 0 && (mount.stx_mask & STATX_MNT_ID)) {
        territory.mount_id = mount.stx_mnt_id;
        territory.mount_id_known = true;
    }
    return territory;
}

unsigned default_thread_count()
{
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 1)
        online = 1;
    return unsigned(std::min<long>(online, kMostUsefulThreads));
}

unsigned thread_count(std::string* error)
{
    const char* text = getenv("SHARDLENS_THREADS");
    if (text == nullptr)
        return default_thread_count();
    unsigned long value = 0;
    bool digits = *text != '\0';
    for (const char* c = text; *c && digits; ++c) {
        if (*c < '0' || *c > '9')
            digits = false;
        else if (value <= kMaxThreads)
            value = value * 10 + unsigned(*c - '0');
    }
    if (digits && value >= 1 && value <= kMaxThreads)
        return unsigned(value);
    if (error)
        *error = "SHARDLENS_THREADS must be a whole number from 1 to " + std::to_string(kMaxThreads) + ", not \"" +
                 text + "\"";
    return 0;
}

uint8_t kinds_of(const record::Record& record)
{
    uint8_t kinds = 0;
    for (const record::Run& run : record.extents)
        kinds |= run.kind;
    return kinds;
}

// A note on `count` things the scan could not show, or none when there are
// none: the count, `one` or `many` as it goes, then what became of them.
std::string counted_note(uint64_t count, const char* one, const char* many, const char* what_became)
{
    if (count == 0)
        return "";
    return std::to_string(count) + (count == 1 ? one : many) + what_became;
}

std::string unplaced_note(uint64_t files)
{
    return counted_note(files, " file has", " files have",
                        " data not yet placed on the device (written moments ago); that data is off the map and "
                        "out of the severity until the file system writes it out");
}

std::string unmeasured_note(uint64_t entries)
{
    return counted_note(entries, " directory is", " directories are",
                        " listed without runs: the file system maps their blocks neither by extent (FIEMAP) nor "
                        "block by block (FIBMAP), so where they lie and how fragmented they are is unknown");
}

bool reading_from_environment(Reading* reading, std::string* error)
{
    const char* text = getenv("SHARDLENS_SCAN");
    if (text == nullptr) {
        *reading = Reading::choose;
        return true;
    }
    if (strcmp(text, "files") == 0 || strcmp(text, "metadata") == 0) {
        *reading = text[0] == 'f' ? Reading::files : Reading::metadata;
        return true;
    }
    if (error)
        *error = std::string("SHARDLENS_SCAN must be \"files\" or \"metadata\", or unset to choose, not \"") + text +
                 "\"";
    return false;
}

record::ScanReport report_of(const Summary& summary)
{
    record::ScanReport report;
    report.stopped = summary.outcome == Outcome::stopped;
    report.unreadable = summary.unreadable;
    report.first_unreadable = summary.first_unreadable;
    report.read_as = summary.from_metadata ? summary.read_as : std::string();
    report.addresses = summary.addresses;
    return report;
}

void print_record_count(uint64_t records)
{
    printf("files.size = %llu\n", static_cast<unsigned long long>(records));
    fflush(stdout);
}

void walk_file_by_file(const std::string& root, Consumer& consumer, Progress& progress, const Options& options,
                       const placement::FileSystem& placement, Summary& summary)
{
    summary.read_as = "file by file";

    ReadSettings settings;
    settings.territory = territory_of(root);
    settings.check_territory = true;
    settings.quiet_open_errors = options.quiet_open_errors;
    settings.quiet_fiemap_errors = options.quiet_fiemap_errors;
    settings.placement = &placement;

    TreeDelivery delivery(consumer, progress, summary);
    bool root_read = true;
    bool accepted = run_pipeline(options.threads, settings, delivery, &progress, [&](BatchSink& sink) {
        TreeWalk tree(sink, progress, settings.territory);
        root_read = tree.run(root);
    });
    if (!accepted)
        summary.outcome = Outcome::refused;
    else if (progress.stop_requested())
        summary.outcome = Outcome::stopped;
    else if (!root_read)
        summary.outcome = Outcome::failed;
}

void measure(const std::vector<std::string>& paths, OperandConsumer& consumer, const Options& options)
{
    class OperandDelivery : public Delivery {
    public:
        explicit OperandDelivery(OperandConsumer& consumer) : consumer_(consumer) {}
        bool deliver(Result& result) override
        {
            consumer_.take(index_++, result.measured ? &result.record : nullptr, result.error);
            return true;
        }

    private:
        OperandConsumer& consumer_;
        size_t index_ = 0;
    } delivery(consumer);

    placement::FileSystems file_systems;
    ReadSettings settings;
    settings.quiet_open_errors = options.quiet_open_errors;
    settings.quiet_fiemap_errors = options.quiet_fiemap_errors;
    settings.placements = &file_systems;
    // A handful of operands is read faster than threads start.
    const size_t batches = (paths.size() + kOperandsPerBatch - 1) / kOperandsPerBatch;
    const unsigned readers = unsigned(std::min<size_t>(options.threads, batches));
    run_pipeline(readers, settings, delivery, nullptr, [&](BatchSink& sink) {
        Batch batch;
        for (const std::string& path : paths) {
            Job job;
            job.kind = Job::Kind::operand;
            job.path = path;
            batch.jobs.push_back(std::move(job));
            if (batch.jobs.size() == kOperandsPerBatch) {
                if (!sink.submit(std::move(batch)))
                    return;
                batch = Batch();
            }
        }
        if (!batch.jobs.empty())
            sink.submit(std::move(batch));
    });
}

} // namespace scan
