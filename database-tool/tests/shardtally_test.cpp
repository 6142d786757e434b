// shardtally run as a process: what it prints on which stream, its exit
// status, and what its database holds afterwards.
#include "clusters.h"

#include "loopfs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace {

using testsupport::LoopFs;
using testsupport::shell_quote;

const char kDatabase[] = "shardkeeper.db";

// ---------------------------------------------------------------------------
// Running the program

struct Outcome {
    int status = -1; // exit status, -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs shardtally with `args` in the working directory `cwd`.
Outcome run_tally(const std::string& cwd, const std::vector<std::string>& args)
{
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
        if (chdir(cwd.c_str()) == 0 && dup2(out_pipe[1], 1) >= 0 && dup2(err_pipe[1], 2) >= 0)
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

// A private directory, removed with everything in it.
class TempDir {
public:
    TempDir()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/shardtally-test-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()))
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
    "  shardtally scan <dir>       -- walk <dir> and store framentation information in db\n"
    "  shardtally top [<count>]    -- show <count> most fragmented files, 10 by default\n"
    "  shardtally over <threshold> -- show files with >= <threshold> fragments\n"
    "  shardtally tops [<count>]   -- show <count> most fragmented files (by severity metric), 10 by default\n"
    "  shardtally overs <threshold> -- show files with severity >= <threshold>\n";

// Usage, missing arguments and unknown words: decided before any database
// is opened, so none is created.
TEST(TallyCommandLine, UsageMissingArgumentsAndUnknownWords)
{
    struct Case {
        std::vector<std::string> args;
        const char* out;
        const char* err;
        int status;
    };
    const Case kCases[] = {
        {{}, kUsage, "", 0},
        {{"scan"}, "", "error: no path specified\n", 2},
        {{"over"}, "", "error: no threshold specified\n", 2},
        {{"overs"}, "", "error: no threshold specified\n", 2},
        {{"Top"}, "", "", 0},
        {{"scans", "/"}, "", "", 0},
        {{""}, "", "", 0},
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

// Another connection holding the write lock makes the scan fail cleanly;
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
// is the program's own.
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
              "items: CREATE TABLE items(    id INTEGER PRIMARY KEY,    name TEXT,    fragments INTEGER,"
              "    severity REAL ); "
              "name_idx: CREATE INDEX name_idx ON items (name); "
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
    got = run_tally(cwd.path(), {"scan", fs.mountpoint()});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(got.err, "");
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

} // namespace
