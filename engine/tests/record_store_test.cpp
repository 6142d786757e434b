// SPDX-License-Identifier: GPL-2.0-or-later
// The record store on its own: appends from one thread while another reads,
// records that stay where they were put, and a report that each scan
// begins afresh.
#include "record/record-store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using record::Record;
using record::Store;

// Several segments' worth, so appends cross segment boundaries while read.
constexpr size_t kRecords = 3 * Store::kSegmentRecords + 123;

Record numbered(size_t i)
{
    Record r{};
    r.name = std::to_string(i);
    // Every seventh has data not yet placed, every eleventh no runs at all.
    if (i % 11 == 0)
        r.unmeasured = true;
    else
        r.extents = {{uint64_t(i), 1, uint8_t(i % 7 == 0 ? record::unplaced : 0)}};
    r.severity = 1.0;
    return r;
}

uint64_t unplaced_among(size_t n)
{
    uint64_t count = 0;
    for (size_t i = 0; i < n; ++i)
        count += i % 11 != 0 && i % 7 == 0;
    return count;
}

} // namespace

// One thread appends while another follows with records_since, the report
// and held reads: every record arrives once, in order, whole, and the
// report's counts always match the records beside them.
TEST(RecordStore, ReadWhileAnotherThreadAppends)
{
    Store store;
    store.begin_scan();
    std::atomic<bool> done{false};
    std::thread appender([&] {
        for (size_t i = 0; i < kRecords; ++i)
            store.append(numbered(i));
        done = true;
    });

    size_t seen = 0;
    const Record* first = nullptr;
    bool in_order = true;
    while (seen < kRecords) {
        const bool finished = done;
        for (const Record& r : store.records_since(seen)) {
            in_order = in_order && r.name == std::to_string(seen);
            ++seen;
        }
        {
            // Under the one lock the report counts exactly the records held.
            const Store::Hold records(store);
            EXPECT_EQ(store.report().unmeasured, (records.size() + 10) / 11);
            if (records.size() > 0) {
                if (first == nullptr)
                    first = &records[0];
                EXPECT_EQ(&records[0], first) << "a record moved while appends went on";
                EXPECT_EQ(records[records.size() - 1].name, std::to_string(records.size() - 1));
            }
        }
        if (finished && seen == store.size())
            break;
    }
    appender.join();
    EXPECT_TRUE(in_order);
    EXPECT_EQ(seen, kRecords);
    EXPECT_EQ(store.size(), kRecords);
    const record::ScanReport report = store.report();
    EXPECT_EQ(report.unplaced, unplaced_among(kRecords));
    EXPECT_EQ(report.unmeasured, (kRecords + 10) / 11);
}

// Appends never copy what came before: a record's address holds across
// later segments, and a nested hold on the same thread does not wait.
TEST(RecordStore, RecordsStayWhereTheyWereAppended)
{
    Store store;
    std::vector<const Record*> where;
    for (size_t i = 0; i < kRecords; ++i) {
        store.append(numbered(i));
        if (i % Store::kSegmentRecords == 0 || i % Store::kSegmentRecords == Store::kSegmentRecords - 1)
            where.push_back(&store[i]);
    }
    const Store::Hold records(store);
    ASSERT_EQ(records.size(), kRecords);
    EXPECT_EQ(store.size(), kRecords); // the lock is this thread's already
    size_t k = 0;
    for (size_t i = 0; i < kRecords; ++i) {
        if (i % Store::kSegmentRecords == 0 || i % Store::kSegmentRecords == Store::kSegmentRecords - 1) {
            EXPECT_EQ(&records[i], where[k++]) << "record " << i;
        }
    }
    EXPECT_EQ(store.records_since(kRecords - 2).size(), 2u);
    EXPECT_TRUE(store.records_since(kRecords + 5).empty());
}

// Each scan begins with no records and a report of its own: the end sets
// what the scan says, the counts come from the appends alone.
TEST(RecordStore, EachScanBeginsItsOwnReport)
{
    Store store;
    store.append(numbered(7));
    store.append(numbered(11));
    record::ScanReport said;
    said.stopped = true;
    said.unreadable = 3;
    said.first_unreadable = {"/x"};
    said.read_as = "from the btrfs tree";
    said.unplaced = 40;
    store.end_scan(said);
    record::ScanReport report = store.report();
    EXPECT_TRUE(report.stopped);
    EXPECT_EQ(report.unreadable, 3u);
    EXPECT_EQ(report.first_unreadable, std::vector<std::string>{"/x"});
    EXPECT_EQ(report.read_as, "from the btrfs tree");
    EXPECT_EQ(report.unplaced, 1u);
    EXPECT_EQ(report.unmeasured, 1u);

    store.begin_scan();
    EXPECT_TRUE(store.empty());
    store.append(numbered(1));
    store.end_scan(record::ScanReport());
    report = store.report();
    EXPECT_FALSE(report.stopped);
    EXPECT_EQ(report.unreadable, 0u);
    EXPECT_TRUE(report.first_unreadable.empty());
    EXPECT_TRUE(report.read_as.empty());
    EXPECT_EQ(report.unplaced + report.unmeasured, 0u);
    EXPECT_EQ(store.size(), 1u);
}
