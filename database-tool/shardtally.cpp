// SPDX-License-Identifier: GPL-2.0-or-later
// shardtally: walks a tree into an SQLite database in the current directory
// and lists the most fragmented files from it without scanning again.
#include "database-guard.h"
#include "directory-report.h"
#include "free-space-report.h"
#include "history.h"
#include "metrics.h"
#include "new-database.h"
#include "text/output-check.h"
#include "row-export.h"
#include "save-scan.h"
#include "scan-facts.h"
#include "scan-report.h"
#include "scan-rows.h"
#include "scan/scan.h"
#include "record/severity.h"
#include "text/terminal-text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <sqlite3.h>

namespace {

const char kDatabaseFile[] = "shardkeeper.db";

// The schema, in three batches inside the scan's transaction. The table
// and the indexes on its two numbers come before the rows: those keys
// mostly repeat a few values, so each row lands at the end of its value's
// run, and keeping them up to date runs on the writer's thread while the
// walk still reads. The index on the full paths comes after the rows,
// built in one sorted pass: random paths kept up to date row by row cost
// more than the sort. The DROP finds a table only in a new file that
// carries over a user's own tables.
const char sql_create_table[] =
    "DROP TABLE IF EXISTS items; "
    "CREATE TABLE items(    id INTEGER PRIMARY KEY,    name TEXT,    fragments INTEGER,    severity REAL ); ";
const char sql_create_number_indexes[] =
    "CREATE INDEX frag_idx ON items (fragments); "
    "CREATE INDEX sev_idx ON items (severity); ";
const char sql_create_name_index[] = "CREATE INDEX name_idx ON items (name); ";

// One listing: its statement, the same for regular files only, whether its
// second column is the severity (else the fragment count), and whether its
// parameter is bound as a double. The files-only statements walk the index
// the plain ones walk, so entries that tie come in the same order.
struct Listing {
    const char* sql;
    const char* files_sql;
    bool shows_severity;
    bool double_param;
};

const Listing kTop = {
    "SELECT name, fragments FROM items ORDER BY fragments DESC LIMIT ?",
    "SELECT name, fragments FROM items INDEXED BY frag_idx "
    "WHERE id IN (SELECT id FROM item_details WHERE is_dir = 0) ORDER BY fragments DESC LIMIT ?",
    false, false};
const Listing kTops = {
    "SELECT name, severity FROM items ORDER BY severity DESC LIMIT ?",
    "SELECT name, severity FROM items INDEXED BY sev_idx "
    "WHERE id IN (SELECT id FROM item_details WHERE is_dir = 0) ORDER BY severity DESC LIMIT ?",
    true, false};
const Listing kOver = {
    "SELECT name, fragments FROM items WHERE fragments>=? ORDER BY fragments DESC",
    "SELECT name, fragments FROM items INDEXED BY frag_idx "
    "WHERE fragments>=? AND id IN (SELECT id FROM item_details WHERE is_dir = 0) ORDER BY fragments DESC",
    false, false};
const Listing kOvers = {
    "SELECT name, severity FROM items WHERE severity>=? ORDER BY severity DESC",
    "SELECT name, severity FROM items INDEXED BY sev_idx "
    "WHERE severity>=? AND id IN (SELECT id FROM item_details WHERE is_dir = 0) ORDER BY severity DESC",
    true, true};

const int kDefaultCount = 10;

// How long a scan or listing waits for another program's lock on the
// database (a scan committing, a second scan) before it fails.
const int kBusyTimeoutMs = 5000;

// Exit statuses.
const int kOk = 0;
const int kDatabaseError = 1;
const int kMissingArgument = 2;
const int kUnknownCommand = 2;
const int kOutputError = 1;

void print_usage(FILE* stream)
{
    std::fputs("Usage:\n"
               "  shardtally scan <dir>       -- walk <dir> and store fragmentation information in db\n"
               "  shardtally top [<count>]    -- show <count> most fragmented files, 10 by default\n"
               "  shardtally over <threshold> -- show files with >= <threshold> fragments\n"
               "  shardtally tops [<count>]   -- show <count> most fragmented files (by severity metric), 10 by default\n"
               "  shardtally overs <threshold> -- show files with severity >= <threshold>\n"
               "  shardtally csv              -- write every entry of the db as CSV, for scripts\n"
               "  shardtally json             -- write every entry of the db as JSON lines, for scripts\n"
               "  shardtally --files <command> -- the same for regular files only (scan, top, tops, over, overs, csv, json)\n"
               "  shardtally dirs [<count>]   -- show <count> directories holding the most fragmented bytes, 10 by default\n"
               "  shardtally freespace <dir>  -- show the file system's map of the device holding <dir>\n"
               "  shardtally history [--json] [<dir>] -- list the scans kept in the db, of <dir> or of all\n"
               "  shardtally metrics [<file>] -- write the last scan of each root for a monitoring system\n"
               "  shardtally save <dir> <file> -- walk <dir> and save its records to <file>, for shardlens --saved\n"
               "  shardtally --version        -- show the version\n"
               "  shardtally --help           -- show this text\n",
               stream);
    std::fflush(stream);
}

// A path or a text that holds one, as it may reach `stream`: escaped on a
// terminal like every other name, since the directory is of anyone's naming.
std::string shown_on(FILE* stream, const std::string& text)
{
    return TerminalText::for_stream(stream)(text);
}

void report_error(const char* message)
{
    std::fprintf(stderr, "error: %s\n", message);
    std::fflush(stderr);
}

// "error: <what> (<sqlite's text>)" for a statement that failed on `db`.
void report_sqlite_error(const char* what, sqlite3* db)
{
    std::fprintf(stderr, "error: %s (%s)\n", what, sqlite3_errmsg(db));
    std::fflush(stderr);
}

// strtol in base 10, held to the int range the statements bind, so a huge
// count or threshold saturates instead of wrapping round to a small or
// negative one.
int parse_int(const char* text)
{
    long value = std::strtol(text, nullptr, 10);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// Opens the database for a listing, only ever to read it.
bool init_db(sqlite3** db)
{
    if (!guard_database_files(kDatabaseFile) ||
        sqlite3_open_v2(kDatabaseFile, db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        report_error("can't create/open database");
        sqlite3_close(*db);
        *db = nullptr;
        return false;
    }
    sqlite3_busy_timeout(*db, kBusyTimeoutMs);
    return true;
}

void report_unscannable(const char* path, const char* why)
{
    std::fprintf(stderr, "error: can't scan \"%s\" (%s)\n", shown_on(stderr, path).c_str(), why);
    std::fflush(stderr);
}

// A root that cannot be reached, or a directory that cannot be read, leaves
// the walk with no records, which would commit an empty table over the
// previous scan; refuse such a path before the database is touched.
bool scan_path_usable(const char* path)
{
    struct stat64 st;
    struct statfs64 fs;
    if (stat64(path, &st) != 0 || statfs64(path, &fs) != 0) {
        report_unscannable(path, std::strerror(errno));
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            report_unscannable(path, std::strerror(errno));
            return false;
        }
        close(fd);
    }
    return true;
}

bool exec_or_report(sqlite3* db, const char* sql, const char* what)
{
    char* text = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &text) == SQLITE_OK)
        return true;
    std::fprintf(stderr, "error: %s (%s)\n", what, text ? text : sqlite3_errmsg(db));
    std::fflush(stderr);
    sqlite3_free(text);
    return false;
}

