// shardtally: walks a tree into an SQLite database in the current directory
// and lists the most fragmented files from it without scanning again.
#include "scan.h"

#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sqlite3.h>

namespace {

const char kDatabaseFile[] = "shardkeeper.db";

// The schema, in two batches inside the scan's transaction, so the old
// table disappears only when the new one commits: the table before the
// rows, its indexes after them, which builds each index in one sorted pass
// instead of keeping it up to date row by row.
const char sql_create_table[] =
    "DROP TABLE IF EXISTS items; "
    "CREATE TABLE items(    id INTEGER PRIMARY KEY,    name TEXT,    fragments INTEGER,    severity REAL ); ";
const char sql_create_indexes[] =
    "CREATE INDEX name_idx ON items (name); "
    "CREATE INDEX frag_idx ON items (fragments); "
    "CREATE INDEX sev_idx ON items (severity); ";

const char kSqlInsert[] = "INSERT INTO items (name, fragments, severity) VALUES (:n, :f, :s)";

// One listing: its statement, whether its second column is the severity
// (else the fragment count), and whether its parameter is bound as a double.
struct Listing {
    const char* sql;
    bool shows_severity;
    bool double_param;
};

const Listing kTop = {"SELECT name, fragments FROM items ORDER BY fragments DESC LIMIT ?", false, false};
const Listing kTops = {"SELECT name, severity FROM items ORDER BY severity DESC LIMIT ?", true, false};
const Listing kOver = {"SELECT name, fragments FROM items WHERE fragments>=? ORDER BY fragments DESC", false, false};
const Listing kOvers = {"SELECT name, severity FROM items WHERE severity>=? ORDER BY severity DESC", true, true};

const int kDefaultCount = 10;

// Exit statuses.
const int kOk = 0;
const int kDatabaseError = 1;
const int kMissingArgument = 2;

void print_usage()
{
    std::fputs("Usage:\n"
               "  shardtally scan <dir>       -- walk <dir> and store framentation information in db\n"
               "  shardtally top [<count>]    -- show <count> most fragmented files, 10 by default\n"
               "  shardtally over <threshold> -- show files with >= <threshold> fragments\n"
               "  shardtally tops [<count>]   -- show <count> most fragmented files (by severity metric), 10 by default\n"
               "  shardtally overs <threshold> -- show files with severity >= <threshold>\n",
               stdout);
    std::fflush(stdout);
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

bool init_db(sqlite3** db)
{
    if (sqlite3_open(kDatabaseFile, db) != SQLITE_OK) {
        report_error("can't create/open database");
        sqlite3_close(*db);
        *db = nullptr;
        return false;
    }
    return true;
}

// The engine quietly leaves an unreachable root with no records, which would
// commit an empty table over the previous scan; refuse such a path before the
// database is touched.
bool scan_path_usable(const char* path)
{
    struct stat64 st;
    struct statfs64 fs;
    if (stat64(path, &st) != 0 || statfs64(path, &fs) != 0) {
        int err = errno;
        std::fprintf(stderr, "error: can't scan \"%s\" (%s)\n", path, std::strerror(err));
        std::fflush(stderr);
        return false;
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

// Inserts each record as the walk hands it over, with one prepared
// statement; the first failure ends the scan.
class RowWriter : public scan::Consumer {
public:
    explicit RowWriter(sqlite3* db) : db_(db)
    {
        if (sqlite3_prepare_v2(db, kSqlInsert, sizeof kSqlInsert, &insert_, nullptr) != SQLITE_OK)
            insert_ = nullptr;
    }
    ~RowWriter() override { sqlite3_finalize(insert_); }
    RowWriter(const RowWriter&) = delete;
    RowWriter& operator=(const RowWriter&) = delete;

    bool prepared() const { return insert_ != nullptr; }
    bool failed() const { return failed_; }

    bool take(Clusters::f_info&& record) override
    {
        sqlite3_reset(insert_);
        sqlite3_clear_bindings(insert_);
        // Bound with its length: a path is bytes, not necessarily UTF-8.
        sqlite3_bind_text(insert_, 1, record.name.data(), static_cast<int>(record.name.size()), SQLITE_STATIC);
        sqlite3_bind_int(insert_, 2, static_cast<int>(record.extents.size()));
        sqlite3_bind_double(insert_, 3, record.severity);
        if (sqlite3_step(insert_) != SQLITE_DONE)
            failed_ = true;
        return !failed_;
    }

private:
    sqlite3* db_;
    sqlite3_stmt* insert_ = nullptr;
    bool failed_ = false;
};

// One line on standard error when the scan could not read some entries, so
// a listing that lacks them is not taken for the whole tree.
void report_left_out(const scan::Summary& summary)
{
    if (summary.unreadable == 0)
        return;
    std::string line = "shardtally: " + std::to_string(summary.unreadable) +
                       (summary.unreadable == 1 ? " entry" : " entries") + " could not be read and are left out:";
    for (const std::string& path : summary.first_unreadable)
        line += " \"" + path + "\"";
    if (summary.unreadable > summary.first_unreadable.size())
        line += " ...";
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

scan::Options scan_options()
{
    scan::Options options;
    options.threads = scan::thread_count(nullptr);
    return options;
}

// The body of the scan's transaction: the new table, the walk with its rows
// written as they come, the indexes and the commit.
bool replace_table(sqlite3* db, const char* path)
{
    if (!exec_or_report(db, sql_create_table, "can't create table"))
        return false;
    RowWriter writer(db);
    if (!writer.prepared()) {
        report_error("insert prepare");
        return false;
    }

    std::printf("scanning \"%s\" ... ", path);
    std::fflush(stdout);
    scan::Progress progress;
    scan::Summary summary = scan::walk(path, writer, progress, scan_options());
    scan::print_record_count(summary.records);
    std::printf("done.\n");
    std::printf("inserting results to the database ... ");
    std::fflush(stdout);

    if (writer.failed()) {
        report_error("something wrong with sqlite3_step");
        return false;
    }
    report_left_out(summary);
    return exec_or_report(db, sql_create_indexes, "can't create table") && exec_or_report(db, "COMMIT", "can't commit");
}

// After a write error (a full disk) SQLite drops the transaction but leaves
// the database file half written, with a hot journal that only the next
// reader plays back. Read once now, so the old table is restored and the
// journal is gone before the process ends.
void restore_after_failure(sqlite3* db)
{
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
}

// Walks `path` and replaces the table with its records in one transaction.
bool scan(sqlite3* db, const char* path)
{
    if (!exec_or_report(db, "BEGIN TRANSACTION", "can't start transaction"))
        return false;
    if (!replace_table(db, path)) {
        restore_after_failure(db);
        return false;
    }
    std::printf("done.\n");
    std::fflush(stdout);
    return true;
}

// Runs one listing. A statement that cannot be prepared because no scan has
// made the table yet lists nothing and is no error; every other failure is
// reported with SQLite's text.
bool run_query(sqlite3* db, const Listing& listing, int int_param, double double_param)
{
    sqlite3_stmt* query = nullptr;
    int rc = sqlite3_prepare_v2(db, listing.sql, -1, &query, nullptr);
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

    bool ok = true;
    while ((rc = sqlite3_step(query)) == SQLITE_ROW) {
        const unsigned char* name = sqlite3_column_text(query, 0);
        if (!name) {
            report_error("can't fetch name from db");
            ok = false;
            break;
        }
        if (listing.shows_severity)
            std::printf("%7.1f %s\n", sqlite3_column_double(query, 1), name);
        else
            std::printf("%7d %s\n", sqlite3_column_int(query, 1), name);
        std::fflush(stdout);
    }
    if (ok && rc != SQLITE_DONE) {
        report_sqlite_error("can't query database", db);
        ok = false;
    }
    sqlite3_finalize(query);
    return ok;
}

// Opens the database, runs `work` on it and closes it; the exit status.
// A listing in a directory that never saw a scan has nothing to show, and
// must not leave an empty database file behind either.
template <typename Work>
int with_database(bool listing, Work work)
{
    if (listing && access(kDatabaseFile, F_OK) != 0 && errno == ENOENT)
        return kOk;
    sqlite3* db = nullptr;
    if (!init_db(&db))
        return kDatabaseError;
    bool ok = work(db);
    sqlite3_close(db);
    return ok ? kOk : kDatabaseError;
}

int command_scan(const char* path)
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
    if (!scan_path_usable(path))
        return kDatabaseError;
    return with_database(false, [path](sqlite3* db) {
        return scan(db, path) && run_query(db, kTop, kDefaultCount, 0);
    });
}

int command_top(const Listing& listing, const char* count)
{
    int limit = count ? parse_int(count) : kDefaultCount;
    return with_database(true, [&](sqlite3* db) { return run_query(db, listing, limit, 0); });
}

int command_over(const Listing& listing, const char* threshold)
{
    if (!threshold) {
        report_error("no threshold specified");
        return kMissingArgument;
    }
    int int_threshold = parse_int(threshold);
    double double_threshold = std::strtod(threshold, nullptr);
    return with_database(true, [&](sqlite3* db) {
        return run_query(db, listing, int_threshold, double_threshold);
    });
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 2) {
        print_usage();
        return kOk;
    }
    const std::string command = argv[1];
    const char* operand = argc > 2 ? argv[2] : nullptr; // further arguments are ignored

    if (command == "scan")
        return command_scan(operand);
    if (command == "top")
        return command_top(kTop, operand);
    if (command == "tops")
        return command_top(kTops, operand);
    if (command == "over")
        return command_over(kOver, operand);
    if (command == "overs")
        return command_over(kOvers, operand);
    return kOk; // an unknown command word does nothing
}
