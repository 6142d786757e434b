// SPDX-License-Identifier: GPL-2.0-or-later
// The history of scans: one summary row per scan in the table scan_history,
// which every later scan carries into the database it writes, newest rows
// kept up to a bound. The scan's other tables and their statements do not
// change; a database without the table simply has no history yet.
#pragma once

#include "record/record.h"

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

// The figures of one scan that the records give, added up as they come.
struct ScanTally {
    uint64_t entries = 0;
    uint64_t files = 0; // every record that is not a directory
    uint64_t directories = 0;
    uint64_t fragmented_files = 0;
    uint64_t file_bytes = 0;       // sizes of the files
    uint64_t fragmented_bytes = 0; // sizes of the fragmented files
    uint64_t file_extents = 0;     // runs of all files together

    void add(const record::Record& record);
};

// How fragmented the free space was, where the file system keeps a map of it.
struct FreeSpaceFigures {
    uint64_t free_bytes = 0;
    uint64_t free_extents = 0;
    uint64_t largest_extent = 0; // bytes
    uint64_t in_extents_of_1mib = 0;  // free bytes in extents of at least 1 MiB
    uint64_t in_extents_of_16mib = 0;
    uint64_t in_extents_of_128mib = 0;
};

struct HistoryRow {
    int64_t time = 0;     // when the walk began, seconds since the epoch
    int64_t duration = 0; // seconds the scan took
    std::string root;     // the scanned directory, resolved (bytes)
    std::string mountpoint;
    std::string fstype;
    ScanTally tally;
    uint64_t unreadable = 0;
    std::optional<FreeSpaceFigures> free_space;

    // Percent of the files that are fragmented; 0 without files.
    double fragmented_share() const;
};

// Rows kept when SHARDLENS_HISTORY does not say.
constexpr uint64_t kDefaultHistoryRows = 1000;
constexpr uint64_t kMaxHistoryRows = 1000000000;

// SHARDLENS_HISTORY, the rows a scan keeps, as a number from 0 (no history)
// to kMaxHistoryRows; unset gives the default. Anything else gives false
// and the reason in `*error`.
bool history_rows_from_environment(uint64_t* rows, std::string* error);

// `path` resolved (links followed), or as given when it cannot be.
std::string resolved_root(const std::string& path);

// The summary of a scan of `root` about to be stored: where it lies and,
// when `root` is a mount point and this process may read the file
// system's map of its space, how fragmented its free space is.
HistoryRow describe_scan(const std::string& root, const ScanTally& tally, uint64_t unreadable,
                         std::time_t started);

// For the writing side, in the scan's transaction on the new database `db`:
// carry_history() before anything else, with the database it replaces
// (`old`, null when there is none), and append_history() before COMMIT.
// Both return false with SQLite's message in `*error`.
//
// Makes the table afresh in `db` holding the newest rows of `old`'s, as
// many as leave room for one more within `keep`.
bool carry_history(sqlite3* old, sqlite3* db, uint64_t keep, std::string* error);
// Adds `row`, then drops the oldest rows beyond `keep`.
bool append_history(sqlite3* db, const HistoryRow& row, uint64_t keep, std::string* error);

// The rows of `db` oldest first, only those of `root` when it is given; an
// old database without the table has none. False when SQLite failed (its
// message is the connection's).
bool read_history(sqlite3* db, const std::optional<std::string>& root, std::vector<HistoryRow>* rows);
// The newest row of each root, by root.
std::vector<HistoryRow> latest_per_root(const std::vector<HistoryRow>& rows);

// The listing's header and one line per row for people (root escaped
// through `shown`), and one JSON object per line for scripts.
std::string history_header();
std::string history_line(const HistoryRow& row, const std::string& shown_root);
std::string history_json(const HistoryRow& row);