// Counts each record for the scan's history row, then hands it to the
// writer of its rows.
class TallyingWriter : public scan::Consumer {
public:
    explicit TallyingWriter(ScanRowWriter& rows) : rows_(rows) {}

    bool take(record::Record&& record) override
    {
        tally_.add(record);
        return rows_.take(std::move(record));
    }
    const ScanTally& tally() const { return tally_; }

private:
    ScanRowWriter& rows_;
    ScanTally tally_;
};

scan::Options scan_options()
{
    scan::Options options;
    options.threads = scan::thread_count(nullptr);
    scan::reading_from_environment(&options.reading, nullptr);
    return options;
}

// The body of the scan's transaction: the new tables, the walk with its
// rows written as they come, the indexes, the scan's own rows and the commit.
bool replace_table(sqlite3* db, const char* path, uint64_t history_rows)
{
    if (!exec_or_report(db, sql_create_table, "can't create table"))
        return false;
    std::string error;
    ScanFactsWriter facts(db);
    if (!facts.create_tables()) {
        report_sqlite_error("can't create table", db);
        return false;
    }
    if (!exec_or_report(db, sql_create_number_indexes, "can't create table"))
        return false;
    ScanRowWriter writer(db);
    if (!writer.prepared()) {
        report_error("insert prepare");
        return false;
    }

    TallyingWriter tallying(writer);
    std::printf("scanning \"%s\" ... ", shown_on(stdout, path).c_str());
    std::fflush(stdout);
    scan::Progress progress;
    const std::time_t started = std::time(nullptr);
    const scan::Options options = scan_options();
    scan::Summary summary = scan::walk(path, tallying, progress, options);
    if (options.reading == scan::Reading::metadata && summary.read_as.empty()) {
        std::printf("\n");
        report_error(("SHARDLENS_SCAN=metadata, but the metadata cannot be read: " +
                      shown_on(stderr, summary.why_not_metadata)).c_str());
        return false;
    }
    if (summary.outcome == scan::Outcome::failed) {
        std::printf("\n");
        if (summary.why_not_metadata.empty())
            report_unscannable(path, "it could not be read"); // lost its rights since the check
        else
            report_error(shown_on(stderr, summary.why_not_metadata).c_str());
        return false;
    }
    scan::print_record_count(summary.records);
    std::printf("done.\n");
    std::printf("inserting results to the database ... ");
    std::fflush(stdout);

    if (!writer.finish()) {
        report_error("something wrong with sqlite3_step");
        return false;
    }
    report_reading(summary, options.reading);
    report_left_out(summary);
    report_note(scan::unplaced_note(summary.unplaced_files));
    report_note(scan::unmeasured_note(summary.unmeasured_entries));
    if (!exec_or_report(db, sql_create_name_index, "can't create table"))
        return false;
    if (!append_history(db, describe_scan(path, tallying.tally(), summary.unreadable, started), history_rows, &error)) {
        report_error("something wrong with sqlite3_step"); // as for every row's insert
        return false;
    }
    // After the indexes: the scan's row records the schema as it stands.
    if (!facts.finish(path, started)) {
        report_error("something wrong with sqlite3_step");
        return false;
    }
    return exec_or_report(db, "COMMIT", "can't commit");
}

