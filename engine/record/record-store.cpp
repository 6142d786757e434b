// SPDX-License-Identifier: GPL-2.0-or-later
#include "record/record-store.h"

namespace record {

namespace {

// Store holds of this thread, for the lock-order check.
thread_local int holds = 0;

// Looks at the unplaced bit alone, so inline data, which has no position either, does not count as
// waiting to be placed.
bool unplaced_data(const Record& record)
{
    for (const Run& run : record.extents)
        if (run.kind & unplaced)
            return true;
    return false;
}

} // namespace

void Store::begin_scan()
{
    std::vector<std::vector<Record>> old;
    {
        std::lock_guard<std::recursive_mutex> hold(mutex_);
        old.swap(segments_);
        size_ = 0;
        report_ = ScanReport();
    }
    // The old records are freed outside the lock: at millions of records
    // that takes a while, and the window need not wait for it.
}

void Store::append(Record&& record)
{
    // Both facts are taken before the move below empties the record, and the walk over its runs
    // stays outside the lock.
    const bool not_placed = unplaced_data(record);
    const bool unmeasured = record.unmeasured;
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    // A multiple of the segment size means no segment has room: record 65536 opens segment 1 and
    // becomes its entry 0, where at() looks for it.
    if (size_ % kSegmentRecords == 0) {
        segments_.emplace_back();
        segments_.back().reserve(kSegmentRecords);
    }
    segments_.back().push_back(std::move(record));
    ++size_;
    // The bool adds 0 or 1, so a record with several unplaced runs counts once.
    report_.unplaced += not_placed;
    report_.unmeasured += unmeasured;
}

void Store::end_scan(const ScanReport& report)
{
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    const uint64_t unplaced = report_.unplaced, unmeasured = report_.unmeasured;
    report_ = report;
    report_.unplaced = unplaced;
    report_.unmeasured = unmeasured;
}

size_t Store::size() const
{
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return size_;
}

std::vector<Record> Store::records_since(size_t first) const
{
    Hold hold(*this);
    std::vector<Record> copies;
    // Guarded because size_ - first would wrap for a `first` past the end; the result is then
    // empty.
    if (first < size_)
        copies.reserve(size_ - first);
    hold.visit(first, size_, [&copies](size_t, const Record& record) { copies.push_back(record); });
    return copies;
}

ScanReport Store::report() const
{
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    return report_;
}

void Store::set_read_as(const std::string& read_as)
{
    std::lock_guard<std::recursive_mutex> hold(mutex_);
    report_.read_as = read_as;
}

Store::Hold::Hold(const Store& store) : store_(store)
{
    store_.mutex_.lock();
    // Raised only once the lock is held. Nested holds add up, so the thread counts as holding
    // until the outermost one ends.
    ++holds;
}

Store::Hold::~Hold()
{
    --holds;
    store_.mutex_.unlock();
}

bool Store::held_by_this_thread() { return holds > 0; }

} // namespace record
