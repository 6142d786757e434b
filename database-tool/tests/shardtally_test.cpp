// SPDX-License-Identifier: GPL-2.0-or-later
// shardtally run as a process: what it prints on which stream, its exit
// status, and what its database holds afterwards.
#include "view/clusters.h"

#include "loopfs.h"
#include "other-user.h"
#include "scoped-env.h"
#include "terminal.h"
#include "text/terminal-text.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

using testsupport::LoopFs;
using testsupport::OtherUser;
using testsupport::shell_quote;

const char kDatabase[] = "shardkeeper.db";

// ---------------------------------------------------------------------------
// Running the program

struct Outcome {
    int status = -1; // exit status, -1 when it did not exit normally
    std::string out;
    std::string err;
};

const int kClosed = -2; // for `stdout_fd`: standard output not open at all

// Runs shardtally with `args` in the working directory `cwd`. Standard
// output is captured, or is `stdout_fd` when one is given (kClosed: none);
// with `ignore_sigpipe` the program starts with SIGPIPE ignored. What the
// tests wrote is flushed to the device first: a scan names files whose data
// is not yet placed on standard error.
Outcome run_tally(const std::string& cwd, const std::vector<std::string>& args, int stdout_fd = -1,
                  bool ignore_sigpipe = false)
{
    sync();
    Outcome outcome;
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        return outcome;
    pid_t child = fork();
    if (child == 0) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(SHARDTALLY_PATH));
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        if (ignore_sigpipe)
            signal(SIGPIPE, SIG_IGN);
        bool out_ready = stdout_fd == kClosed ? close(1) == 0 : dup2(stdout_fd >= 0 ? stdout_fd : out_pipe[1], 1) >= 0;
        if (chdir(cwd.c_str()) == 0 && out_ready && dup2(err_pipe[1], 2) >= 0)
            execv(SHARDTALLY_PATH, argv.data());
        _exit(127);
    }
    close(out_pipe[1]);
    close(err_pipe[1]);
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&outcome.out, &outcome.err};
    for (int open_streams = 2; open_streams > 0;) {
        if (poll(fds, 2, -1) < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buffer[65536];
            ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, size_t(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_streams;
            }
        }
    }
    int status = 0;
    if (child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status))
        outcome.status = WEXITSTATUS(status);
    return outcome;
}

// A private directory, removed with everything in it. One that cannot be
// made fails the test there (the exception ends it), so no test goes on to
// write its files at the top of the root directory instead.
class TempDir {
public:
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/shardtally-test-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (!mkdtemp(name.data()))
            throw std::runtime_error("cannot make a directory " + pattern + ": " + std::strerror(errno));
        path_ = name.data();
    }
    ~TempDir()
    {
        if (!path_.empty())
            testsupport::run_command("rm -rf " + shell_quote(path_));
    }
    const std::string& path() const { return path_; }
    std::string at(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

bool write_file(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return bool(out.flush());
}

// ---------------------------------------------------------------------------
// Reading and writing databases behind the program's back

struct Row {
    int64_t id;
    std::string name;
    int64_t fragments;
    double severity;
};

bool operator==(const Row& a, const Row& b)
{
    return a.id == b.id && a.name == b.name && a.fragments == b.fragments && a.severity == b.severity;
}

std::ostream& operator<<(std::ostream& out, const Row& row)
{
    return out << "{" << row.id << ", \"" << row.name << "\", " << row.fragments << ", " << row.severity
               << "}";
}

// Executes `sql` on the database at `path`; empty on success, else the error.
std::string exec_sql(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    std::string error;
    char* text = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK)
        error = "open failed";
    else if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &text) != SQLITE_OK)
        error = text ? text : "exec failed";
    sqlite3_free(text);
    sqlite3_close(db);
    return error;
}

// The first column of the first row of `sql`, as text; empty when none.
std::string query_text(const std::string& path, const std::string& sql)
{
    sqlite3* db = nullptr;
    sqlite3_stmt* query = nullptr;
    std::string text;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
        sqlite3_prepare_v2(db, sql.c_str(), -1, &query, nullptr) == SQLITE_OK &&
        sqlite3_step(query) == SQLITE_ROW && sqlite3_column_text(query, 0))
        text = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
    sqlite3_finalize(query);
    sqlite3_close(db);
    return text;
}

// Every row of `items`, by id. A failure is reported as a test failure.
std::vector<Row> read_rows(const std::string& path)
{
    std::vector<Row> rows;
    sqlite3* db = nullptr;
    sqlite3_stmt* query = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, "SELECT id, name, fragments, severity FROM items ORDER BY id", -1, &query,
                           nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "reading " << path << ": " << sqlite3_errmsg(db);
        sqlite3_close(db);
        return rows;
    }
    while (sqlite3_step(query) == SQLITE_ROW) {
        const char* name = reinterpret_cast<const char*>(sqlite3_column_text(query, 1));
        rows.push_back({sqlite3_column_int64(query, 0),
                        std::string(name ? name : "", size_t(sqlite3_column_bytes(query, 1))),
                        sqlite3_column_int64(query, 2), sqlite3_column_double(query, 3)});
    }
    sqlite3_finalize(query);
    sqlite3_close(db);
    return rows;
}

const char kSchema[] =
    "CREATE TABLE items(    id INTEGER PRIMARY KEY,    name TEXT,    fragments INTEGER,    severity REAL ); "
    "CREATE INDEX name_idx ON items (name); CREATE INDEX frag_idx ON items (fragments); "
    "CREATE INDEX sev_idx ON items (severity); ";

// A scan's worth of rows, as if an earlier scan had stored them. Fragment
// counts and severities sort in different orders, no two alike.
struct Stored {
    char letter;
    int fragments;
    double severity;
};
const Stored kStored[] = {
    {'a', 0, 1.0},  {'b', 1, 142.38}, {'c', 2, 1.49}, {'d', 3, 7.5},  {'e', 4, 1.5},  {'f', 5, 2.0},
    {'g', 6, 1.04}, {'h', 7, 12.0},   {'i', 8, 1.51}, {'j', 9, 3.3}, {'k', 10, 1.4}, {'l', 11, 2.7},
};

std::string stored_name(char letter) { return std::string("/t/") + letter; }

std::string make_stored_database(const std::string& path)
{
    std::string sql = std::string("BEGIN; ") + kSchema;
    for (const Stored& s : kStored)
        sql += "INSERT INTO items (name, fragments, severity) VALUES ('" + stored_name(s.letter) + "', " +
               std::to_string(s.fragments) + ", " + std::to_string(s.severity) + "); ";
    return exec_sql(path, sql + "COMMIT;");
}

// The listing lines for the stored rows named by `letters`, in that order.
std::string listing(const std::string& letters, bool by_severity)
{
    std::string text;
    for (char letter : letters) {
        for (const Stored& s : kStored) {
            if (s.letter != letter)
                continue;
            char line[64];
            if (by_severity)
                std::snprintf(line, sizeof line, "%7.1f %s\n", s.severity, stored_name(letter).c_str());
            else
                std::snprintf(line, sizeof line, "%7d %s\n", s.fragments, stored_name(letter).c_str());
            text += line;
        }
    }
    return text;
}

// ---------------------------------------------------------------------------
// Command line

const char kUsage[] =
    "Usage:\n"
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
    "  shardtally --help           -- show this text\n";

// Usage, help, version, missing arguments and unknown words: decided before any
// database is opened, so none is created.
TEST(TallyCommandLine, UsageMissingArgumentsAndUnknownWords)
{
    struct Case {
        std::vector<std::string> args;
        const char* out;
        const char* err;
        int status;
    };
    const std::string version = std::string("shardtally ") + SHARDLENS_VERSION + "\n";
    const Case kCases[] = {
        {{}, kUsage, "", 0},
        {{"scan"}, "", "error: no path specified\n", 2},
        {{"over"}, "", "error: no threshold specified\n", 2},
        {{"overs"}, "", "error: no threshold specified\n", 2},
        {{"Top"}, "", kUsage, 2},
        {{"sacn", "/usr"}, "", kUsage, 2},
        {{"scans", "/"}, "", kUsage, 2},
        {{""}, "", kUsage, 2},
        {{"--version"}, version.c_str(), "", 0},
        {{"--version", "extra"}, version.c_str(), "", 0},
        {{"--help"}, kUsage, "", 0},
        {{"--help", "scan"}, kUsage, "", 0},
        {{"--files", "--help"}, "", kUsage, 2},
        {{"-h"}, "", kUsage, 2},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        TempDir dir;
        Outcome got = run_tally(dir.path(), c.args);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, c.err);
        EXPECT_EQ(got.status, c.status);
        EXPECT_FALSE(exists(dir.at(kDatabase)));
    }
}

// Output that cannot be written (a full device, no standard output at all)
// is an error said on standard error, after the work is done; a reader that
// went away is none: the program ends quietly, by SIGPIPE or, when that is
// ignored, with status 0.
TEST(TallyCommandLine, UnwritableOutput)
{
    TempDir dir;
    ASSERT_EQ(make_stored_database(dir.at(kDatabase)), "");
    ASSERT_TRUE(write_file(dir.at("scanned"), "x"));
    const int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    int unread[2];
    ASSERT_EQ(pipe2(unread, O_CLOEXEC), 0);
    close(unread[0]);
    // The reason is known when the last flush fails; a listing flushes per
    // row, and an earlier failed write leaves none behind.
    const char kLost[] = "error: can't write to standard output\n";
    const char kFull[] = "error: can't write to standard output (No space left on device)\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int stdout_fd;
        bool ignore_sigpipe;
        const char* err;
        int status; // -1: ended by a signal
    };
    const Case kCases[] = {
        {"listing to a full device", {"top"}, full, false, kLost, 1},
        {"severity listing to a full device", {"overs", "1"}, full, false, kLost, 1},
        {"usage to a full device", {}, full, false, kLost, 1},
        {"version to a full device", {"--version"}, full, false, kFull, 1},
        {"listing with no standard output", {"tops"}, kClosed, false, kLost, 1},
        {"listing to a pipe nobody reads", {"over", "0"}, unread[1], false, "", -1},
        {"the same, SIGPIPE ignored", {"over", "0"}, unread[1], true, "", 0},
        {"a failing listing keeps its status", {"over"}, full, false, "error: no threshold specified\n", 2},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        Outcome got = run_tally(dir.path(), c.args, c.stdout_fd, c.ignore_sigpipe);
        EXPECT_EQ(got.err, c.err);
        EXPECT_EQ(got.status, c.status);
    }
    // A scan that fills the database but not standard output fails too,
    // with its rows stored.
    Outcome got = run_tally(dir.path(), {"scan", dir.at("scanned")}, full);
    EXPECT_EQ(got.err, kLost);
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(read_rows(dir.at(kDatabase)).size(), 1u);
    close(full);
    close(unread[1]);
}

// The four listings over a stored scan: which rows, in which order, how
// counts and thresholds are read, and extra arguments ignored.
TEST(TallyCommandLine, ListingsSelectOrderAndFormatRows)
{
    TempDir dir;
    ASSERT_EQ(make_stored_database(dir.at(kDatabase)), "");
    struct Case {
        std::vector<std::string> args;
        const char* letters;
        bool by_severity;
    };
    const Case kCases[] = {
        {{"top"}, "lkjihgfedc", false},
        {{"top", "3"}, "lkj", false},
        {{"top", "3rows"}, "lkj", false},
        {{"top", "2", "extra"}, "lk", false},
        {{"top", "0"}, "", false},
        {{"top", "many"}, "", false},
        {{"top", "-1"}, "lkjihgfedcba", false},
        {{"top", "4294967296"}, "lkjihgfedcba", false}, // saturates rather than wrapping to 0
        {{"tops"}, "bhdjlfieck", true},
        {{"tops", "2"}, "bh", true},
        {{"tops", "0"}, "", true},
        {{"tops", "x"}, "", true},
        {{"tops", "-7"}, "bhdjlfieckga", true},
        {{"over", "9"}, "lkj", false},
        {{"over", "0"}, "lkjihgfedcba", false},
        {{"over", "-3"}, "lkjihgfedcba", false},
        {{"over", "4294967305"}, "", false}, // saturates rather than wrapping to 9
        {{"overs", "1.5"}, "bhdjlfie", true}, // 1.49 prints as 1.5 but is below
        {{"overs", "1.5", "extra"}, "bhdjlfie", true},
        {{"overs", "100"}, "b", true},
        {{"overs", "1"}, "bhdjlfieckga", true},
        {{"overs", "none"}, "bhdjlfieckga", true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        Outcome got = run_tally(dir.path(), c.args);
        EXPECT_EQ(got.out, listing(c.letters, c.by_severity));
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.status, 0);
    }
    // The line formats themselves, spelled out once.
    EXPECT_EQ(run_tally(dir.path(), {"top", "2"}).out, "     11 /t/l\n     10 /t/k\n");
    EXPECT_EQ(run_tally(dir.path(), {"tops", "2"}).out, "  142.4 /t/b\n   12.0 /t/h\n");
}

// A listing with nothing to list stays silent; every real database failure
// is one line on standard error and status 1, after what was already listed.
TEST(TallyCommandLine, ListingFailures)
{
    struct Case {
        const char* what;
        std::function<bool(const std::string& db)> prepare;
        std::vector<std::string> args;
        const char* out;
        const char* err;
        int status;
    };
    const Case kCases[] = {
        {"no database yet", [](const std::string&) { return true; }, {"top"}, "", "", 0},
        {"database without the table",
         [](const std::string& db) { return exec_sql(db, "CREATE TABLE other(x);").empty(); },
         {"tops"}, "", "", 0},
        {"not a database", [](const std::string& db) { return write_file(db, std::string(4096, 'x')); },
         {"overs", "1"}, "", "error: can't query database (file is not a database)\n", 1},
        {"step fails",
         [](const std::string& db) {
             return exec_sql(db, "CREATE VIEW items AS SELECT 'n' AS name, "
                                 "abs(-9223372036854775807 - 1) AS fragments, 1.0 AS severity;")
                 .empty();
         },
         {"top"}, "", "error: can't query database (integer overflow)\n", 1},
        {"row without a name",
         [](const std::string& db) {
             return exec_sql(db, std::string(kSchema) +
                                     "INSERT INTO items (name, fragments, severity) VALUES "
                                     "('/t/x', 5, 1.0), (NULL, 3, 1.0), ('/t/y', 1, 1.0);")
                 .empty();
         },
         {"over", "0"}, "      5 /t/x\n", "error: can't fetch name from db\n", 1},
        {"database is a directory", [](const std::string& db) { return mkdir(db.c_str(), 0755) == 0; },
         {"top"}, "", "error: can't create/open database\n", 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_TRUE(c.prepare(dir.at(kDatabase)));
        Outcome got = run_tally(dir.path(), c.args);
        EXPECT_EQ(got.out, c.out);
        EXPECT_EQ(got.err, c.err);
        EXPECT_EQ(got.status, c.status);
    }
    // A listing where no scan ever ran leaves no database file behind.
    TempDir dir;
    run_tally(dir.path(), {"top"});
    EXPECT_FALSE(exists(dir.at(kDatabase)));
}

// ---------------------------------------------------------------------------
// Scans that must fail and keep the previous scan

// A path that cannot be scanned is refused before the transaction: the
// database file is left byte for byte as it was.
TEST(TallyFailedScan, UnusablePathLeavesDatabaseUntouched)
{
    TempDir dir;
    ASSERT_EQ(make_stored_database(dir.at(kDatabase)), "");
    ASSERT_TRUE(write_file(dir.at("plain"), "x"));
    const std::string before = read_file(dir.at(kDatabase));
    struct Case {
        std::string path;
        const char* reason;
    };
    const Case kCases[] = {
        {dir.at("missing"), "No such file or directory"},
        {dir.at("plain/below"), "Not a directory"},
        {"", "No such file or directory"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.path);
        Outcome got = run_tally(dir.path(), {"scan", c.path});
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, "error: can't scan \"" + c.path + "\" (" + c.reason + ")\n");
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(read_file(dir.at(kDatabase)), before);
    }
}

