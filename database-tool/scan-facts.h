// SPDX-License-Identifier: GPL-2.0-or-later
// What a scan keeps beside the `items` table, for listings of regular files
// only and for exports: per entry its size and whether it is a directory
// (table item_details, keyed by items.id), per scan its root and time (table
// scan, one row). `items` itself and every statement on it stay as they
// were, so a database written before these tables existed lists as before.
#pragma once

#include <ctime>

#include <sqlite3.h>

// The writing side, for the scan's transaction: create_tables() with the
// items table, finish() as the last statement before COMMIT. The rows of
// item_details go in beside those of items (scan-rows.h).
class ScanFactsWriter {
public:
    explicit ScanFactsWriter(sqlite3* db) : db_(db) {}
    ScanFactsWriter(const ScanFactsWriter&) = delete;
    ScanFactsWriter& operator=(const ScanFactsWriter&) = delete;

    // Replaces both tables by empty ones.
    bool create_tables();
    // The scan's root as typed and the time its walk began. Records the
    // schema as it then stands, so a later program that rewrites `items`
    // without knowing of these tables leaves them visibly stale.
    bool finish(const char* root, std::time_t started);

private:
    sqlite3* db_; // not owned
};

// What a database holds beside its items.
enum class ScanFacts {
    kNoScan,  // no items table: nothing was ever scanned into it
    kMissing, // items without the facts of this scan (older program, or stale)
    kCurrent, // item_details and scan belong to the items table
};
// What `db` holds, in `*facts`; false when SQLite failed (its message is
// the connection's).
bool scan_facts(sqlite3* db, ScanFacts* facts);
