// SPDX-License-Identifier: GPL-2.0-or-later
#include "sources/record-handover.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace metadata_records {

namespace {

// Records per batch: one lock and one wake-up per batch, not per record; a
// batch small enough that the first records reach the consumer at once.
constexpr size_t kRecordsPerBatch = 256;
// Bytes of names and runs per batch at most (beyond its last record): the
// records of a deep tree carry paths of hundreds of kilobytes, and batches
// counted only in records would hold the square of its depth.
constexpr size_t kBytesPerBatch = size_t(1) << 20;
// Batches waiting at most: the producer pauses when the consumer lags, so
// what waits stays bounded whatever the tree.
constexpr size_t kBatchesWaiting = 16;

using Batch = std::vector<record::Record>;

class Handover {
public:
    // Producer side: false once the consumer wants no more.
    bool put(record::Record&& record)
    {
        filling_bytes_ += record.name.size() + record.extents.size() * sizeof(record::Run);
        filling_.push_back(std::move(record));
        if (filling_.size() < kRecordsPerBatch && filling_bytes_ < kBytesPerBatch)
            return !refused_.load(std::memory_order_relaxed);
        return flush();
    }
    bool flush()
    {
        std::unique_lock<std::mutex> hold(mutex_);
        space_.wait(hold, [this] { return refused_ || waiting_.size() < kBatchesWaiting; });
        if (refused_)
            return false;
        if (!filling_.empty())
            waiting_.push_back(std::move(filling_));
        filling_ = Batch();
        filling_.reserve(kRecordsPerBatch);
        filling_bytes_ = 0;
        ready_.notify_one();
        return true;
    }
    void finish()
    {
        flush();
        std::lock_guard<std::mutex> hold(mutex_);
        finished_ = true;
        ready_.notify_one();
    }

    // Consumer side: the next batch; false when the producer has finished
    // and every batch was taken.
    bool take(Batch& batch)
    {
        std::unique_lock<std::mutex> hold(mutex_);
        ready_.wait(hold, [this] { return finished_ || !waiting_.empty(); });
        if (waiting_.empty())
            return false;
        batch = std::move(waiting_.front());
        waiting_.pop_front();
        space_.notify_one();
        return true;
    }
    void refuse()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        refused_ = true;
        waiting_.clear();
        space_.notify_one();
    }

private:
    Batch filling_; // the producer's own
    size_t filling_bytes_ = 0;
    std::mutex mutex_;
    std::condition_variable ready_, space_;
    std::deque<Batch> waiting_;
    bool finished_ = false;
    std::atomic<bool> refused_{false}; // read by the producer between batches without the lock
};

} // namespace

Outcome handed_over(const std::function<Outcome(const Deliver&)>& produce, const Deliver& deliver)
{
    Handover handover;
    Outcome outcome = Outcome::done;
    std::exception_ptr failure;
    std::thread producer([&] {
        try {
            outcome = produce([&](record::Record&& record) { return handover.put(std::move(record)); });
        } catch (...) {
            failure = std::current_exception();
        }
        handover.finish();
    });
    // Also when the consumer throws: the producer is stopped and joined.
    struct Join {
        Handover& handover;
        std::thread& producer;
        ~Join()
        {
            handover.refuse();
            Batch rest;
            while (handover.take(rest)) {
            }
            producer.join();
        }
    };
    bool refused = false;
    {
        Join join{handover, producer};
        Batch batch;
        while (!refused && handover.take(batch))
            for (record::Record& record : batch)
                if (!deliver(std::move(record))) {
                    refused = true;
                    break;
                }
    }
    if (failure)
        std::rethrow_exception(failure);
    // A refusal of the last record ends the scan even though the producer
    // had already made everything.
    return refused ? Outcome::ended : outcome;
}

} // namespace metadata_records