// A database file that is not SQLite's, or cannot be opened, fails the scan
// and is left exactly as it was.
TEST(TallyFailedScan, UnwritableDatabaseIsLeftAsItWas)
{
    struct Case {
        const char* what;
        std::function<bool(const std::string& db)> prepare;
        const char* err;
    };
    const Case kCases[] = {
        {"not a database", [](const std::string& db) { return write_file(db, std::string(4096, 'x')); },
         "error: can't create table (file is not a database)\n"},
        {"a directory", [](const std::string& db) { return mkdir(db.c_str(), 0755) == 0; },
         "error: can't create/open database\n"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_TRUE(c.prepare(dir.at(kDatabase)));
        ASSERT_TRUE(write_file(dir.at("scanned"), "x"));
        const std::string before = read_file(dir.at(kDatabase));
        Outcome got = run_tally(dir.path(), {"scan", dir.at("scanned")});
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, c.err);
        EXPECT_EQ(got.status, 1);
        EXPECT_EQ(read_file(dir.at(kDatabase)), before);
    }
}

// Another connection holding the write lock past the wait makes the scan
// fail cleanly, with SQLite's own words;
// once it lets go the earlier rows are all there.
TEST(TallyFailedScan, WriteLockHeldElsewhereKeepsPreviousRows)
{
    TempDir dir;
    const std::string db_path = dir.at(kDatabase);
    ASSERT_EQ(make_stored_database(db_path), "");
    const std::vector<Row> before = read_rows(db_path);
    ASSERT_TRUE(write_file(dir.at("scanned"), "x"));

    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db_path.c_str(), &holder), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(holder, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    Outcome got = run_tally(dir.path(), {"scan", dir.at("scanned")});
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);

    EXPECT_EQ(got.out, "");
    EXPECT_EQ(got.err, "error: can't create table (database is locked)\n");
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(read_rows(db_path), before);
}

// A lock another program lets go of within a few seconds is waited for: a
// listing and a scan started while it is held both succeed.
TEST(TallyFailedScan, WaitsForALockReleasedSoon)
{
    TempDir dir;
    const std::string db_path = dir.at(kDatabase);
    ASSERT_EQ(make_stored_database(db_path), "");
    ASSERT_TRUE(write_file(dir.at("scanned"), "x"));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"top", "2"},
                                                 std::vector<std::string>{"scan", dir.at("scanned")}}) {
        SCOPED_TRACE(args[0]);
        sqlite3* holder = nullptr;
        ASSERT_EQ(sqlite3_open(db_path.c_str(), &holder), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
        std::thread release([holder] {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
        });
        Outcome got = run_tally(dir.path(), args);
        release.join();
        sqlite3_close(holder);
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_EQ(got.err, "");
    }
    EXPECT_EQ(read_rows(db_path).size(), 1u);
}

// Fills the file system at `dir` to the last block, then frees `keep` bytes.
bool fill_up(const std::string& dir, off_t keep, std::string* error)
{
    const std::string filler = dir + "/filler";
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return (*error = "creating " + filler + ": " + std::strerror(errno), false);
    const std::vector<char> chunk(64 << 10, 'f');
    off_t size = 0;
    for (ssize_t n; (n = write(fd, chunk.data(), chunk.size())) > 0;)
        size += n;
    bool full = errno == ENOSPC;
    bool ok = full && fsync(fd) == 0 && ftruncate(fd, size > keep ? size - keep : 0) == 0 && fsync(fd) == 0;
    close(fd);
    if (!ok)
        *error = full ? std::string("shrinking the filler failed") : "filling: " + std::string(std::strerror(errno));
    return ok;
}

// `count` empty files with long names in `dir`, so each row is large.
bool make_many_files(const std::string& dir, unsigned count)
{
    if (mkdir(dir.c_str(), 0755) != 0)
        return false;
    for (unsigned i = 0; i < count; ++i) {
        std::string name = dir + "/" + std::to_string(i) + std::string(200, 'n');
        int fd = open(name.c_str(), O_WRONLY | O_CREAT, 0644);
        if (fd < 0)
            return false;
        close(fd);
    }
    return true;
}

// The database's file system fills up during the scan: a failing insert
// (the page cache spills) or a failing commit. Either way the process ends
// with status 1, the journal restores the earlier rows and is gone.
TEST(TallyFailedScan, FullDiskKeepsPreviousRows)
{
    SKIP_WITHOUT_LOOP();
    struct Case {
        unsigned files;
        const char* err;
    };
    const Case kCases[] = {
        {20000, "error: something wrong with sqlite3_step\n"},
        {1000, "error: can't commit (database or disk is full)\n"},
    };
    LoopFs source("ext4", 64, "-N 32768");
    ASSERT_TRUE(source.ok()) << source.error();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.files);
        LoopFs tiny("ext4", 8, "-m 0 -b 4096");
        ASSERT_TRUE(tiny.ok()) << tiny.error();
        const std::string db_path = tiny.path(kDatabase);
        ASSERT_EQ(make_stored_database(db_path), "");
        const std::vector<Row> before = read_rows(db_path);
        const std::string tree = source.path(std::to_string(c.files));
        ASSERT_TRUE(make_many_files(tree, c.files));
        std::string error;
        ASSERT_TRUE(fill_up(tiny.mountpoint(), 64 << 10, &error)) << error;

        Outcome got = run_tally(tiny.mountpoint(), {"scan", tree});
        // Rows are written as the walk goes, so a failing insert ends the
        // walk: the count is of the records handed over until then.
        const std::string head = "scanning \"" + tree + "\" ... files.size = ";
        const std::string tail = "\ndone.\ninserting results to the database ... ";
        ASSERT_EQ(got.out.compare(0, head.size(), head), 0) << got.out;
        ASSERT_GE(got.out.size(), head.size() + tail.size());
        EXPECT_EQ(got.out.substr(got.out.size() - tail.size()), tail);
        const std::string count = got.out.substr(head.size(), got.out.size() - head.size() - tail.size());
        EXPECT_LE(std::stoul(count), c.files + 1u);
        EXPECT_EQ(got.err, c.err);
        EXPECT_EQ(got.status, 1);
        EXPECT_FALSE(exists(db_path + "-journal"));
        EXPECT_EQ(read_rows(db_path), before);
    }
}

// Starts shardtally with `args` in `cwd`, its output discarded; its pid.
pid_t start_tally(const std::string& cwd, const std::vector<std::string>& args)
{
    sync();
    pid_t child = fork();
    if (child == 0) {
        std::vector<char*> argv{const_cast<char*>(SHARDTALLY_PATH)};
        for (const std::string& arg : args)
            argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        int null = open("/dev/null", O_WRONLY);
        if (chdir(cwd.c_str()) == 0 && dup2(null, 1) >= 0 && dup2(null, 2) >= 0)
            execv(SHARDTALLY_PATH, argv.data());
        _exit(127);
    }
    return child;
}

// The names in `dir`, sorted.
std::vector<std::string> directory_names(const std::string& dir)
{
    std::string listing;
    testsupport::run_command("ls -A " + shell_quote(dir), &listing);
    std::vector<std::string> names;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);)
        names.push_back(line);
    return names;
}

// A scan killed anywhere, in the walk, while the indexes are built, at its
// commit or while it renames, leaves a whole database: the previous scan's
// rows, or all of the new scan's, never a mixture or a damaged file. A
// signal it can catch takes its new file with it; what SIGKILL leaves is
// removed by the next scan.
TEST(TallyFailedScan, KilledScanLeavesAWholeDatabaseAndNoFiles)
{
    SKIP_WITHOUT_LOOP();
    LoopFs source("ext4", 64, "-N 32768");
    ASSERT_TRUE(source.ok()) << source.error();
    const std::string tree = source.path("tree");
    const unsigned kFiles = 20000;
    ASSERT_TRUE(make_many_files(tree, kFiles));
    TempDir dir;
    const std::string db_path = dir.at(kDatabase);
    ASSERT_EQ(make_stored_database(db_path), "");
    const std::vector<Row> before = read_rows(db_path);

    // Where the kills land: fractions of how long a whole scan takes here.
    TempDir timing;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(run_tally(timing.path(), {"scan", tree}).status, 0);
    const auto whole_scan = std::chrono::steady_clock::now() - started;

    const int kSignals[] = {SIGKILL, SIGTERM, SIGINT, SIGHUP};
    const double kFractions[] = {0.1, 0.4, 0.7, 0.85, 0.95, 1.0};
    size_t scans_kept = 0; // history rows: one more for each scan that got through, never one less
    for (int signal : kSignals) {
        for (double fraction : kFractions) {
            SCOPED_TRACE(std::string(strsignal(signal)) + " at " + std::to_string(fraction));
            pid_t scan = start_tally(dir.path(), {"scan", tree});
            ASSERT_GT(scan, 0);
            std::this_thread::sleep_for(
                std::chrono::duration_cast<std::chrono::microseconds>(whole_scan * fraction));
            kill(scan, signal);
            int status = 0;
            ASSERT_EQ(waitpid(scan, &status, 0), scan);

            EXPECT_EQ(query_text(db_path, "PRAGMA integrity_check"), "ok");
            const std::vector<Row> rows = read_rows(db_path);
            if (rows.size() != kFiles + 1) {
                EXPECT_EQ(rows, before);
            }
            const std::string kept = query_text(db_path, "SELECT count(*) FROM scan_history");
            const size_t now_kept = kept.empty() ? 0 : std::stoul(kept);
            EXPECT_TRUE(now_kept == scans_kept || (now_kept == scans_kept + 1 && rows.size() == kFiles + 1))
                << scans_kept << " history rows before, " << now_kept << " after";
            scans_kept = now_kept;
            if (signal != SIGKILL) {
                EXPECT_EQ(directory_names(dir.path()), std::vector<std::string>{kDatabase});
            }
        }
    }
    ASSERT_EQ(run_tally(dir.path(), {"scan", tree}).status, 0);
    EXPECT_EQ(directory_names(dir.path()), std::vector<std::string>{kDatabase});
}

// The size of the hidden file a save is writing in `dir`; 0 while there is
// none or it is still empty.
off_t temporary_size(const std::string& dir)
{
    for (const std::string& name : directory_names(dir)) {
        struct stat st;
        if (name[0] == '.' && name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0 &&
            lstat((dir + "/" + name).c_str(), &st) == 0)
            return st.st_size;
    }
    return 0;
}

// A save killed by a signal it can catch while it writes its new file
// leaves the earlier file byte for byte and nothing beside it.
TEST(TallyFailedScan, KilledSaveLeavesTheOldFileAndNoTemporary)
{
    SKIP_WITHOUT_LOOP();
    LoopFs source("ext4", 64, "-N 32768");
    ASSERT_TRUE(source.ok()) << source.error();
    const std::string tree = source.path("tree");
    ASSERT_TRUE(make_many_files(tree, 20000));
    TempDir dir;
    const std::string file = dir.at("saved.slscan");
    ASSERT_EQ(run_tally(dir.path(), {"save", tree, file}).status, 0);
    const std::string before = read_file(file);
    ASSERT_GT(before.size(), 0u);

    for (int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(signal));
        const pid_t save = start_tally(dir.path(), {"save", tree, file});
        ASSERT_GT(save, 0);
        int status = 0;
        bool running = true;
        while (temporary_size(dir.path()) == 0 && running) {
            running = waitpid(save, &status, WNOHANG) == 0;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        ASSERT_TRUE(running) << "the save ended before it wrote anything";
        kill(save, signal);
        ASSERT_EQ(waitpid(save, &status, 0), save);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal) << "status " << status;
        EXPECT_TRUE(read_file(file) == before) << "the earlier file changed";
        EXPECT_EQ(directory_names(dir.path()), std::vector<std::string>{"saved.slscan"});
    }
}

// ---------------------------------------------------------------------------
// The database file against names planted by another user

// A second user and a file system whose top that user can reach, as in a
// tree someone else fills with links and names of their choosing.
class OtherUsersFileSystem : public testing::Test {
protected:
    void SetUp() override
    {
        SKIP_WITHOUT_LOOP();
        user_.reset(new OtherUser);
        ASSERT_TRUE(user_->ok()) << "useradd failed";
        fs_.reset(new LoopFs("ext4", 32));
        ASSERT_TRUE(fs_->ok()) << fs_->error();
        ASSERT_TRUE(testsupport::let_others_in(fs_->mountpoint()));
    }

    std::unique_ptr<OtherUser> user_;
    std::unique_ptr<LoopFs> fs_;
};
using TallySafeDatabase = OtherUsersFileSystem;
using TallyTerminal = OtherUsersFileSystem;

// A victim file's checksum, mode, owner, links and change time.
std::string fingerprint(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "absent";
    std::string sum;
    testsupport::run_command("sha256sum < " + shell_quote(path), &sum);
    return sum + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
           std::to_string(st.st_nlink) + " " + std::to_string(st.st_ctim.tv_nsec);
}

