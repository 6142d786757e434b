// SPDX-License-Identifier: GPL-2.0-or-later
// The rows a scan writes for each record the walk hands over: one in items
// and one in item_details under the same id. The ids are counted from 1 in
// the order the records arrive, as SQLite numbers the rows of the new
// table itself, so the rows are what one insert per row made. Records wait
// in batches and each batch goes in with one multi-row statement per
// table: most of an insert's cost is the statement's round, not the row.
// The batches are written on a thread of their own, so the walk's hand-over
// only queues them and goes back for the next records.
#pragma once

#include "scan/scan.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

class ScanRowWriter : public scan::Consumer {
public:
    // Inside the scan's transaction, once both tables exist. The connection
    // belongs to the writer until finish() returns.
    explicit ScanRowWriter(sqlite3* db);
    ~ScanRowWriter() override;
    ScanRowWriter(const ScanRowWriter&) = delete;
    ScanRowWriter& operator=(const ScanRowWriter&) = delete;

    bool prepared() const { return full_batch_.items && full_batch_.details; }
    // False from the first failed statement on: that ends the scan.
    bool take(record::Record&& record) override;
    // Writes the records still waiting and gives the connection back; false
    // when any row failed.
    bool finish();

    static constexpr size_t kBatchRows = 64;
    static constexpr size_t kQueuedBatches = 64; // bounds the memory a slow disk can hold up

private:
    struct Row {
        std::string name; // bytes as the walk produced them, not necessarily UTF-8
        int fragments;
        double severity;
        int64_t size;
        bool is_dir;
    };
    using Batch = std::vector<Row>;
    struct Statements {
        sqlite3_stmt* items = nullptr;
        sqlite3_stmt* details = nullptr;
    };

    bool prepare(size_t rows, Statements* statements);
    bool write(const Batch& batch, const Statements& statements);
    bool write(const Batch& batch);
    void queue(Batch&& batch);
    void write_queued();

    sqlite3* db_; // not owned
    Statements full_batch_;
    Batch filling_; // the walk's side
    sqlite3_int64 next_id_ = 1; // the writer's side

    std::mutex mutex_;
    std::condition_variable queued_or_ended_, room_;
    std::deque<Batch> queued_;
    bool ended_ = false;
    std::atomic<bool> failed_{false};
    std::thread writer_;
};
