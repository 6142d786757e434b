// SPDX-License-Identifier: GPL-2.0-or-later
// The rows a scan writes for each record the walk hands over: one in items
// and one in item_details under the same id. The ids are counted from 1 in
// the order the records arrive, as SQLite numbers the rows of the new
// table itself, so the rows are what one insert per row made. Records wait
// in batches and each batch goes in with one multi-row statement per
// table: most of an insert's cost is the statement's round, not the row.
#pragma once

#include "scan/scan.h"

#include <cstdint>
#include <string>
#include <vector>

#include <sqlite3.h>

class ScanRowWriter : public scan::Consumer {
public:
    // Inside the scan's transaction, once both tables exist.
    explicit ScanRowWriter(sqlite3* db);
    ~ScanRowWriter() override;
    ScanRowWriter(const ScanRowWriter&) = delete;
    ScanRowWriter& operator=(const ScanRowWriter&) = delete;

    bool prepared() const { return full_batch_.items && full_batch_.details; }
    // False from the first failed statement on: that ends the scan.
    bool take(record::Record&& record) override;
    // Writes the records still waiting; false when any row failed.
    bool finish();

    static constexpr size_t kBatchRows = 64;

private:
    struct Row {
        std::string name; // bytes as the walk produced them, not necessarily UTF-8
        int fragments;
        double severity;
        int64_t size;
        bool is_dir;
    };
    struct Statements {
        sqlite3_stmt* items = nullptr;
        sqlite3_stmt* details = nullptr;
    };

    bool prepare(size_t rows, Statements* statements);
    bool write_waiting(const Statements& statements);

    sqlite3* db_; // not owned
    Statements full_batch_;
    std::vector<Row> waiting_;
    sqlite3_int64 next_id_ = 1;
    bool failed_ = false;
};