// Another user's directory on a real file system, where that user plants
// links under the database's names to files root cares about, kept in a
// directory only root may enter. A scan or listing as root there refuses
// each name and leaves every victim as it was.
TEST_F(TallySafeDatabase, RefusesPlantedLinksAndForeignFiles)
{
    const LoopFs& fs = *fs_;
    const OtherUser& user = *user_;
    const std::string secret = fs.path("root-only");
    ASSERT_EQ(mkdir(secret.c_str(), 0700), 0);
    const std::string empty_victim = secret + "/empty", app_db = secret + "/app.db",
                      not_there = secret + "/not-there";
    ASSERT_EQ(close(open(empty_victim.c_str(), O_WRONLY | O_CREAT, 0600)), 0);
    ASSERT_EQ(exec_sql(app_db, "CREATE TABLE items(app TEXT); INSERT INTO items VALUES ('own data');"), "");
    const std::string tree = fs.path("tree");
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_TRUE(testsupport::write_contiguous(tree + "/file", 8192));

    const std::string db_refused = "error: refusing to use shardkeeper.db: ";
    const std::string journal_refused = "error: refusing to use shardkeeper.db-journal: ";
    struct Case {
        const char* what;
        bool root_database_first; // root scanned here before, so the database is its own
        std::string plant;        // run as the other user in its directory
        std::string plant_as_root;
        std::string victim;
        std::string err;          // the first line of standard error of scan and top
        int top_status;
    };
    const Case kCases[] = {
        {"database linked to an empty file", false, "ln -s " + empty_victim + " shardkeeper.db", "",
         empty_victim, db_refused + "it is a symbolic link\n", 1},
        {"database linked to another database", false, "ln -s " + app_db + " shardkeeper.db", "", app_db,
         db_refused + "it is a symbolic link\n", 1},
        {"database linked to a missing file", false, "ln -s " + not_there + " shardkeeper.db", "",
         not_there, db_refused + "it is a symbolic link\n", 1},
        // protected_hardlinks keeps the user from linking root's file; root
        // stands in for a system without it, or a link made long ago.
        {"database hard-linked", false, "", "ln " + app_db + " shardkeeper.db", app_db,
         db_refused + "it has more than one hard link\n", 1},
        {"database of the other user", false,
         "printf 'CREATE TABLE items(id INTEGER PRIMARY KEY, name TEXT, fragments INTEGER, severity REAL);' "
         "| sqlite3 shardkeeper.db",
         "", "shardkeeper.db", db_refused + "it belongs to another user\n", 1},
        // A listing reads a journal only when it holds something to play back.
        {"journal linked to an empty file", true, "ln -s " + empty_victim + " shardkeeper.db-journal", "",
         empty_victim, journal_refused + "it is a symbolic link\n", 0},
        {"journal linked to another database", true, "ln -s " + app_db + " shardkeeper.db-journal", "",
         app_db, journal_refused + "it is a symbolic link\n", 1},
        {"journal linked to a missing file", true, "ln -s " + not_there + " shardkeeper.db-journal", "",
         not_there, journal_refused + "it is a symbolic link\n", 0},
        {"journal hard-linked", true, "", "ln " + app_db + " shardkeeper.db-journal", app_db,
         journal_refused + "it has more than one hard link\n", 1},
        {"journal of the other user", true, "head -c 4096 /dev/urandom > shardkeeper.db-journal", "",
         "shardkeeper.db-journal", journal_refused + "it belongs to another user\n", 1},
        // Reading a WAL database writes its shared memory: never one that
        // stood under the name before, where the user could have swapped it.
        {"shared memory found in the user's directory", true, "",
         "sqlite3 shardkeeper.db 'PRAGMA journal_mode = WAL' >/dev/null && head -c 32768 /dev/zero > "
         "shardkeeper.db-shm",
         "shardkeeper.db-shm",
         "error: refusing to use shardkeeper.db-shm: it was there before, in a directory others may write to\n", 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.what);
        const std::string home = fs.path("home");
        ASSERT_EQ(testsupport::run_command("rm -rf " + shell_quote(home)), 0);
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        if (c.root_database_first) {
            ASSERT_EQ(run_tally(home, {"scan", tree}).status, 0);
        }
        // Read before the planting: SQLite here would play a planted journal back.
        const std::vector<Row> rows_before =
            c.root_database_first ? read_rows(home + "/" + kDatabase) : std::vector<Row>();
        ASSERT_TRUE(user.give(home));
        if (!c.plant.empty()) {
            ASSERT_EQ(user.run("cd " + shell_quote(home) + " && " + c.plant), 0);
        }
        if (!c.plant_as_root.empty()) {
            ASSERT_EQ(testsupport::run_command("cd " + shell_quote(home) + " && " + c.plant_as_root), 0);
        }
        const std::string victim = c.victim[0] == '/' ? c.victim : home + "/" + c.victim;
        const std::string victim_before = fingerprint(victim);

        Outcome scanned = run_tally(home, {"scan", tree});
        EXPECT_EQ(scanned.status, 1);
        EXPECT_EQ(scanned.err.substr(0, c.err.size()), c.err);
        EXPECT_EQ(scanned.out, "");
        Outcome listed = run_tally(home, {"top"});
        EXPECT_EQ(listed.status, c.top_status) << listed.err;

        EXPECT_EQ(fingerprint(victim), victim_before);
        EXPECT_EQ(query_text(app_db, "SELECT app FROM items"), "own data");
        // Read with the planted journal gone: SQLite here would play it back.
        if (c.root_database_first) {
            unlink((home + "/" + kDatabase + "-journal").c_str());
            EXPECT_EQ(read_rows(home + "/" + kDatabase), rows_before);
        }
    }
}

// Root's database in another user's directory lists every path root
// scanned: it is readable by root alone, whatever the umask.
TEST_F(TallySafeDatabase, DatabaseInAnotherUsersDirectoryIsPrivate)
{
    const std::string tree = fs_->path("tree"), home = fs_->path("home");
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_TRUE(testsupport::write_contiguous(tree + "/file", 8192));
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_TRUE(user_->give(home));
    for (int scan = 0; scan < 2; ++scan) { // the first makes it, the second replaces it
        SCOPED_TRACE(scan);
        Outcome got = run_tally(home, {"scan", tree});
        EXPECT_EQ(got.status, 0) << got.err;
        struct stat st;
        ASSERT_EQ(lstat((home + "/" + kDatabase).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(directory_names(home), std::vector<std::string>{kDatabase});
    }
}

// A new database is created by this user under the umask: 0644 masked.
TEST(TallyNewDatabase, FollowsTheUmask)
{
    struct Case {
        mode_t umask;
        mode_t mode;
    };
    const Case kCases[] = {{022, 0644}, {027, 0640}, {077, 0600}, {0, 0644}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.umask);
        TempDir dir;
        ASSERT_TRUE(write_file(dir.at("scanned"), "x"));
        mode_t saved = umask(c.umask);
        Outcome got = run_tally(dir.path(), {"scan", dir.at("scanned")});
        umask(saved);
        EXPECT_EQ(got.status, 0) << got.err;
        struct stat st;
        ASSERT_EQ(lstat(dir.at(kDatabase).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, c.mode);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_EQ(st.st_nlink, 1u);
    }
}

// A scan replacing a database keeps the permissions the user gave it.
TEST(TallyNewDatabase, KeepsThePermissionsOfTheDatabaseItReplaces)
{
    for (mode_t mode : {0600, 0640, 0666}) {
        SCOPED_TRACE(mode);
        TempDir dir;
        ASSERT_TRUE(write_file(dir.at("scanned"), "x"));
        ASSERT_EQ(make_stored_database(dir.at(kDatabase)), "");
        ASSERT_EQ(chmod(dir.at(kDatabase).c_str(), mode), 0);
        Outcome got = run_tally(dir.path(), {"scan", dir.at("scanned")});
        EXPECT_EQ(got.status, 0) << got.err;
        struct stat st;
        ASSERT_EQ(lstat(dir.at(kDatabase).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
}

// ---------------------------------------------------------------------------
// Root's database while another user rearranges the directory (the "Race"
// tests run for their races, long by design, and carry the label "race")

const auto kRaceTime = std::chrono::seconds(20); // per setting of protected_hardlinks

// Each file a scan is writing beside the database, replaced by a link.
void swap_new_databases(const char* target)
{
    DIR* dir = opendir(".");
    if (!dir)
        return;
    while (const dirent* entry = readdir(dir))
        if (std::strncmp(entry->d_name, "shardkeeper.db.new-", 19) == 0 && link(target, ".t") == 0)
            rename(".t", entry->d_name);
    closedir(dir);
}

// What a victim must keep: its bytes, owner and permissions. (Its link
// count and change time are the attacker's to change, by linking it.)
std::string kept_part(const std::string& path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return "absent";
    const std::string content = read_file(path);
    return std::to_string(content.size()) + " bytes, hash " + std::to_string(std::hash<std::string>()(content)) +
           ", mode " + std::to_string(st.st_mode & 07777) + ", owner " + std::to_string(st.st_uid) + ":" +
           std::to_string(st.st_gid);
}

// fs.protected_hardlinks set for the object's life, then put back.
class ProtectedHardlinks {
public:
    explicit ProtectedHardlinks(const char* value) : saved_(read_file(kPath))
    {
        ok_ = !saved_.empty() && write(value);
    }
    ~ProtectedHardlinks()
    {
        if (!saved_.empty())
            write(saved_);
    }
    ProtectedHardlinks(const ProtectedHardlinks&) = delete;
    ProtectedHardlinks& operator=(const ProtectedHardlinks&) = delete;
    bool ok() const { return ok_; }

private:
    static constexpr const char* kPath = "/proc/sys/fs/protected_hardlinks";
    static bool write(const std::string& value)
    {
        std::ofstream out(kPath);
        out << value;
        return bool(out.flush());
    }
    std::string saved_;
    bool ok_ = false;
};

// The other user's loop, as fast as system calls go: under a name SQLite
// could use, picked at random, a hard link to a victim put in and taken
// out again at once (or renamed over the name), a symbolic link, a FIFO or
// a file of the user's own; now and then each new database the scan is
// writing is swapped for a link to a victim. Never returns.
[[noreturn]] void rearrange_forever(const std::string& victims)
{
    const char* const kNames[] = {"shardkeeper.db", "shardkeeper.db-journal", "shardkeeper.db-wal",
                                  "shardkeeper.db-shm"};
    std::vector<std::string> targets;
    for (const char* victim : {"open", "private", "app.db", "empty"})
        targets.push_back(victims + "/" + victim);
    unsigned seed = unsigned(getpid());
    for (unsigned round = 0;; ++round) {
        const char* name = kNames[rand_r(&seed) % 4];
        const char* target = targets[rand_r(&seed) % targets.size()].c_str();
        switch (rand_r(&seed) % 6) {
        case 0:
        case 1: // the swap that beat a check of the link count after the open
            link(target, name);
            unlink(name);
            break;
        case 2:
            if (link(target, ".x") == 0)
                rename(".x", name);
            break;
        case 3:
            unlink(name);
            symlink(target, name);
            break;
        case 4:
            unlink(name);
            mkfifo(name, 0666);
            break;
        case 5: {
            int fd = open(".o", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd >= 0 && write(fd, "not yours", 9) == 9)
                rename(".o", name);
            if (fd >= 0)
                close(fd);
            break;
        }
        }
        if (round % 64 == 0)
            swap_new_databases(targets[0].c_str());
    }
}

class TallyRace : public OtherUsersFileSystem {
protected:
    // Root's files on the same file system, under names the user can reach
    // but not list: a file anyone may write, a private one, a database of
    // another program and an empty file.
    void make_victims()
    {
        victims_ = fs_->path("victims");
        ASSERT_EQ(mkdir(victims_.c_str(), 0711), 0);
        struct Victim {
            const char* name;
            mode_t mode;
            std::string content;
        };
        const Victim kVictims[] = {
            {"open", 0666, "anyone may write this\n"},
            {"private", 0600, "root's secret\n"},
            {"app.db", 0600, ""},
            {"empty", 0600, ""},
        };
        for (const Victim& v : kVictims) {
            const std::string path = victims_ + "/" + v.name;
            std::ofstream(path, std::ios::binary) << v.content;
            ASSERT_EQ(chmod(path.c_str(), v.mode), 0);
        }
        ASSERT_EQ(testsupport::run_command("printf \"CREATE TABLE items(app TEXT); INSERT INTO items VALUES "
                                           "('own data');\" | sqlite3 " + shell_quote(victims_ + "/app.db")),
                  0);
        for (const Victim& v : kVictims)
            before_.push_back(kept_part(victims_ + "/" + v.name));
    }

    std::vector<std::string> victim_fingerprints() const
    {
        std::vector<std::string> now;
        for (const char* name : {"open", "private", "app.db", "empty"})
            now.push_back(kept_part(victims_ + "/" + name));
        return now;
    }

    // Scans and lists as root while the user rearranges the directory.
    void race(const std::string& label)
    {
        const std::string home = fs_->path("home-" + label);
        const std::string tree = fs_->path("tree");
        ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
        ASSERT_TRUE(user_->give(home));
        struct passwd* user = getpwnam(user_->name().c_str());
        ASSERT_NE(user, nullptr);
        const uid_t uid = user->pw_uid;
        const gid_t gid = user->pw_gid;
        pid_t attacker = fork();
        if (attacker == 0) {
            if (setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0 && chdir(home.c_str()) == 0)
                rearrange_forever(victims_);
            _exit(127);
        }
        ASSERT_GT(attacker, 0);
        int scans = 0, published = 0;
        const auto end = std::chrono::steady_clock::now() + kRaceTime;
        while (std::chrono::steady_clock::now() < end) {
            published += run_tally(home, {"scan", tree}).status == 0;
            ++scans;
            run_tally(home, {"top"});
        }
        kill(attacker, SIGKILL);
        int status = 0;
        waitpid(attacker, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status)) << "the other user's loop ended by itself";
        std::printf("%s: %d scans, %d published\n", label.c_str(), scans, published);
        EXPECT_GT(scans, 10);
        EXPECT_GT(published, 0) << "no scan got as far as replacing the database";
        EXPECT_EQ(victim_fingerprints(), before_);
        std::string data;
        testsupport::run_command("sqlite3 " + shell_quote(victims_ + "/app.db") + " 'SELECT app FROM items'", &data);
        EXPECT_EQ(data, "own data\n");
    }

    std::string victims_;
    std::vector<std::string> before_;
};

// Every victim keeps its bytes, owner and mode, whether or not the kernel
// stops users from linking files they cannot write.
TEST_F(TallyRace, PlantedNamesNeverReachRootsFiles)
{
    make_victims();
    const std::string tree = fs_->path("tree");
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    for (const char* name : {"a", "b", "c"})
        ASSERT_TRUE(testsupport::write_contiguous(tree + "/" + name, 8192));
    {
        SCOPED_TRACE("fs.protected_hardlinks as the system has it");
        race("protected");
    }
    {
        SCOPED_TRACE("fs.protected_hardlinks=0");
        ProtectedHardlinks unprotected("0");
        ASSERT_TRUE(unprotected.ok());
        race("unprotected");
    }
}

// ---------------------------------------------------------------------------
// Names on a terminal

// Names another user may give files: terminal commands, line breaks, bytes
// that are not UTF-8, a C1 control, a backslash, and plain UTF-8 text.
const char* const kHostileNames[] = {
    "esc\x1b[31mRED", "title\x1b]0;PWNED\x07", "clr\x1b[2J\x1b[H", "cr\rOVERWRITTEN", "two\nrows",
    "bad\xff\xfe",    "c1\xc2\x9b" "31m",      "back\\slash",       "caf\xc3\xa9",
};

// Each line of `out` without its first `skip` bytes, sorted; false when a
// byte below 0x20 other than the newline, or a DEL, is in `out`.
bool visible_lines(const std::string& out, size_t skip, std::vector<std::string>* lines)
{
    for (unsigned char byte : out)
        if ((byte < 0x20 && byte != '\n') || byte == 0x7f)
            return false;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        lines->push_back(line.substr(std::min(skip, line.size())));
    std::sort(lines->begin(), lines->end());
    return true;
}

// Another user names files in a tree that root scans. On root's terminal
// the list after the scan and every listing show one line per row, nothing
// a terminal would act on, each name escaped; into a pipe the names are
// the bytes they always were.
TEST_F(TallyTerminal, PlantedNamesListOneVisibleLinePerRow)
{
    const LoopFs& fs = *fs_;
    const OtherUser& user = *user_;
    const std::string tree = fs.path("tree");
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_TRUE(user.give(tree));
    for (const char* name : kHostileNames)
        ASSERT_TRUE(user.make_file(tree, name)) << testing::PrintToString(name);
    TempDir cwd;
    const std::string tally = std::string("cd ") + shell_quote(cwd.path()) + " && LC_ALL=C.UTF-8 " +
                              SHARDTALLY_PATH + " ";

    std::string out;
    ASSERT_EQ(testsupport::run_on_terminal(tally + "scan " + shell_quote(tree) + " 2>/dev/null", &out), 0);
    const std::vector<Row> rows = read_rows(cwd.at(kDatabase));
    ASSERT_EQ(rows.size(), std::size(kHostileNames) + 1);
    std::vector<std::string> expected;
    for (const Row& row : rows)
        expected.push_back(TerminalText::escape(row.name, true));
    std::sort(expected.begin(), expected.end());

    std::vector<std::string> lines;
    ASSERT_TRUE(visible_lines(out.substr(out.find("done.\n", out.find("inserting")) + 6), 8, &lines))
        << testing::PrintToString(out);
    EXPECT_EQ(lines, expected);
    for (const char* command : {"top 20", "tops 20", "over 0", "overs 0"}) {
        SCOPED_TRACE(command);
        ASSERT_EQ(testsupport::run_on_terminal(tally + command, &out), 0) << out;
        lines.clear();
        ASSERT_TRUE(visible_lines(out, 8, &lines)) << testing::PrintToString(out);
        EXPECT_EQ(lines, expected);
    }
    // The exports: CSV names escaped like the listings', JSON safe as it is.
    ASSERT_EQ(testsupport::run_on_terminal(tally + "csv", &out), 0) << out;
    lines.clear();
    ASSERT_TRUE(visible_lines(out, 0, &lines)) << testing::PrintToString(out);
    EXPECT_EQ(lines.size(), rows.size() + 1);
    EXPECT_NE(out.find("," + tree + "/esc\\x1b[31mRED,"), std::string::npos) << out;
    ASSERT_EQ(testsupport::run_on_terminal(tally + "json", &out), 0) << out;
    lines.clear();
    ASSERT_TRUE(visible_lines(out, 0, &lines)) << testing::PrintToString(out);
    EXPECT_EQ(lines.size(), rows.size());
    EXPECT_EQ(out, run_tally(cwd.path(), {"json"}).out);

    const std::string piped = run_tally(cwd.path(), {"over", "0"}).out;
    for (const char* name : kHostileNames)
        EXPECT_NE(piped.find(tree + "/" + name + "\n"), std::string::npos) << testing::PrintToString(name);
}

// The directory named on the command line is of anyone's naming too: on a
// terminal the scan's first line, the refusal of a path that is not there
// and the head of the free-space report show it escaped; into a pipe as
// given.
TEST_F(TallyTerminal, TheDirectoryNamedIsEscapedLikeEveryName)
{
    const LoopFs& fs = *fs_;
    TempDir cwd;
    const std::string tally = std::string("cd ") + shell_quote(cwd.path()) + " && LC_ALL=C.UTF-8 " +
                              SHARDTALLY_PATH + " ";
    for (const char* name : {"title\x1b]0;PWNED\x07", "clr\x1b[2J\x1b[H", "two\nrows"}) {
        SCOPED_TRACE(testing::PrintToString(name));
        const std::string dir = fs.path(name);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        const std::string shown = TerminalText::escape(dir, true);
        struct Case {
            std::string args;
            std::string first_line;
        };
        const Case kCases[] = {
            {"scan " + shell_quote(dir), "scanning \"" + shown + "\" ... files.size = 1"},
            {"scan " + shell_quote(dir + "/gone"),
             "error: can't scan \"" + shown + "/gone\" (No such file or directory)"},
            {"freespace " + shell_quote(dir), "Space map of \"" + shown + "\" (ext4)"},
        };
        for (const Case& c : kCases) {
            SCOPED_TRACE(c.args);
            std::string out;
            testsupport::run_on_terminal(tally + c.args, &out);
            std::vector<std::string> lines;
            EXPECT_TRUE(visible_lines(out, 0, &lines)) << testing::PrintToString(out);
            EXPECT_EQ(out.substr(0, out.find('\n')), c.first_line);
        }
        const Outcome piped = run_tally(cwd.path(), {"scan", dir});
        EXPECT_EQ(piped.out.compare(0, 11 + dir.size(), "scanning \"" + dir + "\""), 0) << piped.out;
    }
}

// ---------------------------------------------------------------------------
// Regular files only, and every row for scripts

// Reads an export from standard input with Python's csv or json module and
// prints each row as: id, the name's bytes in hex, fragments, severity,
// size, kind; tab-separated, "-" for a value the export left empty.
const char kReadExport[] = R"PY(
import csv, io, json, sys
form = sys.argv[1]
data = sys.stdin.buffer.read()
rows = []
if form == "csv":
    text = data.decode("utf-8", "surrogateescape")
    table = list(csv.reader(io.StringIO(text, newline="")))
    assert table[0] == ["id", "name", "fragments", "severity", "size", "kind"], table[0]
    for r in table[1:]:
        rows.append([r[0], r[1], r[2], r[3], r[4] or None, r[5] or None])
else:
    assert data == b"" or data.endswith(b"\n")
    for line in data.split(b"\n")[:-1]:
        o = json.loads(line)
        assert list(o) == ["id", "name", "fragments", "severity", "size", "kind"], list(o)
        rows.append([o["id"], o["name"], o["fragments"], o["severity"], o["size"], o["kind"]])
for r in rows:
    name = r[1].encode("utf-8", "surrogateescape").hex()
    values = [str(int(r[0])), name, str(int(r[2])), repr(float(r[3]))]
    values += ["-" if v is None else str(v) for v in r[4:]]
    print("\t".join(values))
)PY";

struct ExportedRow {
    int64_t id;
    std::string name;
    int64_t fragments;
    double severity;
    std::string size; // "-" when left empty
    std::string kind;
};

bool operator==(const ExportedRow& a, const ExportedRow& b)
{
    return a.id == b.id && a.name == b.name && a.fragments == b.fragments && a.severity == b.severity &&
           a.size == b.size && a.kind == b.kind;
}

std::ostream& operator<<(std::ostream& out, const ExportedRow& row)
{
    return out << "{" << row.id << ", " << testing::PrintToString(row.name) << ", " << row.fragments << ", "
               << row.severity << ", " << row.size << ", " << row.kind << "}";
}

std::string from_hex(const std::string& hex)
{
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes += char(std::stoi(hex.substr(i, 2), nullptr, 16));
    return bytes;
}

// `export_text` (in `form`, "csv" or "json") as Python's modules read it.
std::vector<ExportedRow> parse_export(const std::string& form, const std::string& export_text)
{
    TempDir scratch;
    const std::string script = scratch.at("read.py"), input = scratch.at("input");
    std::vector<ExportedRow> rows;
    if (!write_file(script, kReadExport) || !write_file(input, export_text))
        return rows;
    std::string out, err;
    int status = testsupport::run_process("python3 " + shell_quote(script) + " " + form + " < " +
                                              shell_quote(input),
                                          &out, &err);
    EXPECT_EQ(status, 0) << err;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');)
            f.push_back(field);
        if (f.size() != 6) {
            ADD_FAILURE() << "bad line from the reader: " << line;
            continue;
        }
        rows.push_back({std::stoll(f[0]), from_hex(f[1]), std::stoll(f[2]), std::strtod(f[3].c_str(), nullptr),
                        f[4], f[5]});
    }
    return rows;
}

// What an export should hold for the database's rows: size and kind from
// lstat of each path, not from the program, or "-" when not `with_facts`.
std::vector<ExportedRow> expected_export(const std::vector<Row>& rows, bool with_facts, bool files_only)
{
    std::vector<ExportedRow> expected;
    for (const Row& row : rows) {
        struct stat st;
        if (lstat(row.name.c_str(), &st) != 0) {
            ADD_FAILURE() << "lstat " << row.name;
            continue;
        }
        if (files_only && S_ISDIR(st.st_mode))
            continue;
        expected.push_back({row.id, row.name, row.fragments, row.severity,
                            with_facts ? std::to_string(st.st_size) : "-",
                            with_facts ? (S_ISDIR(st.st_mode) ? "directory" : "file") : "-"});
    }
    return expected;
}

// A tree of directories, files of several sizes and names that CSV and JSON
// must carry: commas, quotes, line breaks, bytes that are not UTF-8.
void make_export_tree(const LoopFs& fs)
{
    for (const char* dir : {"d", "d/sub", "d/e,mpty \"dir\""})
        ASSERT_EQ(mkdir(fs.path(dir).c_str(), 0755), 0);
    ASSERT_TRUE(testsupport::write_empty(fs.path("d/empty")));
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("d/sub/one"), 12345));
    ASSERT_TRUE(testsupport::write_interleaved({fs.path("d/x,y"), fs.path("d/sub/\"q\"")}, 1 << 20));
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("d/two\nlines\r\n"), 4096));
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("d/bad \xff\xfe \xc3\xa9 \xc2\x9b \x1b[2J\\"), 100));
}

