// SPDX-License-Identifier: GPL-2.0-or-later
// Every row of a scan written for scripts, as CSV or as JSON lines.
//
// Names are bytes and need not be UTF-8. CSV (RFC 4180, one header line)
// carries them unchanged, in double quotes when they hold a comma, a quote
// or a line break; read it as UTF-8 with invalid bytes kept (Python:
// encoding="utf-8", errors="surrogateescape", newline=""). JSON strings are
// Unicode, so in JSON each byte that is not part of valid UTF-8 is written
// as the lone surrogate \udc80 to \udcff (the "surrogateescape" convention:
// Python's json module reads it, and .encode("utf-8", "surrogateescape")
// gives back the exact bytes); control characters, DEL and C1 controls are
// \u escapes, so a JSON line is also safe to show on a terminal.
#pragma once

#include "text/terminal-text.h"

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <sqlite3.h>

enum class ExportFormat { kCsv, kJson };

// One row of the export; a fact the database does not hold is empty.
struct ExportRow {
    int64_t id;
    std::string_view name;
    std::optional<int64_t> fragments;
    std::optional<double> severity;
    std::optional<int64_t> size;
    std::optional<bool> is_dir;
};

// A CSV field holding `bytes`, quoted only when it must be.
std::string csv_field(std::string_view bytes);
// A JSON string (quotes included) for the bytes of `name`, as described above.
std::string json_string(std::string_view name);
// The line for `row`, newline included; a CSV name goes through `shown`
// first, so a terminal gets it escaped.
std::string export_line(ExportFormat format, const ExportRow& row, const TerminalText& shown);
// The CSV header line; nothing for JSON lines.
const char* export_header(ExportFormat format);

enum class ExportResult { kDone, kQueryFailed, kNameMissing };

// Writes every row of `db` to `out` in id order (the walk's order), only
// those of regular files when `files_only`. `with_facts` says whether the
// size and kind of each entry are there to read (item_details); without,
// they are empty. On kQueryFailed the connection holds SQLite's message.
ExportResult export_rows(sqlite3* db, ExportFormat format, bool with_facts, bool files_only,
                         const TerminalText& shown, FILE* out);