// What the database holds beside items, in `*facts`. Fails with a message
// when it cannot be read, or when regular files are asked for and the
// database cannot tell them from directories.
bool read_facts(sqlite3* db, bool files_only, ScanFacts* facts)
{
    if (!scan_facts(db, facts)) {
        report_sqlite_error("can't query database", db);
        return false;
    }
    if (files_only && *facts == ScanFacts::kMissing) {
        report_error("this database does not tell files from directories (written by an older "
                     "shardtally, or rewritten since); scan again");
        return false;
    }
    return true;
}

// Runs one listing, of every entry or of regular files only. A statement
// that cannot be prepared because no scan has made the table yet lists
// nothing and is no error; every other failure is reported with SQLite's
// text.
bool run_query(sqlite3* db, const Listing& listing, int int_param, double double_param, bool files_only)
{
    ScanFacts facts = ScanFacts::kCurrent;
    if (files_only && !read_facts(db, true, &facts))
        return false;
    if (facts == ScanFacts::kNoScan)
        return true;
    sqlite3_stmt* query = nullptr;
    int rc = sqlite3_prepare_v2(db, files_only ? listing.files_sql : listing.sql, -1, &query, nullptr);
    if (rc != SQLITE_OK) {
        if (rc == SQLITE_ERROR && std::strcmp(sqlite3_errmsg(db), "no such table: items") == 0)
            return true;
        report_sqlite_error("can't query database", db);
        return false;
    }
    if (listing.double_param)
        sqlite3_bind_double(query, 1, double_param);
    else
        sqlite3_bind_int(query, 1, int_param);

    static const TerminalText shown = TerminalText::for_stream(stdout);
    bool ok = true;
    while ((rc = sqlite3_step(query)) == SQLITE_ROW) {
        const char* name = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
        if (!name) {
            report_error("can't fetch name from db");
            ok = false;
            break;
        }
        if (listing.shows_severity)
            std::printf("%7.1f %s\n", sqlite3_column_double(query, 1), shown(name).c_str());
        else
            std::printf("%7d %s\n", sqlite3_column_int(query, 1), shown(name).c_str());
        std::fflush(stdout);
    }
    if (ok && rc != SQLITE_DONE) {
        report_sqlite_error("can't query database", db);
        ok = false;
    }
    sqlite3_finalize(query);
    return ok;
}

