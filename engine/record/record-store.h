// SPDX-License-Identifier: GPL-2.0-or-later
// The records of one scan and what the scan said of itself, behind one lock.
// The scan's thread appends while the window's thread reads; records live in
// fixed-size segments that never move, so an append never copies the records
// before it and the lock is held for that one append only.
#pragma once

#include "record/record.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace placement {
enum class Layout : uint8_t;
}

namespace record {

// What the last scan said of itself; a new scan starts from the defaults.
struct ScanReport {
    bool stopped = false; // a stop request ended it
    // Entries left out because they could not be opened or their extents
    // read, and the first few of their paths.
    uint64_t unreadable = 0;
    std::vector<std::string> first_unreadable;
    // Records with data not yet placed, and records listed without runs
    // because their blocks could not be mapped; counted as they are appended.
    uint64_t unplaced = 0;
    uint64_t unmeasured = 0;
    // How the records were read when they came from the file system's
    // metadata ("from the btrfs tree", ...); empty when read file by file.
    std::string read_as;
    // How the runs' positions relate to the device (placement.h); zero is
    // as the file system reported them.
    placement::Layout addresses{};
};

class Store {
public:
    // 64Ki records a segment: about 5.5 MiB, reserved at once and touched
    // only as records arrive.
    static constexpr size_t kSegmentRecords = size_t(1) << 16;

    Store() = default;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    // Forgets every record and all the last scan said of itself.
    void begin_scan();
    void append(Record&& record);
    void append(const Record& record) { append(Record(record)); }
    // Sets what the scan says of itself at its end; the counts kept on
    // append stay.
    void end_scan(const ScanReport& report);
    size_t size() const;
    bool empty() const { return size() == 0; }
    // Copies of the records from `first` on, in order.
    std::vector<Record> records_since(size_t first) const;
    ScanReport report() const;
    // Sets one part of the report while the scan runs.
    void set_read_as(const std::string& read_as);

    // Reads or changes the records under the store's lock for as long as it
    // lives. Held, no other thread appends, so indices below size() stay
    // valid; take it after any other engine lock, never before.
    class Hold {
    public:
        explicit Hold(const Store& store);
        ~Hold();
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

        size_t size() const { return store_.size_; }
        bool empty() const { return store_.size_ == 0; }
        const Record& operator[](size_t i) const { return store_.at(i); }
        Record& operator[](size_t i) { return const_cast<Store&>(store_).at(i); }
        // Calls `visit(index, record)` for the records first .. end - 1.
        template <typename Visit>
        void visit(size_t first, size_t end, Visit visit) const
        {
            for (size_t i = first; i < end && i < store_.size_; ++i)
                visit(i, store_.at(i));
        }

    private:
        const Store& store_;
    };
    // Whether this thread holds some store's lock: debug builds check that
    // no other engine lock is taken under it.
    static bool held_by_this_thread();

    // Unlocked reads, for the thread that appends or for any thread once
    // appends have ended (a finished scan, a test); others take a Hold.
    const Record& operator[](size_t i) const { return at(i); }
    class const_iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = Record;
        using difference_type = std::ptrdiff_t;
        using pointer = const Record*;
        using reference = const Record&;
        const_iterator(const Store* store, size_t index) : store_(store), index_(index) {}
        reference operator*() const { return store_->at(index_); }
        pointer operator->() const { return &store_->at(index_); }
        const_iterator& operator++()
        {
            ++index_;
            return *this;
        }
        bool operator==(const const_iterator& other) const { return index_ == other.index_; }
        bool operator!=(const const_iterator& other) const { return index_ != other.index_; }

    private:
        const Store* store_;
        size_t index_;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

private:
    const Record& at(size_t i) const { return segments_[i / kSegmentRecords][i % kSegmentRecords]; }
    Record& at(size_t i) { return segments_[i / kSegmentRecords][i % kSegmentRecords]; }

    // Recursive, so that a call such as size() made while this thread holds
    // the store finds it held rather than waiting on itself.
    mutable std::recursive_mutex mutex_;
    // Each segment is reserved to kSegmentRecords and never grows past it,
    // so its records never move; only the table of segments reallocates.
    std::vector<std::vector<Record>> segments_;
    size_t size_ = 0;
    ScanReport report_;
};

} // namespace record