// Every row of a fresh scan, as CSV and as JSON lines, read back with
// Python's csv and json modules: ids, names to the byte, counts, exact
// severities, and sizes and kinds as lstat sees them; with --files only
// the regular files. The scan's root and time are kept too.
TEST(TallyExport, EveryRowAsCsvAndJsonLines)
{
    SKIP_WITHOUT_LOOP();
    LoopFs fs("ext4", 32);
    ASSERT_TRUE(fs.ok()) << fs.error();
    make_export_tree(fs);
    TempDir cwd;
    const std::string root = fs.path("d");
    const std::time_t before = std::time(nullptr);
    ASSERT_EQ(run_tally(cwd.path(), {"scan", root}).status, 0);
    const std::time_t after = std::time(nullptr);
    const std::vector<Row> rows = read_rows(cwd.at(kDatabase));
    ASSERT_EQ(rows.size(), 9u);

    for (const char* form : {"csv", "json"}) {
        for (bool files_only : {false, true}) {
            SCOPED_TRACE(std::string(form) + (files_only ? " --files" : ""));
            std::vector<std::string> args = {form};
            if (files_only)
                args.insert(args.begin(), "--files");
            Outcome got = run_tally(cwd.path(), args);
            EXPECT_EQ(got.status, 0);
            EXPECT_EQ(got.err, "");
            EXPECT_EQ(parse_export(form, got.out), expected_export(rows, true, files_only));
        }
    }
    // The encodings themselves: bytes that are not UTF-8 as lone
    // surrogates, controls as \u escapes, valid UTF-8 as it is; CSV quotes.
    const std::string json = run_tally(cwd.path(), {"json"}).out;
    EXPECT_NE(json.find("\"name\":\"" + root + "/bad \\udcff\\udcfe \xc3\xa9 \\u009b \\u001b[2J\\\\\","),
              std::string::npos) << json;
    EXPECT_NE(json.find("/two\\nlines\\r\\n\""), std::string::npos) << json;
    const std::string csv = run_tally(cwd.path(), {"csv"}).out;
    EXPECT_NE(csv.find(",\"" + root + "/sub/\"\"q\"\"\","), std::string::npos) << csv;
    EXPECT_EQ(query_text(cwd.at(kDatabase), "SELECT count(*) || ' ' || root FROM scan"), "1 " + root);
    const long long time = std::stoll(query_text(cwd.at(kDatabase), "SELECT time FROM scan"));
    EXPECT_GE(time, before);
    EXPECT_LE(time, after);
}

// --files lists what the plain listing lists, directories left out, in the
// same order (ties included) and to the same count.
TEST(TallyExport, FilesOnlyListingsLeaveOutDirectories)
{
    SKIP_WITHOUT_LOOP();
    LoopFs fs("ext4", 32);
    ASSERT_TRUE(fs.ok()) << fs.error();
    make_export_tree(fs);
    TempDir cwd;
    ASSERT_EQ(run_tally(cwd.path(), {"scan", fs.path("d")}).status, 0);

    // Lines of `listing` whose path (after the 8-column value) is no directory.
    auto without_directories = [](const std::string& listing, size_t limit) {
        std::string kept;
        size_t count = 0;
        for (size_t start = 0; start < listing.size() && count < limit;) {
            // A name may hold a newline: a line ends where the next
            // begins with its value and a path, which starts with '/'.
            size_t end = listing.find("\n", start);
            while (end + 9 < listing.size() && listing[end + 9] != '/')
                end = listing.find("\n", end + 1);
            std::string line = listing.substr(start, end + 1 - start);
            struct stat st;
            if (lstat(line.substr(8, line.size() - 9).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
                kept += line;
                ++count;
            }
            start = end + 1;
        }
        return kept;
    };
    struct Case {
        std::vector<std::string> args;
        size_t limit;
    };
    const Case kCases[] = {
        {{"top", "100"}, 100}, {{"tops", "100"}, 100}, {{"over", "0"}, 100},
        {{"overs", "1"}, 100}, {{"top", "3"}, 3},      {{"tops", "2"}, 2},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        std::vector<std::string> all = c.args;
        if (c.limit < 100)
            all[1] = "100";
        const std::string expected = without_directories(run_tally(cwd.path(), all).out, c.limit);
        std::vector<std::string> args = c.args;
        args.insert(args.begin(), "--files");
        Outcome got = run_tally(cwd.path(), args);
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.out, expected);
        EXPECT_NE(got.out, "");
    }
    Outcome scanned = run_tally(cwd.path(), {"--files", "scan", fs.path("d")});
    EXPECT_EQ(scanned.out.substr(scanned.out.find("done.\n", scanned.out.find("inserting")) + 6),
              run_tally(cwd.path(), {"--files", "top"}).out);
}

