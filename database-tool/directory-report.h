// SPDX-License-Identifier: GPL-2.0-or-later
// Where the fragmented data lies: each scanned directory with the totals of
// the entries below it, computed from the last scan's tables, the
// directories holding the most fragmented bytes first.
#pragma once

#include "text/terminal-text.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <sqlite3.h>

// What lies below one directory: every entry under it at any depth (not the
// directory itself), the bytes of the regular files among them, and those of
// them rated fragmented with their bytes.
struct DirectoryTotals {
    std::string name;
    int64_t entries = 0;
    int64_t bytes = 0;
    int64_t fragmented_files = 0;
    int64_t fragmented_bytes = 0;
};

// The first `limit` directories (all when negative) of a database whose
// scan facts are current, by fragmented bytes, then fragmented files, then
// bytes, then name. False when a statement failed: the connection's message
// says why.
bool directory_totals(sqlite3* db, int limit, std::vector<DirectoryTotals>* rows);

// One line per directory: entries, bytes, fragmented files, fragmented
// bytes and the name, shown as `shown` makes it safe for `out`.
void print_directory_totals(const std::vector<DirectoryTotals>& rows, const TerminalText& shown, FILE* out);

// The bounds of the names below directory `name` as the walk writes them
// (the directory's path with one trailing slash dropped, a slash, the
// entry's name): every such name, and only those, sorts bytewise above
// `*lower` and below `*upper`. No LIKE pattern, so no name's % or _ can
// widen the match.
void subtree_bounds(const std::string& name, std::string* lower, std::string* upper);