bool database_named()
{
    // Whatever has the name, a dangling link included, goes on to the open,
    // which refuses it.
    return faccessat(AT_FDCWD, kDatabaseFile, F_OK, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// Whether another connection is writing to `db` (holds its reserved lock):
// its work would be lost with the file the scan replaces.
bool written_elsewhere(sqlite3* db)
{
    sqlite3_file* file = nullptr;
    int reserved = 0;
    if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK && file &&
        file->pMethods)
        file->pMethods->xCheckReservedLock(file, &reserved);
    return reserved != 0;
}

// Waits, as long as SQLite would for a lock, for other writers to finish.
bool wait_for_writers(sqlite3* db)
{
    for (int waited = 0; written_elsewhere(db); waited += 20) {
        if (waited >= kBusyTimeoutMs) {
            report_error("can't create table (database is locked)");
            return false;
        }
        sqlite3_sleep(20);
    }
    return true;
}

const char kSqlForeignObjects[] =
    "SELECT count(*) FROM sqlite_master "
    "WHERE name NOT IN ('items', 'item_details', 'scan', 'name_idx', 'frag_idx', 'sev_idx', 'scan_history')";

// The database the scan replaces, if any, open read-only; in `*foreign`
// whether it holds anything besides the scan's own tables.
bool open_previous(sqlite3** old, bool* foreign)
{
    *old = nullptr;
    *foreign = false;
    if (!database_named())
        return true;
    if (!init_db(old))
        return false;
    sqlite3_stmt* query = nullptr;
    const bool ok = sqlite3_prepare_v2(*old, kSqlForeignObjects, -1, &query, nullptr) == SQLITE_OK &&
                    sqlite3_step(query) == SQLITE_ROW;
    if (ok)
        *foreign = sqlite3_column_int(query, 0) > 0;
    sqlite3_finalize(query);
    if (!ok)
        report_sqlite_error("can't create table", *old);
    return ok;
}

// A read transaction on the previous database, held until it is no longer
// named, so that no one commits to it unseen; once no one else is writing.
bool hold_previous(sqlite3* old)
{
    return exec_or_report(old, "BEGIN; SELECT count(*) FROM sqlite_master", "can't create table") &&
           wait_for_writers(old);
}

// Copies `old` page for page into the database open as `copy`.
bool back_up(sqlite3* old, sqlite3* copy)
{
    sqlite3_backup* backup = sqlite3_backup_init(copy, "main", old, "main");
    const int rc = backup ? sqlite3_backup_step(backup, -1) : SQLITE_ERROR;
    sqlite3_backup_finish(backup);
    if (rc != SQLITE_DONE)
        report_sqlite_error("can't create table", copy);
    return rc == SQLITE_DONE;
}

// Whatever else a user kept in the database (tables, views, indexes,
// triggers of their own) is copied whole into the new file, open at `fd`
// and reached under `token`; the scan's tables are then replaced in it as
// they always were. A copy of a database kept in WAL mode would say so in
// its header (bytes 18 and 19), and SQLite would look for a WAL beside the
// stand-in name; the copy is made an ordinary database instead.
bool carry_over(sqlite3* old, int fd, const std::string& token)
{
    sqlite3* copy = nullptr;
    bool ok = sqlite3_open_v2(token.c_str(), &copy, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
              exec_or_report(copy, "PRAGMA journal_mode = OFF", "can't create table") && back_up(old, copy);
    sqlite3_close(copy);
    const unsigned char kRollbackMode[2] = {1, 1};
    if (ok && pwrite(fd, kRollbackMode, sizeof kRollbackMode, 18) != ssize_t(sizeof kRollbackMode)) {
        report_error(("can't create table (" + std::string(std::strerror(errno)) + ")").c_str());
        ok = false;
    }
    return ok;
}

// The new database, reached by SQLite only through its descriptor, with
// what it carries over from `old` (when `foreign`). Without a journal:
// until it is renamed it is no one's database, and a scan that fails
// throws the whole file away. Made durable by one fsync at the end.
bool open_new(const NewDatabase& file, sqlite3* old, bool foreign, sqlite3** db)
{
    std::string token;
    if (!serve_new_database(file.fd(), &token)) {
        report_error("can't create/open database");
        return false;
    }
    if (foreign && !carry_over(old, file.fd(), token))
        return false;
    if (old && !hold_previous(old))
        return false;
    // Without SQLite's locking of each call: one thread at a time uses the
    // connection (the row writer's during the walk, this one before and after).
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(token.c_str(), db, flags, nullptr) != SQLITE_OK) {
        report_error("can't create/open database");
        return false;
    }
    return exec_or_report(*db, "PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF", "can't create table");
}

// The history rows of the database the scan replaces, into the new one.
bool carry_previous_history(sqlite3* old, sqlite3* db, uint64_t history_rows)
{
    std::string error;
    if (carry_history(old, db, history_rows, &error))
        return true;
    report_error(("can't create table (" + error + ")").c_str());
    return false;
}

// Walks `path` into a new database and renames it over the old one; then
// lists the top entries from it.
bool scan(const char* path, bool files_only, uint64_t history_rows)
{
    if (!guard_database_files(kDatabaseFile) || !companions_unplanted(kDatabaseFile)) {
        report_error("can't create/open database");
        return false;
    }
    sqlite3* old = nullptr;
    sqlite3* db = nullptr;
    bool foreign = false;
    NewDatabase file;
    std::string error;
    bool ok = open_previous(&old, &foreign);
    if (ok && !file.create(kDatabaseFile, &error)) {
        report_error("can't create/open database"); // as when SQLite could not create it
        ok = false;
    }
    ok = ok && open_new(file, old, foreign, &db) && exec_or_report(db, "BEGIN TRANSACTION", "can't start transaction") &&
         carry_previous_history(old, db, history_rows) && replace_table(db, path, history_rows);
    if (ok && !file.publish(&error)) {
        report_error(("can't commit (" + error + ")").c_str());
        ok = false;
    }
    sqlite3_close(old); // the old file's lock, held until it is no longer named
    if (ok) {
        std::printf("done.\n");
        std::fflush(stdout);
        ok = run_query(db, kTop, kDefaultCount, 0, files_only);
    }
    sqlite3_close(db);
    return ok;
}

// Opens the database, runs `work` on it and closes it; the exit status.
// A listing in a directory that never saw a scan has nothing to show.
template <typename Work>
int with_database(Work work)
{
    if (!database_named())
        return kOk;
    sqlite3* db = nullptr;
    if (!init_db(&db))
        return kDatabaseError;
    bool ok = work(db);
    sqlite3_close(db);
    return ok ? kOk : kDatabaseError;
}

int command_scan(const char* path, bool files_only)
{
    if (!path) {
        report_error("no path specified");
        return kMissingArgument;
    }
    std::string threads_error;
    if (scan::thread_count(&threads_error) == 0) {
        report_error(threads_error.c_str());
        return kMissingArgument;
    }
    scan::Reading reading;
    std::string reading_error;
    if (!scan::reading_from_environment(&reading, &reading_error)) {
        report_error(reading_error.c_str());
        return kMissingArgument;
    }
    uint64_t history_rows = 0;
    std::string history_error;
    if (!history_rows_from_environment(&history_rows, &history_error)) {
        report_error(history_error.c_str());
        return kMissingArgument;
    }
    if (!scan_path_usable(path))
        return kDatabaseError;
    return scan(path, files_only, history_rows) ? kOk : kDatabaseError;
}

int command_top(const Listing& listing, const char* count, bool files_only)
{
    int limit = count ? parse_int(count) : kDefaultCount;
    return with_database([&](sqlite3* db) { return run_query(db, listing, limit, 0, files_only); });
}

int command_over(const Listing& listing, const char* threshold, bool files_only)
{
    if (!threshold) {
        report_error("no threshold specified");
        return kMissingArgument;
    }
    int int_threshold = parse_int(threshold);
    double double_threshold = std::strtod(threshold, nullptr);
    return with_database([&](sqlite3* db) {
        return run_query(db, listing, int_threshold, double_threshold, files_only);
    });
}

// Every row, or every regular file's, for scripts.
int command_export(ExportFormat format, bool files_only)
{
    return with_database([&](sqlite3* db) {
        ScanFacts facts;
        if (!read_facts(db, files_only, &facts))
            return false;
        if (facts == ScanFacts::kNoScan)
            return true;
        switch (export_rows(db, format, facts == ScanFacts::kCurrent, files_only,
                            TerminalText::for_stream(stdout), stdout)) {
        case ExportResult::kDone:
            return true;
        case ExportResult::kNameMissing:
            report_error("can't fetch name from db");
            return false;
        case ExportResult::kQueryFailed:
            break;
        }
        report_sqlite_error("can't query database", db);
        return false;
    });
}

// The directories whose subtrees hold the most fragmented bytes.
int command_dirs(const char* count)
{
    const int limit = count ? parse_int(count) : kDefaultCount;
    return with_database([&](sqlite3* db) {
        ScanFacts facts;
        if (!read_facts(db, true, &facts))
            return false;
        if (facts == ScanFacts::kNoScan)
            return true;
        std::vector<DirectoryTotals> rows;
        if (!directory_totals(db, limit, &rows)) {
            report_sqlite_error("can't query database", db);
            return false;
        }
        print_directory_totals(rows, TerminalText::for_stream(stdout), stdout);
        return true;
    });
}

// The scans kept for `dir`, or for every root without one, oldest first:
// a table for people, or JSON lines with --json.
int command_history(int argc, char* argv[])
{
    const bool json = argc > 0 && std::strcmp(argv[0], "--json") == 0;
    std::optional<std::string> root;
    if (argc > (json ? 1 : 0))
        root = resolved_root(argv[json ? 1 : 0]); // further arguments are ignored
    return with_database([&](sqlite3* db) {
        std::vector<HistoryRow> rows;
        if (!read_history(db, root, &rows)) {
            report_sqlite_error("can't query database", db);
            return false;
        }
        const TerminalText shown = TerminalText::for_stream(stdout);
        if (!json && !rows.empty())
            std::fputs(history_header().c_str(), stdout);
        for (const HistoryRow& row : rows)
            std::fputs((json ? history_json(row) : history_line(row, shown(row.root))).c_str(), stdout);
        std::fflush(stdout);
        return true;
    });
}

// The newest scan of each root for a monitoring system, on standard output
// or replacing `file` whole.
int command_metrics(const char* file)
{
    std::vector<HistoryRow> rows;
    const int status = with_database([&](sqlite3* db) {
        if (read_history(db, std::nullopt, &rows))
            return true;
        report_sqlite_error("can't query database", db);
        return false;
    });
    if (status != kOk)
        return status;
    const std::string text = metrics_text(latest_per_root(rows));
    if (!file) {
        std::fputs(text.c_str(), stdout);
        std::fflush(stdout);
        return kOk;
    }
    std::string error;
    if (write_atomically(file, text, &error))
        return kOk;
    report_error(("can't write \"" + shown_on(stderr, file) + "\" (" + error + ")").c_str());
    return kOutputError;
}

// Runs the command the arguments name; its exit status. "--files" before
// the command word narrows its listing to regular files.
int run_command(int argc, char* argv[])
{
    if (argc < 2) {
        print_usage(stdout);
        return kOk;
    }
    const bool files_only = std::strcmp(argv[1], "--files") == 0;
    const int word = files_only ? 2 : 1;
    const std::string command = argc > word ? argv[word] : "";
    const char* operand = argc > word + 1 ? argv[word + 1] : nullptr; // further arguments are ignored

    if (command == "scan")
        return command_scan(operand, files_only);
    if (command == "top")
        return command_top(kTop, operand, files_only);
    if (command == "tops")
        return command_top(kTops, operand, files_only);
    if (command == "over")
        return command_over(kOver, operand, files_only);
    if (command == "overs")
        return command_over(kOvers, operand, files_only);
    if (command == "csv")
        return command_export(ExportFormat::kCsv, files_only);
    if (command == "json")
        return command_export(ExportFormat::kJson, files_only);
    if (command == "dirs" && !files_only)
        return command_dirs(operand);
    if (command == "freespace" && !files_only)
        return command_freespace(operand);
    if (command == "history" && !files_only)
        return command_history(argc - word - 1, argv + word + 1);
    if (command == "metrics" && !files_only)
        return command_metrics(operand);
    if (command == "save" && !files_only)
        return command_save(operand, argc > word + 2 ? argv[word + 2] : nullptr);
    if (command == "--version" && !files_only) {
        std::printf("shardtally %s\n", SHARDLENS_VERSION);
        return kOk;
    }
    if (command == "--help" && !files_only) {
        print_usage(stdout);
        return kOk;
    }
    print_usage(stderr); // a typo must not pass for success
    return kUnknownCommand;
}

} // namespace

int main(int argc, char* argv[])
{
    const int status = run_command(argc, argv);
    if (!standard_output_written("error") && status == kOk)
        return kOutputError;
    return status;
}