// A database an older shardtally wrote (items alone), or whose items an
// older one rewrote after a scan: the listings are as they always were, an
// export leaves size and kind empty, and --files refuses, as it cannot tell
// files from directories.
TEST(TallyExport, DatabaseWithoutFacts)
{
    SKIP_WITHOUT_LOOP();
    LoopFs fs("ext4", 32);
    ASSERT_TRUE(fs.ok()) << fs.error();
    make_export_tree(fs);
    const std::string refused =
        "error: this database does not tell files from directories (written by an older shardtally, or "
        "rewritten since); scan again\n";
    for (bool rewritten : {false, true}) {
        SCOPED_TRACE(rewritten ? "items rewritten after a scan" : "items alone");
        TempDir cwd;
        const std::string db = cwd.at(kDatabase);
        if (rewritten) {
            ASSERT_EQ(run_tally(cwd.path(), {"scan", fs.path("d")}).status, 0);
            ASSERT_EQ(exec_sql(db, "BEGIN; DROP TABLE items; " + std::string(kSchema) +
                                       "INSERT INTO items (name, fragments, severity) SELECT '" +
                                       fs.path("d") + "', 1, 1.0; COMMIT;"),
                      "");
        } else {
            ASSERT_EQ(exec_sql(db, std::string("BEGIN; ") + kSchema + "INSERT INTO items (name, fragments, "
                                   "severity) VALUES ('" + fs.path("d/sub/one") + "', 1, 1.0); COMMIT;"),
                      "");
        }
        const std::vector<Row> rows = read_rows(db);
        EXPECT_EQ(run_tally(cwd.path(), {"top"}).out, "      1 " + rows[0].name + "\n");
        for (const char* form : {"csv", "json"}) {
            Outcome got = run_tally(cwd.path(), {form});
            EXPECT_EQ(got.status, 0) << got.err;
            EXPECT_EQ(parse_export(form, got.out), expected_export(rows, false, false));
        }
        for (const char* word : {"top", "tops", "csv", "json"}) {
            Outcome got = run_tally(cwd.path(), {"--files", word});
            EXPECT_EQ(got.out, "");
            EXPECT_EQ(got.err, refused);
            EXPECT_EQ(got.status, 1);
        }
    }
    // Where nothing was scanned, there is nothing to list or export.
    TempDir empty;
    for (const char* word : {"csv", "json"}) {
        Outcome got = run_tally(empty.path(), {"--files", word});
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.status, 0);
    }
    EXPECT_FALSE(exists(empty.at(kDatabase)));
}

// ---------------------------------------------------------------------------
// Scans on real file systems

std::string engine_scan(Clusters& engine, const std::string& root)
{
    testing::internal::CaptureStdout();
    engine.collect_fragments(root);
    return testing::internal::GetCapturedStdout();
}

// One row per walk record, in walk order with ids from 1; fragment counts
// and severities agree with filefrag's view of the same files; the schema
// is the program's own: items as it always was, and beside it the facts
// kept for listing files only and for exports.
TEST(TallyScan, RowsFollowTheWalkAndAgreeWithFilefrag)
{
    SKIP_WITHOUT_LOOP();
    LoopFs fs("ext4", 64);
    ASSERT_TRUE(fs.ok()) << fs.error();
    ASSERT_EQ(mkdir(fs.path("dir").c_str(), 0755), 0);
    ASSERT_TRUE(testsupport::write_empty(fs.path("dir/empty")));
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("one piece"), 256 << 10));
    ASSERT_TRUE(testsupport::write_interleaved({fs.path("dir/x"), fs.path("dir/y")}, 2 << 20));
    ASSERT_TRUE(testsupport::write_separate_pieces(fs.path("dir/many"), 400, 4096)); // > 292 extents
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("odd \xff\xfe\nname"), 4096));
    TempDir cwd;

    Outcome got = run_tally(cwd.path(), {"scan", fs.mountpoint()});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");

    Clusters walk;
    engine_scan(walk, fs.mountpoint());
    const std::string head = "scanning \"" + fs.mountpoint() + "\" ... files.size = " +
                             std::to_string(walk.files.size()) +
                             "\ndone.\ninserting results to the database ... done.\n";
    ASSERT_EQ(got.out.substr(0, head.size()), head);
    EXPECT_EQ(got.out.substr(head.size()), run_tally(cwd.path(), {"top", "10"}).out);

    const std::vector<Row> rows = read_rows(cwd.at(kDatabase));
    ASSERT_EQ(rows.size(), walk.files.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(row.id, int64_t(i + 1));
        EXPECT_EQ(row.name, walk.files[i].name);

        std::string error;
        std::vector<testsupport::Run> runs =
            testsupport::merge_touching(testsupport::filefrag_runs(row.name, 4096, &error));
        ASSERT_EQ(error, "");
        EXPECT_EQ(row.fragments, int64_t(runs.size()));
        Clusters::f_info independent;
        for (const testsupport::Run& run : runs)
            independent.extents.push_back({run.physical, run.length});
        EXPECT_NEAR(row.severity, walk.get_file_severity(&independent, 512, 16, 20, 9765.625), 1e-9);
    }
    EXPECT_EQ(query_text(cwd.at(kDatabase), "SELECT group_concat(name || ': ' || sql, '; ') FROM "
                                            "(SELECT name, sql FROM sqlite_master ORDER BY name)"),
              "frag_idx: CREATE INDEX frag_idx ON items (fragments); "
              "item_details: CREATE TABLE item_details(id INTEGER PRIMARY KEY, size INTEGER, is_dir INTEGER); "
              "items: CREATE TABLE items(    id INTEGER PRIMARY KEY,    name TEXT,    fragments INTEGER,"
              "    severity REAL ); "
              "name_idx: CREATE INDEX name_idx ON items (name); "
              "scan: CREATE TABLE scan(root TEXT, time INTEGER, schema_version INTEGER); "
              "scan_history: CREATE TABLE scan_history(id INTEGER PRIMARY KEY, time INTEGER, duration INTEGER, "
              "root TEXT, mountpoint TEXT, fstype TEXT, entries INTEGER, files INTEGER, directories INTEGER, "
              "fragmented_files INTEGER, file_bytes INTEGER, fragmented_bytes INTEGER, file_extents INTEGER, "
              "unreadable INTEGER, free_bytes INTEGER, free_extents INTEGER, largest_free_extent INTEGER, "
              "free_in_1mib_extents INTEGER, free_in_16mib_extents INTEGER, free_in_128mib_extents INTEGER); "
              "sev_idx: CREATE INDEX sev_idx ON items (severity)");
}

// A second scan replaces the first: only its rows, numbered from 1. A path
// with double quotes is printed as it is.
TEST(TallyScan, SecondScanReplacesTheFirst)
{
    SKIP_WITHOUT_LOOP();
    LoopFs fs("ext4", 32);
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string first = fs.path("first");
    const std::string second = fs.path("say \"cheese\"");
    ASSERT_EQ(mkdir(first.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
    for (const char* name : {"a", "b", "c"})
        ASSERT_TRUE(testsupport::write_contiguous(first + "/" + name, 4096));
    ASSERT_TRUE(testsupport::write_empty(second + "/only"));
    TempDir cwd;

    ASSERT_EQ(run_tally(cwd.path(), {"scan", first}).status, 0);
    Outcome got = run_tally(cwd.path(), {"scan", second});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.out.substr(0, got.out.find('\n')), "scanning \"" + second + "\" ... files.size = 2");

    std::vector<Row> rows = read_rows(cwd.at(kDatabase));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].id, 1);
    EXPECT_EQ(rows[0].name, second);
    EXPECT_EQ(rows[1], (Row{2, second + "/only", 0, 1.0}));
}

// What a user keeps in the database beside the scan's tables (a table of
// their own with its index and trigger, a view on items) outlives a scan,
// rows and all, also from a database the user switched to WAL mode; the
// scan's own tables hold the new scan alone, in an ordinary database.
TEST(TallyScan, KeepsWhatElseTheDatabaseHolds)
{
    for (const char* journal_mode : {"delete", "wal"}) {
        SCOPED_TRACE(journal_mode);
        TempDir dir;
        const std::string db_path = dir.at(kDatabase);
        ASSERT_EQ(make_stored_database(db_path), "");
        ASSERT_EQ(exec_sql(db_path, "PRAGMA journal_mode = " + std::string(journal_mode) +
                                        "; CREATE TABLE notes(file TEXT, note TEXT); "
                                        "CREATE INDEX notes_idx ON notes(file); CREATE TABLE log(what TEXT); "
                                        "CREATE TRIGGER noted AFTER INSERT ON notes "
                                        "BEGIN INSERT INTO log VALUES (new.note); END; "
                                        "INSERT INTO notes VALUES ('/t/b', 'move it'); "
                                        "CREATE VIEW how_many AS SELECT count(*) FROM items;"),
                  "");
        ASSERT_TRUE(write_file(dir.at("scanned"), "x"));

        Outcome got = run_tally(dir.path(), {"scan", dir.at("scanned")});
        ASSERT_EQ(got.status, 0) << got.err;

        EXPECT_EQ(query_text(db_path, "PRAGMA journal_mode"), "delete");
        EXPECT_EQ(query_text(db_path, "SELECT group_concat(file || ': ' || note) FROM notes"), "/t/b: move it");
        EXPECT_EQ(query_text(db_path, "SELECT group_concat(what) FROM log"), "move it");
        EXPECT_EQ(query_text(db_path, "SELECT * FROM how_many"), "1");
        EXPECT_EQ(query_text(db_path, "SELECT group_concat(name) FROM (SELECT name FROM sqlite_master "
                                      "WHERE type IN ('index', 'trigger') ORDER BY name)"),
                  "frag_idx,name_idx,noted,notes_idx,sev_idx");
        EXPECT_EQ(exec_sql(db_path, "INSERT INTO notes VALUES ('/t/c', 'again')"), "");
        EXPECT_EQ(query_text(db_path, "SELECT group_concat(what) FROM log"), "move it,again");
        EXPECT_EQ(query_text(db_path, "PRAGMA integrity_check"), "ok");
        const std::vector<Row> rows = read_rows(db_path);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].name, dir.at("scanned"));
    }
}

// The scanned file system is only read: a read-only mount scans fine, and
// a read-write mount is byte for byte the same after the scan.
TEST(TallyScan, NeverWritesTheScannedFileSystem)
{
    SKIP_WITHOUT_LOOP();
    // Inode tables and journal initialised up front, so the kernel has no
    // background writes of its own to do on this image.
    LoopFs fs("ext4", 32, "-E lazy_itable_init=0,lazy_journal_init=0");
    ASSERT_TRUE(fs.ok()) << fs.error();
    ASSERT_EQ(mkdir(fs.path("dir").c_str(), 0755), 0);
    ASSERT_TRUE(testsupport::write_interleaved({fs.path("dir/x"), fs.path("y")}, 1 << 20));
    TempDir cwd;
    auto checksum = [&fs] {
        std::string sum;
        testsupport::run_command("sync && sha256sum " + shell_quote(fs.image()), &sum);
        return sum;
    };

    // Access times are the kernel's own bookkeeping for any reader, so they
    // are turned off to let the image show what the program itself writes;
    // a freeze empties the journal, so no checkpoint lands during the scan.
    const std::string mnt = shell_quote(fs.mountpoint());
    ASSERT_EQ(testsupport::run_command("mount -o remount,noatime " + mnt + " && fsfreeze -f " + mnt +
                                       " && fsfreeze -u " + mnt),
              0);
    std::string before = checksum();
    Outcome got = run_tally(cwd.path(), {"scan", fs.mountpoint()});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(read_rows(cwd.at(kDatabase)).size(), 5u); // root, lost+found, dir, dir/x, y
    EXPECT_EQ(checksum(), before);

    ASSERT_TRUE(fs.remount_readonly()) << fs.error();
    before = checksum();
    // Mounted read-only, both ways of reading it: the file system's
    // metadata, read from the device, as chosen, and entry by entry,
    // demanded.
    got = run_tally(cwd.path(), {"scan", fs.mountpoint()});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "shardtally: records read from the ext4 metadata\n");
    EXPECT_EQ(read_rows(cwd.at(kDatabase)).size(), 5u);
    setenv("SHARDLENS_SCAN", "files", 1);
    got = run_tally(cwd.path(), {"scan", fs.mountpoint()});
    unsetenv("SHARDLENS_SCAN");
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "shardtally: records read file by file\n");
    EXPECT_EQ(read_rows(cwd.at(kDatabase)).size(), 5u);
    ASSERT_TRUE(fs.unmount()) << fs.error();
    EXPECT_EQ(checksum(), before);
}

// The reader threads change nothing a script sees: one and many give the
// same output and the same rows, on file systems with and without
// directory extents; a thread setting that is no count is refused before
// the database is touched.
TEST(TallyScan, ThreadCountsGiveTheSameRowsAndOutput)
{
    for (const char* fstype : {"ext4", "xfs"}) {
        SCOPED_TRACE(fstype);
        if (!testsupport::fs_unavailable_reason(fstype).empty())
            continue;
        LoopFs fs(fstype, 300);
        ASSERT_TRUE(fs.ok()) << fs.error();
        ASSERT_EQ(mkdir(fs.path("dir").c_str(), 0755), 0);
        for (int i = 0; i < 200; ++i)
            ASSERT_TRUE(testsupport::write_contiguous(fs.path("dir/f" + std::to_string(i)), 4096 * (i % 7 + 1)));
        ASSERT_TRUE(testsupport::write_interleaved({fs.path("x"), fs.path("dir/y")}, 1 << 20));
        TempDir cwd;
        std::vector<Outcome> outcomes;
        std::vector<std::vector<Row>> rows;
        for (const char* threads : {"1", "8"}) {
            setenv("SHARDLENS_THREADS", threads, 1);
            outcomes.push_back(run_tally(cwd.path(), {"scan", fs.mountpoint()}));
            rows.push_back(read_rows(cwd.at(kDatabase)));
        }
        ASSERT_EQ(outcomes[0].status, 0) << outcomes[0].err;
        EXPECT_EQ(outcomes[0].out, outcomes[1].out);
        EXPECT_EQ(outcomes[0].err, outcomes[1].err);
        EXPECT_EQ(rows[0], rows[1]);
        EXPECT_GT(rows[0].size(), 200u);

        setenv("SHARDLENS_THREADS", "many", 1);
        Outcome refused = run_tally(cwd.path(), {"scan", fs.mountpoint()});
        unsetenv("SHARDLENS_THREADS");
        EXPECT_EQ(refused.status, 2);
        EXPECT_EQ(refused.out, "");
        EXPECT_EQ(refused.err, "error: SHARDLENS_THREADS must be a whole number from 1 to 1024, not \"many\"\n");
        EXPECT_EQ(read_rows(cwd.at(kDatabase)), rows[0]);
    }
}

// Rows are written in batches: trees just under, at and over a batch's
// size, and over two, each get every entry once, ids from 1 without a gap,
// and each id's facts (size, directory or not) those of the same entry as
// lstat sees it.
TEST(TallyScan, EveryEntryOnceAcrossBatchBoundaries)
{
    SKIP_WITHOUT_LOOP();
    LoopFs fs("ext4", 64);
    ASSERT_TRUE(fs.ok()) << fs.error();
    TempDir cwd;
    for (unsigned entries : {1u, 63u, 64u, 65u, 129u}) {
        SCOPED_TRACE(entries);
        const std::string tree = fs.path("tree" + std::to_string(entries));
        ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
        for (unsigned i = 1; i < entries; ++i) // the tree's root is an entry too
            ASSERT_TRUE(testsupport::write_contiguous(tree + "/f" + std::to_string(i), 4096 * (i % 3)));
        Outcome got = run_tally(cwd.path(), {"scan", tree});
        ASSERT_EQ(got.status, 0) << got.err;

        const std::string db = cwd.at(kDatabase);
        EXPECT_EQ(query_text(db, "SELECT count(*) || ' ' || min(id) || ' ' || max(id) FROM items"),
                  std::to_string(entries) + " 1 " + std::to_string(entries));
        sqlite3* handle = nullptr;
        sqlite3_stmt* query = nullptr;
        ASSERT_EQ(sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_prepare_v2(handle,
                                     "SELECT name, size, is_dir FROM items JOIN item_details USING (id) ORDER BY id",
                                     -1, &query, nullptr),
                  SQLITE_OK);
        unsigned joined = 0;
        while (sqlite3_step(query) == SQLITE_ROW) {
            ++joined;
            const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(query, 0));
            struct stat st;
            ASSERT_EQ(lstat(name.c_str(), &st), 0) << name;
            EXPECT_EQ(sqlite3_column_int64(query, 1), int64_t(st.st_size)) << name;
            EXPECT_EQ(sqlite3_column_int(query, 2), S_ISDIR(st.st_mode) ? 1 : 0) << name;
        }
        sqlite3_finalize(query);
        sqlite3_close(handle);
        EXPECT_EQ(joined, entries);
    }
}

// Text that compresses well but not to nothing.
std::string compressible_text(size_t bytes)
{
    static const char* const kWords[] = {"alpha", "beta", "gamma", "delta", "file", "disk", "block", "run"};
    uint32_t state = 12345;
    std::string text;
    while (text.size() < bytes) {
        state = state * 1103515245u + 12345u;
        text += kWords[(state >> 16) % 8];
        text += (state >> 8) % 12 ? ' ' : '\n';
    }
    text.resize(bytes);
    return text;
}

// A user's first scan of a laptop's compressed btrfs: a 24 MiB text file
// written front to back lies in one run on disk, as the file system's tree
// says, and is stored so, not as the 192 extents of 128 KiB FIEMAP lists.
// A file written moments before the scan is named once on standard error;
// standard output keeps its lines.
TEST(TallyScan, CompressedFileIsOnePieceAndDataNotYetPlacedIsCounted)
{
    SKIP_WITHOUT_LOOP();
    LoopFs fs("btrfs", 256);
    ASSERT_TRUE(fs.ok()) << fs.error();
    std::string out;
    ASSERT_EQ(testsupport::run_command("mount -o remount,compress=zstd " + shell_quote(fs.mountpoint()), &out), 0)
        << out;
    ASSERT_TRUE(write_file(fs.path("notes.txt"), compressible_text(24 << 20)));
    sync();
    TempDir cwd;
    ASSERT_TRUE(write_file(fs.path("fresh.txt"), compressible_text(100000)));
    // Straight after the write, not through run_tally, which flushes first.
    Outcome got;
    got.status = testsupport::run_process("cd " + shell_quote(cwd.path()) + " && " SHARDTALLY_PATH " scan " +
                                              shell_quote(fs.mountpoint()),
                                          &got.out, &got.err);
    std::string filefrag;
    testsupport::run_command("filefrag -v " + shell_quote(fs.path("fresh.txt")), &filefrag);
    ASSERT_EQ(got.status, 0) << got.err;
    const std::string head = "scanning \"" + fs.mountpoint() + "\" ... files.size = 3\ndone.\n";
    EXPECT_EQ(got.out.substr(0, head.size()), head);
    if (filefrag.find("delalloc") != std::string::npos)
        EXPECT_EQ(got.err, "shardtally: 1 file has data not yet placed on the device (written moments ago); that "
                           "data is off the map and out of the severity until the file system writes it out\n");
    else
        std::cout << "[ skipped ] the fresh file was written back before it was read\n";

    for (const Row& row : read_rows(cwd.at(kDatabase))) {
        if (row.name != fs.path("notes.txt")) continue;
        EXPECT_EQ(row.fragments, 1);
        EXPECT_EQ(row.severity, 1.0);
    }
    struct stat notes;
    ASSERT_EQ(stat(fs.path("notes.txt").c_str(), &notes), 0);
    ASSERT_TRUE(fs.unmount());
    std::string dump, err;
    ASSERT_EQ(testsupport::run_process("btrfs inspect-internal dump-tree -t 5 " + shell_quote(fs.image()), &dump, &err),
              0) << err;
    // Every compressed extent of the file follows the one before on disk.
    std::istringstream lines(dump);
    unsigned long long last_end = 0, extents = 0, apart = 0;
    bool of_notes = false;
    for (std::string line; std::getline(lines, line);) {
        unsigned long long byte, bytes, ino;
        if (line.find(" key (") != std::string::npos)
            of_notes = sscanf(line.c_str(), " item %*u key (%llu", &ino) == 1 && ino == notes.st_ino;
        if (!of_notes || sscanf(line.c_str(), " extent data disk byte %llu nr %llu", &byte, &bytes) != 2 || bytes == 0)
            continue;
        if (extents++ > 0 && byte != last_end) ++apart;
        last_end = byte + bytes;
    }
    EXPECT_GT(extents, 100u);
    EXPECT_EQ(apart, 0u) << "the file system did not write the file in one run";
}

// Records read from the file system's metadata change nothing a script sees
// on standard output or in the database; standard error says how they were
// read. Demanded where it cannot be read, the scan fails and keeps the
// previous rows; a setting that is neither word is refused.
TEST(TallyScan, MetadataReadingGivesTheSameRowsAndOutput)
{
    struct Case {
        const char* fstype;
        const char* mkfs_options;
        const char* read_as;
        const char* setting; // SHARDLENS_SCAN for the metadata scan; null leaves it to choose
    };
    // XFS is read file by file unless its reverse mapping is demanded: that
    // reader was measured slower.
    const Case kCases[] = {
        {"btrfs", "", "from the btrfs tree", nullptr},
        {"xfs", "-m rmapbt=1", "from the XFS reverse mapping", "metadata"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.fstype);
        if (!testsupport::fs_unavailable_reason(c.fstype).empty())
            continue;
        LoopFs fs(c.fstype, 300, c.mkfs_options);
        ASSERT_TRUE(fs.ok()) << fs.error();
        ASSERT_EQ(mkdir(fs.path("dir").c_str(), 0755), 0);
        for (int i = 0; i < 100; ++i)
            ASSERT_TRUE(testsupport::write_contiguous(fs.path("dir/f" + std::to_string(i)), 4096 * (i % 7 + 1)));
        ASSERT_TRUE(testsupport::write_interleaved({fs.path("x"), fs.path("dir/y")}, 1 << 20));
        TempDir cwd;
        setenv("SHARDLENS_SCAN", "files", 1);
        const Outcome per_file = run_tally(cwd.path(), {"scan", fs.mountpoint()});
        const std::vector<Row> per_file_rows = read_rows(cwd.at(kDatabase));
        unsetenv("SHARDLENS_SCAN");
        if (c.setting)
            setenv("SHARDLENS_SCAN", c.setting, 1);
        const Outcome chosen = run_tally(cwd.path(), {"scan", fs.mountpoint()});
        unsetenv("SHARDLENS_SCAN");
        ASSERT_EQ(per_file.status, 0) << per_file.err;
        ASSERT_EQ(chosen.status, 0) << chosen.err;
        EXPECT_EQ(chosen.out, per_file.out);
        EXPECT_EQ(read_rows(cwd.at(kDatabase)), per_file_rows);
        EXPECT_GT(per_file_rows.size(), 100u);
        EXPECT_EQ(per_file.err, "shardtally: records read file by file\n");
        EXPECT_EQ(chosen.err, std::string("shardtally: records read ") + c.read_as + "\n");
    }

    SKIP_WITHOUT_LOOP();
    LoopFs ext4("ext4", 32);
    ASSERT_TRUE(ext4.ok()) << ext4.error();
    TempDir cwd;
    ASSERT_EQ(make_stored_database(cwd.at(kDatabase)), "");
    const std::vector<Row> stored = read_rows(cwd.at(kDatabase));
    struct Refusal {
        const char* value;
        int status;
        const char* err_start;
    };
    for (const Refusal& r : {Refusal{"metadata", 1, "error: SHARDLENS_SCAN=metadata, but the metadata cannot be read: "},
                             Refusal{"fast", 2, "error: SHARDLENS_SCAN must be \"files\" or \"metadata\""}}) {
        SCOPED_TRACE(r.value);
        setenv("SHARDLENS_SCAN", r.value, 1);
        Outcome refused = run_tally(cwd.path(), {"scan", ext4.mountpoint()});
        unsetenv("SHARDLENS_SCAN");
        EXPECT_EQ(refused.status, r.status);
        EXPECT_EQ(refused.err.compare(0, strlen(r.err_start), r.err_start), 0) << refused.err;
        EXPECT_EQ(read_rows(cwd.at(kDatabase)), stored);
    }
}

// A root given as a symbolic link to a directory is followed, as find -H
// follows its operands: the same rows as a scan of the directory itself,
// under the name given, whether the records come file by file or from the
// file system's own metadata.
TEST(TallyScan, ARootGivenAsALinkIsFollowed)
{
    SKIP_WITHOUT_LOOP();
    for (const char* fstype : {"ext4", "btrfs"}) {
        SCOPED_TRACE(fstype);
        if (!testsupport::fs_unavailable_reason(fstype).empty())
            continue;
        LoopFs fs(fstype, 200);
        ASSERT_TRUE(fs.ok()) << fs.error();
        const std::string tree = fs.path("tree");
        ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0755), 0);
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(testsupport::write_contiguous(tree + "/sub/f" + std::to_string(i), 8192 * (i + 1)));
        ASSERT_TRUE(testsupport::write_interleaved({tree + "/x", tree + "/y"}, 1 << 20));
        // A link to a directory inside, and one to the top of the file
        // system, which root reads from the metadata where it can.
        struct Link {
            const char* name;
            const char* target;
            std::string directory;
        };
        for (const Link& l : {Link{"link", "tree", tree}, Link{"top", ".", fs.mountpoint()}}) {
            SCOPED_TRACE(l.name);
            const std::string link = fs.path(l.name);
            ASSERT_EQ(symlink(l.target, link.c_str()), 0);
            TempDir cwd;
            const Outcome direct = run_tally(cwd.path(), {"scan", l.directory});
            ASSERT_EQ(direct.status, 0) << direct.err;
            std::vector<Row> expected = read_rows(cwd.at(kDatabase));
            ASSERT_GE(expected.size(), 8u);
            for (Row& row : expected)
                row.name.replace(0, l.directory.size(), link);
            const Outcome linked = run_tally(cwd.path(), {"scan", link});
            EXPECT_EQ(linked.status, 0) << linked.err;
            EXPECT_EQ(linked.err, direct.err);
            EXPECT_EQ(read_rows(cwd.at(kDatabase)), expected);
            EXPECT_EQ(linked.out.substr(0, linked.out.find('\n')),
                      "scanning \"" + link + "\" ... files.size = " + std::to_string(expected.size()));
        }
    }
}

using TallyRights = OtherUsersFileSystem;

// Run as a user without the right to read it, a root the user cannot open
// fails the scan with a message and leaves the previous table as it was;
// entries inside a readable root that cannot be read are counted and named,
// in the singular for one.
TEST_F(TallyRights, AnUnreadableRootFailsAndKeepsTheDatabase)
{
    const LoopFs& fs = *fs_;
    OtherUser& user = *user_;
    const std::string tally = user.reachable_copy(SHARDTALLY_PATH);
    ASSERT_NE(tally, "") << "no copy of shardtally the user may run";
    const std::string home = fs.path("home");
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_TRUE(user.give(home));
    for (const char* dir : {"open", "open/closed1", "open/closed2", "private"})
        ASSERT_EQ(mkdir(fs.path(dir).c_str(), 0755), 0) << dir;
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("open/file"), 8192));
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("private/secret"), 8192));
    ASSERT_EQ(chmod(fs.path("private").c_str(), 0700), 0);
    ASSERT_EQ(chmod(fs.path("open/closed1").c_str(), 0700), 0);
    const auto scan = [&](const std::string& root) {
        const int status = user.run("cd " + shell_quote(home) + " && " + shell_quote(tally) + " scan " +
                                    shell_quote(root) + " >/dev/null 2>err");
        return std::make_pair(status, read_file(home + "/err"));
    };

    EXPECT_EQ(scan(fs.path("open")), std::make_pair(0, "shardtally: 1 entry could not be read and is left out: \"" +
                                                           fs.path("open/closed1") + "\"\n"));
    ASSERT_EQ(chmod(fs.path("open/closed2").c_str(), 0700), 0);
    // Named in the order the directory lists them.
    const auto [status, err] = scan(fs.path("open"));
    EXPECT_EQ(status, 0);
    const std::string one = "\"" + fs.path("open/closed1") + "\"", two = "\"" + fs.path("open/closed2") + "\"";
    const std::string head = "shardtally: 2 entries could not be read and are left out: ";
    EXPECT_TRUE(err == head + one + " " + two + "\n" || err == head + two + " " + one + "\n") << err;
    const std::vector<Row> before = read_rows(home + "/" + kDatabase);
    ASSERT_EQ(before.size(), 2u); // "open" and its file
    for (const std::string& root : {fs.path("private"), fs.path("private/"), fs.path("private/secret")}) {
        SCOPED_TRACE(root);
        EXPECT_EQ(scan(root), std::make_pair(1, "error: can't scan \"" + root + "\" (Permission denied)\n"));
        EXPECT_EQ(read_rows(home + "/" + kDatabase), before);
    }
}

// Without the right to search the trees (another user), a scan of btrfs
// reads file by file as it always did, and saying nothing about it; with
// the metadata demanded it fails and says why.
TEST(TallyScan, WithoutTheRightTheMetadataIsNotRead)
{
    SKIP_WITHOUT_FS("btrfs");
    testsupport::OtherUser user;
    ASSERT_TRUE(user.ok()) << "useradd failed";
    LoopFs fs("btrfs", 200);
    ASSERT_TRUE(fs.ok()) << fs.error();
    ASSERT_TRUE(testsupport::let_others_in(fs.mountpoint()));
    const std::string dir = fs.path("work");
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_TRUE(user.give(dir));
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(testsupport::write_contiguous(fs.path("f" + std::to_string(i)), 8192));
    const std::string tally = user.reachable_copy(SHARDTALLY_PATH);
    ASSERT_NE(tally, "") << "no copy of shardtally the user may run";
    const std::string scan = "cd " + shell_quote(dir) + " && " + shell_quote(tally) + " scan " +
                             shell_quote(fs.mountpoint()) + " >/dev/null 2>" + shell_quote(dir + "/err");
    EXPECT_EQ(user.run(scan), 0);
    EXPECT_EQ(read_file(dir + "/err"), "");
    size_t files_found = 0;
    for (const Row& row : read_rows(dir + "/" + kDatabase))
        files_found += row.name.compare(0, fs.path("f").size(), fs.path("f")) == 0;
    EXPECT_EQ(files_found, 5u);
    EXPECT_EQ(user.run("SHARDLENS_SCAN=metadata; export SHARDLENS_SCAN; " + scan), 1);
    EXPECT_NE(read_file(dir + "/err").find("tree search: Operation not permitted"), std::string::npos)
        << read_file(dir + "/err");
}

// ---------------------------------------------------------------------------
// History of scans and metrics for monitoring

// The columns a history row is compared by, as the database holds them.
const char kHistoryColumns[] =
    "time, root, mountpoint, fstype, entries, files, directories, fragmented_files, file_bytes, "
    "fragmented_bytes, file_extents, unreadable, free_bytes, free_extents, largest_free_extent, "
    "free_in_1mib_extents, free_in_16mib_extents, free_in_128mib_extents";

using Fields = std::vector<std::string>; // one row, every value as text, NULL as "null"

// The rows `sql` yields, as text.
std::vector<Fields> query_rows(const std::string& path, const std::string& sql)
{
    std::vector<Fields> rows;
    sqlite3* db = nullptr;
    sqlite3_stmt* query = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db, sql.c_str(), -1, &query, nullptr) != SQLITE_OK) {
        ADD_FAILURE() << "reading " << path << ": " << sqlite3_errmsg(db);
        sqlite3_close(db);
        return rows;
    }
    while (sqlite3_step(query) == SQLITE_ROW) {
        Fields row;
        for (int i = 0; i < sqlite3_column_count(query); ++i) {
            const char* text = reinterpret_cast<const char*>(sqlite3_column_text(query, i));
            row.push_back(text ? std::string(text, size_t(sqlite3_column_bytes(query, i))) : "null");
        }
        rows.push_back(row);
    }
    sqlite3_finalize(query);
    sqlite3_close(db);
    return rows;
}

std::vector<Fields> history_of(const std::string& db_path)
{
    return query_rows(db_path, std::string("SELECT ") + kHistoryColumns + " FROM scan_history ORDER BY id");
}

// What the summary of the scan now in the database's items must say:
// entries, files, directories, fragmented files, their bytes, extents.
Fields figures_of_items(const std::string& db_path)
{
    const std::vector<Fields> rows = query_rows(
        db_path, "SELECT count(*), total(is_dir = 0), total(is_dir = 1), total(is_dir = 0 AND severity >= 2.0), "
                 "total(CASE WHEN is_dir = 0 THEN size END), "
                 "total(CASE WHEN is_dir = 0 AND severity >= 2.0 THEN size END), "
                 "total(CASE WHEN is_dir = 0 THEN fragments END) FROM items JOIN item_details USING (id)");
    Fields figures = rows.empty() ? Fields() : rows[0];
    for (std::string& figure : figures) // total() gives reals
        figure = std::to_string(int64_t(std::stod(figure)));
    return figures;
}

Fields summary_figures(const Fields& history_row)
{
    return Fields(history_row.begin() + 4, history_row.begin() + 11);
}

// Files and directories below `root` on its file system, as find counts them.
std::string entries_found(const std::string& root)
{
    std::string out;
    testsupport::run_command("find " + shell_quote(root) + " -xdev \\( -type f -o -type d \\) | wc -l", &out);
    return out.substr(0, out.find('\n'));
}

// A number e2freefrag prints after `label` in `report`.
std::string e2freefrag_figure(const std::string& report, const std::string& label)
{
    const size_t at = report.find(label);
    return at == std::string::npos ? "" : std::to_string(std::stoull(report.substr(at + label.size())));
}

// Three scans of a tree that changes between them: three rows, oldest
// first, each with the figures of its own scan's items and as many entries
// as find counts; the mount, its type and (where the whole file system was
// scanned) its free space as e2freefrag reads the image. The listing and
// its JSON lines say the same, and a root asked for lists only its own.
TEST(TallyHistory, RowsAcrossScansOfAChangingTree)
{
    SKIP_WITHOUT_LOOP();
    LoopFs fs("ext4", 64);
    ASSERT_TRUE(fs.ok()) << fs.error();
    TempDir cwd;
    const std::string db_path = cwd.at(kDatabase);
    const std::string sub = fs.path("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("one"), 64 << 10));
    const std::function<bool()> changes[] = {
        [&] { return testsupport::write_interleaved({fs.path("sub/x"), fs.path("sub/y")}, 1 << 20); },
        // Remounted, so what ext4 holds in memory for files being written
        // is given back before the scan e2freefrag is compared with.
        [&] {
            return unlink(fs.path("one").c_str()) == 0 && testsupport::write_empty(fs.path("sub/empty")) &&
                   fs.remount();
        },
        [] { return true; },
    };
    std::vector<Fields> expected;
    for (const auto& change : changes) {
        Outcome got = run_tally(cwd.path(), {"scan", fs.mountpoint()});
        ASSERT_EQ(got.status, 0) << got.err;
        Fields figures = figures_of_items(db_path);
        ASSERT_EQ(figures.size(), 7u);
        EXPECT_EQ(figures[0], entries_found(fs.mountpoint()));
        expected.push_back(figures);
        ASSERT_TRUE(change());
    }
    ASSERT_EQ(run_tally(cwd.path(), {"scan", sub}).status, 0);
    EXPECT_EQ(expected[1][3], "2") << "the interleaved files came out unfragmented";

    const std::vector<Fields> rows = history_of(db_path);
    ASSERT_EQ(rows.size(), 4u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(summary_figures(rows[i]), expected[i]);
        EXPECT_EQ(rows[i][1], fs.mountpoint());
        EXPECT_EQ(rows[i][2], fs.mountpoint());
        EXPECT_EQ(rows[i][3], "ext4");
        EXPECT_NE(rows[i][12], "null") << "root reads the space map of a whole file system";
        if (i > 0) {
            EXPECT_GE(std::stoll(rows[i][0]), std::stoll(rows[i - 1][0]));
        }
    }
    EXPECT_EQ(rows[3][1], sub);
    EXPECT_EQ(rows[3][12], "null") << "a directory below the top has no free-space figures";

    // The last scan of the top left the image as e2freefrag now reads it.
    ASSERT_TRUE(fs.unmount()) << fs.error();
    std::string report, err;
    ASSERT_EQ(testsupport::run_process("e2freefrag " + shell_quote(fs.image()), &report, &err), 0) << err;
    EXPECT_EQ(rows[2][12], std::to_string(std::stoull(e2freefrag_figure(report, "Free blocks: ")) * 4096));
    EXPECT_EQ(rows[2][13], e2freefrag_figure(report, "Num. free extent: "));
    EXPECT_EQ(rows[2][14], std::to_string(std::stoull(e2freefrag_figure(report, "Max. free extent: ")) * 1024));

    // The listing: a header and a line per scan of the root asked for.
    Outcome listed = run_tally(cwd.path(), {"history", fs.mountpoint()});
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::vector<std::string> lines;
    std::istringstream stream(listed.out);
    for (std::string line; std::getline(stream, line);)
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 4u) << listed.out;
    EXPECT_EQ(lines[0].substr(0, 4), "time");
    for (size_t i = 0; i < 3; ++i) {
        std::istringstream words(lines[i + 1]);
        std::string time, seconds, entries, files, fragmented;
        words >> time >> seconds >> entries >> files >> fragmented;
        EXPECT_EQ(entries, expected[i][0]) << lines[i + 1];
        EXPECT_EQ(files, expected[i][1]) << lines[i + 1];
        EXPECT_EQ(fragmented, expected[i][3]) << lines[i + 1];
        EXPECT_EQ(lines[i + 1].substr(lines[i + 1].size() - fs.mountpoint().size()), fs.mountpoint());
    }
    const std::string every_root = run_tally(cwd.path(), {"history"}).out;
    EXPECT_EQ(every_root.substr(0, listed.out.size()), listed.out);
    EXPECT_EQ(std::count(every_root.begin(), every_root.end(), '\n'), 5);
    EXPECT_EQ(every_root.substr(every_root.size() - sub.size() - 1), sub + "\n");

    // JSON lines, read by Python's parser, carry the database's values.
    const std::string json_file = cwd.at("history.json");
    ASSERT_TRUE(write_file(json_file, run_tally(cwd.path(), {"history", "--json", fs.mountpoint()}).out));
    std::string parsed;
    ASSERT_EQ(testsupport::run_process(
                  "python3 -c 'import json, sys\n"
                  "keys = \"time root mountpoint fstype entries files directories fragmented_files file_bytes "
                  "fragmented_bytes file_extents unreadable free_bytes free_extents largest_free_extent_bytes "
                  "free_bytes_in_extents_of_1mib free_bytes_in_extents_of_16mib "
                  "free_bytes_in_extents_of_128mib\".split()\n"
                  "for line in open(sys.argv[1]):\n"
                  "    row = json.loads(line)\n"
                  "    print(\"|\".join(\"null\" if row[k] is None else str(row[k]) for k in keys))' " +
                      shell_quote(json_file),
                  &parsed, &err),
              0)
        << err;
    std::string from_db;
    for (size_t i = 0; i < 3; ++i) {
        for (size_t f = 0; f < rows[i].size(); ++f)
            from_db += (f ? "|" : "") + rows[i][f];
        from_db += "\n";
    }
    EXPECT_EQ(parsed, from_db);
}

// SHARDLENS_HISTORY bounds the rows, the oldest going first; 0 keeps none.
// A value that is not a number of rows fails before the database is
// touched, as an unknown SHARDLENS_THREADS does.
TEST(TallyHistory, BoundedAsSet)
{
    TempDir dir;
    const std::string db_path = dir.at(kDatabase);
    const std::string tree = dir.at("tree");
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    std::vector<std::string> entries;
    for (int scan = 0; scan < 4; ++scan) {
        ASSERT_TRUE(write_file(tree + "/f" + std::to_string(scan), "x"));
        testsupport::ScopedEnv bound("SHARDLENS_HISTORY", scan < 2 ? "1000" : "2");
        ASSERT_EQ(run_tally(dir.path(), {"scan", tree}).status, 0);
        entries.push_back(std::to_string(scan + 2));
    }
    std::vector<Fields> rows = history_of(db_path);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0][4], entries[2]);
    EXPECT_EQ(rows[1][4], entries[3]);
    {
        testsupport::ScopedEnv bound("SHARDLENS_HISTORY", "1");
        ASSERT_EQ(run_tally(dir.path(), {"scan", tree}).status, 0);
        rows = history_of(db_path);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0][4], entries[3]);
    }
    const std::string before = read_file(db_path);
    for (const char* wrong : {"", "-1", "ten", "5x", "1000000001", "99999999999999999999999"}) {
        SCOPED_TRACE(wrong);
        testsupport::ScopedEnv bound("SHARDLENS_HISTORY", wrong);
        Outcome got = run_tally(dir.path(), {"scan", tree});
        EXPECT_EQ(got.status, 2);
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, "error: SHARDLENS_HISTORY must be a whole number of rows from 0 to 1000000000\n");
        EXPECT_EQ(read_file(db_path), before);
    }
    testsupport::ScopedEnv none("SHARDLENS_HISTORY", "0");
    ASSERT_EQ(run_tally(dir.path(), {"scan", tree}).status, 0);
    EXPECT_EQ(history_of(db_path).size(), 0u);
    EXPECT_EQ(run_tally(dir.path(), {"history"}).out, "");
}

// A database from before the history lists none and gives no metrics; the
// next scan starts the history in it. One with a history and tables of the
// user's own keeps both, the rows once each. A table of that name the
// scan cannot read fails the scan rather than being thrown away.
TEST(TallyHistory, OldDatabasesAreReadAndExtended)
{
    TempDir dir;
    const std::string db_path = dir.at(kDatabase);
    ASSERT_EQ(make_stored_database(db_path), "");
    ASSERT_TRUE(write_file(dir.at("scanned"), "x"));
    for (const char* command : {"history", "metrics"}) {
        Outcome got = run_tally(dir.path(), {command});
        EXPECT_EQ(got.status, 0) << command << got.err;
        EXPECT_EQ(got.out + got.err, "") << command;
    }
    ASSERT_EQ(run_tally(dir.path(), {"scan", dir.at("scanned")}).status, 0);
    ASSERT_EQ(history_of(db_path).size(), 1u);

    ASSERT_EQ(exec_sql(db_path, "CREATE TABLE notes(note TEXT); INSERT INTO notes VALUES ('kept')"), "");
    ASSERT_EQ(run_tally(dir.path(), {"scan", dir.at("scanned")}).status, 0);
    ASSERT_EQ(run_tally(dir.path(), {"scan", dir.at("scanned")}).status, 0);
    EXPECT_EQ(history_of(db_path).size(), 3u);
    EXPECT_EQ(query_text(db_path, "SELECT group_concat(id) FROM scan_history"), "1,2,3");
    EXPECT_EQ(query_text(db_path, "SELECT note FROM notes"), "kept");

    ASSERT_EQ(exec_sql(db_path, "DROP TABLE scan_history; CREATE TABLE scan_history(what TEXT)"), "");
    const std::string before = read_file(db_path);
    Outcome got = run_tally(dir.path(), {"scan", dir.at("scanned")});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "error: can't create table (no such column: id)\n");
    EXPECT_EQ(read_file(db_path), before);
    EXPECT_EQ(directory_names(dir.path()), (std::vector<std::string>{"scanned", kDatabase}));
}

// One sample of the text exposition format.
struct Sample {
    std::string name;
    std::map<std::string, std::string> labels;
    std::string value;
};

bool is_name(const std::string& name, bool colons)
{
    if (name.empty() || std::isdigit(static_cast<unsigned char>(name[0])))
        return false;
    for (char c : name)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && !(colons && c == ':'))
            return false;
    return true;
}

bool valid_utf8(std::string_view text)
{
    for (uint32_t code = 0; !text.empty();) {
        const size_t length =
            static_cast<unsigned char>(text[0]) < 0x80 ? 1 : TerminalText::utf8_sequence(text, &code);
        if (length == 0)
            return false;
        text.remove_prefix(length);
    }
    return true;
}

// Reads `{name="value",...}` at `*at` into `*labels`; false on anything
// the format does not allow.
bool parse_labels(const std::string& line, size_t* at, std::map<std::string, std::string>* labels)
{
    for (++*at; *at < line.size() && line[*at] != '}';) {
        const size_t equals = line.find("=\"", *at);
        if (equals == std::string::npos)
            return false;
        const std::string name = line.substr(*at, equals - *at);
        std::string value;
        size_t i = equals + 2;
        for (; i < line.size() && line[i] != '"'; ++i) {
            if (line[i] == '\\') {
                const char escaped = ++i < line.size() ? line[i] : '\0';
                if (escaped != '\\' && escaped != '"' && escaped != 'n')
                    return false;
                value += escaped == 'n' ? '\n' : escaped;
            } else {
                value += line[i];
            }
        }
        if (i >= line.size() || !is_name(name, false) || !valid_utf8(value) || !labels->emplace(name, value).second)
            return false;
        *at = i + 1;
        if (*at < line.size() && line[*at] == ',')
            ++*at;
    }
    return *at < line.size() && line[(*at)++] == '}';
}

// The samples of an exposition, checked as a scraper and promtool's lint
// check it: every line a comment of its kind or a sample, each family's
// HELP and TYPE once and before its samples, a family's samples together,
// no series twice, gauges without a counter's _total, a final newline.
// Empty with the samples in `*samples`, else what is wrong.
std::string parse_exposition(const std::string& text, std::vector<Sample>* samples)
{
    if (!text.empty() && text.back() != '\n')
        return "no newline at the end";
    std::map<std::string, std::string> types;
    std::set<std::string> helped, finished, series;
    std::string current;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string hash, keyword, name, rest;
        if (line.compare(0, 2, "# ") == 0) {
            words >> hash >> keyword >> name;
            std::getline(words, rest);
            if (!is_name(name, true) || rest.size() < 2 || finished.count(name) || (current != name && !current.empty() && (finished.insert(current), false)))
                return "bad comment: " + line;
            current = name;
            if (keyword == "HELP" && !helped.insert(name).second)
                return "HELP twice: " + line;
            if (keyword == "TYPE" && (!types.emplace(name, rest.substr(1)).second || rest != " gauge"))
                return "TYPE twice or not a gauge: " + line;
            if (keyword != "HELP" && keyword != "TYPE")
                return "unknown comment: " + line;
            continue;
        }
        Sample sample;
        size_t at = line.find_first_of("{ ");
        sample.name = line.substr(0, at);
        if (at != std::string::npos && line[at] == '{' && !parse_labels(line, &at, &sample.labels))
            return "bad labels: " + line;
        if (at == std::string::npos || line[at] != ' ')
            return "no value: " + line;
        sample.value = line.substr(at + 1);
        char* end = nullptr;
        std::strtod(sample.value.c_str(), &end);
        if (sample.value.empty() || *end != '\0')
            return "bad value: " + line;
        if (!types.count(sample.name) || !helped.count(sample.name) || sample.name != current)
            return "sample without its HELP and TYPE before it: " + line;
        if (sample.name.size() > 6 && sample.name.substr(sample.name.size() - 6) == "_total")
            return "a gauge named like a counter: " + line;
        if (!series.insert(line.substr(0, at)).second)
            return "series twice: " + line;
        samples->push_back(sample);
    }
    return "";
}

// Metric names of a history row's figures, with the column that holds each
// and the extra label, where there is one.
struct MetricColumn {
    const char* metric;
    size_t column; // in kHistoryColumns
    const char* min_extent;
};
const MetricColumn kMetricColumns[] = {
    {"shardlens_scan_timestamp_seconds", 0, nullptr},
    {"shardlens_entries", 4, nullptr},
    {"shardlens_files", 5, nullptr},
    {"shardlens_directories", 6, nullptr},
    {"shardlens_fragmented_files", 7, nullptr},
    {"shardlens_files_size_bytes", 8, nullptr},
    {"shardlens_fragmented_files_size_bytes", 9, nullptr},
    {"shardlens_file_extents", 10, nullptr},
    {"shardlens_unreadable_entries", 11, nullptr},
    {"shardlens_free_bytes", 12, nullptr},
    {"shardlens_free_extents", 13, nullptr},
    {"shardlens_free_largest_extent_bytes", 14, nullptr},
    {"shardlens_free_in_large_extents_bytes", 15, "1048576"},
    {"shardlens_free_in_large_extents_bytes", 16, "16777216"},
    {"shardlens_free_in_large_extents_bytes", 17, "134217728"},
};

// The metrics of the newest scan of each root, parsed, equal the database's
// figures for it, sample for sample (the duration aside), labelled with the
// root, its mount point and type; a root of odd bytes comes out as visible
// valid UTF-8. Older scans of a root give no samples.
TEST(TallyMetrics, ParsedValuesEqualTheDatabase)
{
    SKIP_WITHOUT_LOOP();
    LoopFs fs("ext4", 64);
    ASSERT_TRUE(fs.ok()) << fs.error();
    const std::string odd = fs.path("odd \"q\" \\ \n \xff");
    ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
    ASSERT_TRUE(testsupport::write_interleaved({odd + "/x", fs.path("y")}, 1 << 20));
    TempDir cwd;
    const std::string db_path = cwd.at(kDatabase);
    for (const std::string& root : {fs.mountpoint(), odd, fs.mountpoint()})
        ASSERT_EQ(run_tally(cwd.path(), {"scan", root}).status, 0);
    const std::vector<Fields> newest = query_rows(
        db_path, std::string("SELECT ") + kHistoryColumns +
                     " FROM scan_history WHERE id IN (SELECT max(id) FROM scan_history GROUP BY root)");
    ASSERT_EQ(newest.size(), 2u);

    Outcome got = run_tally(cwd.path(), {"metrics"});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
    std::vector<Sample> samples;
    ASSERT_EQ(parse_exposition(got.out, &samples), "") << got.out;

    std::map<std::string, std::string> expected; // series -> value
    for (const Fields& row : newest) {
        const std::string root = TerminalText::escape(row[1], true);
        EXPECT_EQ(row[2], fs.mountpoint());
        for (const MetricColumn& m : kMetricColumns)
            if (row[m.column] != "null")
                expected[std::string(m.metric) + " " + root + " " + fs.mountpoint() + " ext4 " +
                         (m.min_extent ? m.min_extent : "")] = row[m.column];
    }
    std::map<std::string, std::string> exported;
    for (const Sample& s : samples) {
        if (s.name == "shardlens_scan_duration_seconds")
            continue;
        std::map<std::string, std::string> labels = s.labels;
        const std::string min_extent = labels.count("min_extent_bytes") ? labels["min_extent_bytes"] : "";
        EXPECT_EQ(labels.size(), 3u + !min_extent.empty()) << s.name;
        exported[s.name + " " + labels["root"] + " " + labels["mountpoint"] + " " + labels["fstype"] + " " +
                 min_extent] = s.value;
    }
    EXPECT_EQ(exported, expected);
    EXPECT_EQ(expected.size(), 15u + 9u) << "the whole file system's scan has free-space figures, the odd one not";
}

// A file given to `metrics` is replaced whole: a reader polling it while
// two databases take turns writing it only ever reads one of the two whole
// texts, a reader holding the old file keeps its text, a link planted
// under the name is replaced rather than followed, nothing is left beside
// the file, and a name as long as a name may be is written too. A directory
// that cannot be written fails with a message.
TEST(TallyMetrics, FileIsReplacedWhole)
{
    TempDir out, first, second;
    std::string texts[2];
    int which = 0;
    for (const TempDir* dir : {&first, &second}) {
        std::string sql = "BEGIN; CREATE TABLE scan_history(id INTEGER PRIMARY KEY, " + std::string(kHistoryColumns) +
                          ", duration INTEGER);";
        for (int root = 0; root < 300; ++root)
            sql += "INSERT INTO scan_history (time, root, mountpoint, fstype, entries, files, directories, "
                   "fragmented_files, file_bytes, fragmented_bytes, file_extents, unreadable, free_bytes, "
                   "duration) VALUES (" +
                   std::to_string(1000 + which) + ", '/srv/" + std::string(40, 'r') + std::to_string(root) +
                   "', '/srv', 'xfs', 9, 8, 1, 2, 3, 4, 5, 0, 7, 1);";
        ASSERT_EQ(exec_sql(dir->at(kDatabase), sql + "COMMIT;"), "");
        texts[which] = run_tally(dir->path(), {"metrics"}).out;
        ASSERT_GT(texts[which].size(), 100000u);
        ++which;
    }
    ASSERT_NE(texts[0], texts[1]);
    const std::string file = out.at("shardlens.prom");
    const std::string victim = out.at("victim");
    ASSERT_TRUE(write_file(victim, "untouched"));
    ASSERT_EQ(symlink(victim.c_str(), file.c_str()), 0);

    ASSERT_EQ(run_tally(first.path(), {"metrics", file}).status, 0);
    EXPECT_TRUE(read_file(victim) == "untouched") << "the link was followed"; // not the whole text on failure
    struct stat st;
    ASSERT_EQ(lstat(file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
    const int held = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);

    std::atomic<bool> writing{true};
    std::atomic<int> reads{0}, torn{0};
    std::thread reader([&] {
        while (writing) {
            const std::string seen = read_file(file);
            ++reads;
            if (seen != texts[0] && seen != texts[1])
                ++torn;
        }
    });
    for (int round = 0; round < 40; ++round)
        EXPECT_EQ(run_tally(round % 2 ? first.path() : second.path(), {"metrics", file}).status, 0);
    writing = false;
    reader.join();
    EXPECT_GT(reads.load(), 40);
    EXPECT_EQ(torn.load(), 0);
    std::string kept(texts[0].size() + 1, '\0');
    EXPECT_EQ(pread(held, kept.data(), kept.size(), 0), ssize_t(texts[0].size()));
    close(held);
    EXPECT_TRUE(kept.substr(0, texts[0].size()) == texts[0]) << "the file a reader held was changed";
    EXPECT_EQ(directory_names(out.path()), (std::vector<std::string>{"shardlens.prom", "victim"}));

    // The new file's name repeats only as much of a long name as fits.
    const std::string longest = out.at(std::string(255, 'm'));
    ASSERT_EQ(run_tally(first.path(), {"metrics", longest}).status, 0);
    EXPECT_TRUE(read_file(longest) == texts[0]);

    Outcome got = run_tally(first.path(), {"metrics", out.at("missing/shardlens.prom")});
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "error: can't write \"" + out.at("missing/shardlens.prom") +
                           "\" (opening the directory: No such file or directory)\n");
}

} // namespace

namespace {

// What lies below each directory of `root`, walked here without the
// program: entries at any depth, bytes of the regular files, and those the
// scan's rows rate fragmented with their bytes. Keyed by path.
struct Below {
    int64_t entries = 0, bytes = 0, fragmented_files = 0, fragmented_bytes = 0;
};

void walk_below(const std::string& dir, const std::map<std::string, double>& severity,
                std::vector<Below*> above, std::map<std::string, Below>& totals)
{
    above.push_back(&totals[dir]);
    DIR* listing = opendir(dir.c_str());
    ASSERT_NE(listing, nullptr) << dir;
    std::vector<std::string> names;
    while (dirent* entry = readdir(listing))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    closedir(listing);
    for (const std::string& name : names) {
        const std::string path = dir + "/" + name;
        struct stat st;
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        const bool fragmented = severity.count(path) && severity.at(path) >= 2.0;
        for (Below* b : above) {
            ++b->entries;
            if (S_ISREG(st.st_mode)) {
                b->bytes += st.st_size;
                b->fragmented_files += fragmented;
                b->fragmented_bytes += fragmented ? st.st_size : 0;
            }
        }
        if (S_ISDIR(st.st_mode))
            walk_below(path, severity, above, totals);
    }
}

} // namespace

// Directories by the fragmented bytes below them, over the last scan's
// rows, against a walk of the same tree: siblings whose names a prefix
// pattern would confuse (a_, a%, a-b, a0 beside a) keep their own totals,
// and odd names come out as the other listings print them. A database that
// cannot tell files from directories is refused as --files refuses it.
TEST(TallyScan, DirectoriesByFragmentedBytes)
{
    SKIP_WITHOUT_LOOP();
    LoopFs fs("ext4", 64);
    ASSERT_TRUE(fs.ok()) << fs.error();
    for (const char* dir : {"a", "a/deep", "a_", "a%", "a-b", "a0", "odd\n\xff dir"})
        ASSERT_EQ(mkdir(fs.path(dir).c_str(), 0755), 0) << dir;
    ASSERT_TRUE(testsupport::write_interleaved({fs.path("a/x"), fs.path("a/deep/p"), fs.path("a_/q")}, 2 << 20));
    ASSERT_TRUE(testsupport::write_interleaved({fs.path("odd\n\xff dir/r"), fs.path("a0/s")}, 1 << 20));
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("a/whole"), 3 << 20));
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("a%/whole"), 1 << 20));
    ASSERT_TRUE(testsupport::write_contiguous(fs.path("a-b/whole"), 512 << 10));
    TempDir cwd;
    ASSERT_EQ(run_tally(cwd.path(), {"scan", fs.mountpoint()}).status, 0);

    std::map<std::string, double> severity;
    for (const Row& row : read_rows(cwd.at(kDatabase)))
        severity[row.name] = row.severity;
    for (const char* name : {"a/x", "a/deep/p", "a_/q", "odd\n\xff dir/r", "a0/s"})
        ASSERT_GE(severity[fs.path(name)], 2.0) << name << " was to be fragmented";
    std::map<std::string, Below> totals;
    walk_below(fs.mountpoint(), severity, {}, totals);
    ASSERT_EQ(totals.size(), 9u); // the root, lost+found and the seven made here

    std::vector<std::pair<std::string, Below>> order(totals.begin(), totals.end());
    std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) {
        const Below &x = a.second, &y = b.second;
        if (x.fragmented_bytes != y.fragmented_bytes) return x.fragmented_bytes > y.fragmented_bytes;
        if (x.fragmented_files != y.fragmented_files) return x.fragmented_files > y.fragmented_files;
        return x.bytes > y.bytes;
    });
    std::string expected;
    for (const auto& [name, b] : order) {
        char line[128];
        std::snprintf(line, sizeof line, "%9lld %15lld %9lld %15lld ", (long long)b.entries, (long long)b.bytes,
                      (long long)b.fragmented_files, (long long)b.fragmented_bytes);
        expected += line + name + "\n";
    }
    Outcome all = run_tally(cwd.path(), {"dirs", "-1"});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(all.err, "");
    EXPECT_EQ(all.out, expected);
    const std::string first_two = expected.substr(0, expected.find('\n', expected.find('\n') + 1) + 1);
    EXPECT_EQ(run_tally(cwd.path(), {"dirs", "2"}).out, first_two);
    const std::string second = first_two.substr(first_two.find('\n') + 1);
    EXPECT_EQ(second.substr(second.size() - fs.path("a").size() - 2), " " + fs.path("a") + "\n")
        << "below the root, a holds the most fragmented bytes";
    EXPECT_EQ(run_tally(cwd.path(), {"dirs"}).out, expected) << "all nine within the default ten";

    // On a terminal the odd name is one visible line, escaped.
    std::string on_terminal;
    EXPECT_EQ(testsupport::run_on_terminal("cd " + shell_quote(cwd.path()) + " && LC_ALL=C.UTF-8 " +
                                               SHARDTALLY_PATH + " dirs -1", &on_terminal), 0);
    EXPECT_NE(on_terminal.find(" " + fs.path("odd\\n\\xff dir")), std::string::npos) << on_terminal;

    ASSERT_EQ(exec_sql(cwd.at(kDatabase), "DROP TABLE scan"), "");
    Outcome refused = run_tally(cwd.path(), {"dirs"});
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "error: this database does not tell files from directories (written by an older "
                           "shardtally, or rewritten since); scan again\n");
    EXPECT_EQ(refused.status, 1);
    TempDir empty;
    EXPECT_EQ(run_tally(empty.path(), {"dirs"}).out, "");
    EXPECT_FALSE(exists(empty.at(kDatabase)));
}
