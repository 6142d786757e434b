// SPDX-License-Identifier: GPL-2.0-or-later
#include "history.h"

#include "kernel/mount-table.h"
#include "record/severity.h"
#include "row-export.h"
#include "space-map/space-map.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <map>

namespace {

// Keeps a row of figures per scan in the table scan_history and turns rows into table lines or
// JSON. ScanTally::add counts the entries, describe_scan adds times, mount and free space,
// carry_history creates the table and copies older rows from the previous database, and
// append_history writes the new row and trims the table. append_history expects the table to
// exist, so carry_history comes first on a new database. The column order is shared:
// HISTORY_COLUMNS, bind_row and row_at must list the same fields in the same sequence.
const char kSqlCreate[] =
    "DROP TABLE IF EXISTS scan_history; "
    "CREATE TABLE scan_history(id INTEGER PRIMARY KEY, time INTEGER, duration INTEGER, root TEXT, "
    "mountpoint TEXT, fstype TEXT, entries INTEGER, files INTEGER, directories INTEGER, "
    "fragmented_files INTEGER, file_bytes INTEGER, fragmented_bytes INTEGER, file_extents INTEGER, "
    "unreadable INTEGER, free_bytes INTEGER, free_extents INTEGER, largest_free_extent INTEGER, "
    "free_in_1mib_extents INTEGER, free_in_16mib_extents INTEGER, free_in_128mib_extents INTEGER); ";

// Every column but the id, in the order rows are read and written.
#define HISTORY_COLUMNS                                                                                         \
    "time, duration, root, mountpoint, fstype, entries, files, directories, fragmented_files, file_bytes, "    \
    "fragmented_bytes, file_extents, unreadable, free_bytes, free_extents, largest_free_extent, "              \
    "free_in_1mib_extents, free_in_16mib_extents, free_in_128mib_extents"
// The columns of HISTORY_COLUMNS without the id. A new column changes this number, the table
// definition and the placeholders: kSqlInsert needs 19 of them, kSqlCopy 20 because it also writes
// the id.
const int kColumns = 19;

const char kSqlInsert[] = "INSERT INTO scan_history (" HISTORY_COLUMNS ") "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
const char kSqlCopy[] = "INSERT INTO scan_history (id, " HISTORY_COLUMNS ") "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The newest `?` rows, oldest first.
const char kSqlNewest[] = "SELECT * FROM (SELECT id, " HISTORY_COLUMNS " FROM scan_history "
                          "ORDER BY id DESC LIMIT ?) ORDER BY id";
// With a limit of 0 the inner query is empty, so NOT IN holds for every row and the table is
// emptied.
const char kSqlTrim[] =
    "DELETE FROM scan_history WHERE id NOT IN (SELECT id FROM scan_history ORDER BY id DESC LIMIT ?)";
// Ascending ids put the oldest scan first, which latest_per_root depends on.
const char kSqlAll[] = "SELECT " HISTORY_COLUMNS " FROM scan_history ORDER BY id";
const char kSqlOfRoot[] = "SELECT " HISTORY_COLUMNS " FROM scan_history WHERE root = ? ORDER BY id";
const char kSqlHasTable[] = "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'scan_history'";

// A prepared statement, finalized on every way out.
class Statement {
public:
    // The result code is dropped: a failed prepare leaves the pointer null, which operator bool
    // shows, and the message stays with the connection for failed() to fetch.
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr); }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return statement_; }
    explicit operator bool() const { return statement_ != nullptr; }

private:
    sqlite3_stmt* statement_ = nullptr;
};

// Returns false so that a caller can store the message and leave in one expression. It must get
// the connection that failed, before another call on it replaces the message.
bool failed(sqlite3* db, std::string* error)
{
    *error = sqlite3_errmsg(db);
    return false;
}

// 1 when `db` has the table, 0 when not, -1 when SQLite failed.
int has_table(sqlite3* db)
{
    Statement query(db, kSqlHasTable);
    if (!query)
        return -1;
    const int rc = sqlite3_step(query.get());
    return rc == SQLITE_ROW ? 1 : rc == SQLITE_DONE ? 0 : -1;
}

// SQLite integers are signed. A value above LLONG_MAX is capped, since a plain cast would make it
// negative: count_at would read that back as 0, and a negative LIMIT means no limit at all.
sqlite3_int64 stored(uint64_t value)
{
    return sqlite3_int64(std::min<uint64_t>(value, uint64_t(LLONG_MAX)));
}

// SQLITE_STATIC stores the pointer without a copy, so the string must stay alive and unchanged
// until the statement has been stepped.
void bind_text(sqlite3_stmt* statement, int index, const std::string& text)
{
    sqlite3_bind_text(statement, index, text.data(), int(text.size()), SQLITE_STATIC); // bytes, like names
}

void bind_row(sqlite3_stmt* insert, const HistoryRow& row)
{
    const ScanTally& t = row.tally;
    // Parameters are numbered from 1, hence the increment before each use.
    int i = 0;
    sqlite3_bind_int64(insert, ++i, row.time);
    sqlite3_bind_int64(insert, ++i, row.duration);
    bind_text(insert, ++i, row.root);
    bind_text(insert, ++i, row.mountpoint);
    bind_text(insert, ++i, row.fstype);
    for (uint64_t count : {t.entries, t.files, t.directories, t.fragmented_files, t.file_bytes, t.fragmented_bytes,
                           t.file_extents, row.unreadable})
        sqlite3_bind_int64(insert, ++i, stored(count));
    // The six free-space columns are written together or not at all. NULL keeps "not known" apart
    // from a file system with 0 bytes free.
    if (!row.free_space)
        return; // unbound parameters are NULL
    const FreeSpaceFigures& f = *row.free_space;
    for (uint64_t figure : {f.free_bytes, f.free_extents, f.largest_extent, f.in_extents_of_1mib,
                            f.in_extents_of_16mib, f.in_extents_of_128mib})
        sqlite3_bind_int64(insert, ++i, stored(figure));
}

// A negative stored number reads as 0; converted directly it would become a huge count.
uint64_t count_at(sqlite3_stmt* query, int column)
{
    return uint64_t(std::max<sqlite3_int64>(sqlite3_column_int64(query, column), 0));
}

// The text is fetched before its length, so that the length is that of the text form. NULL becomes
// an empty string.
std::string text_at(sqlite3_stmt* query, int column)
{
    const char* text = reinterpret_cast<const char*>(sqlite3_column_text(query, column));
    return text ? std::string(text, size_t(sqlite3_column_bytes(query, column))) : std::string();
}

HistoryRow row_at(sqlite3_stmt* query)
{
    HistoryRow row;
    ScanTally& t = row.tally;
    row.time = sqlite3_column_int64(query, 0);
    row.duration = sqlite3_column_int64(query, 1);
    row.root = text_at(query, 2);
    row.mountpoint = text_at(query, 3);
    row.fstype = text_at(query, 4);
    uint64_t* counts[] = {&t.entries, &t.files, &t.directories, &t.fragmented_files, &t.file_bytes,
                          &t.fragmented_bytes, &t.file_extents, &row.unreadable};
    // Columns 0 to 4 are read above. The eight counts take 5 to 12, which leaves column at 13, the
    // first free-space figure.
    int column = 5;
    for (uint64_t* count : counts)
        *count = count_at(query, column++);
    // This one column speaks for all six, as bind_row fills them together.
    if (sqlite3_column_type(query, column) == SQLITE_NULL)
        return row;
    FreeSpaceFigures f;
    for (uint64_t* figure : {&f.free_bytes, &f.free_extents, &f.largest_extent, &f.in_extents_of_1mib,
                             &f.in_extents_of_16mib, &f.in_extents_of_128mib})
        *figure = count_at(query, column++);
    row.free_space = f;
    return row;
}

std::optional<FreeSpaceFigures> free_space_of(const std::string& root)
{
    SpaceMap map;
    std::string ignored; // no map, or not for this process: the row says nothing of free space
    if (map.read(root, &ignored) != SpaceMap::Status::ok)
        return std::nullopt;
    const SpaceMap::FreeSpace free = map.free_space();
    FreeSpaceFigures f;
    f.free_bytes = free.free_bytes;
    f.free_extents = free.free_extents;
    f.largest_extent = free.largest_extent;
    // Indexes 0, 1 and 2 are the thresholds 1, 16 and 128 MiB, the order in which the free-space
    // report labels them.
    f.in_extents_of_1mib = free.bytes_in_extents_of_at_least[0];
    f.in_extents_of_16mib = free.bytes_in_extents_of_at_least[1];
    f.in_extents_of_128mib = free.bytes_in_extents_of_at_least[2];
    return f;
}

std::string utc_time(int64_t seconds)
{
    const std::time_t time = std::time_t(seconds);
    std::tm parts{};
    char text[32];
    // A time whose year does not fit the calendar fields is given as plain seconds. For example, 0
    // becomes 1970-01-01T00:00:00Z.
    if (!gmtime_r(&time, &parts) || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts) == 0)
        return std::to_string(seconds);
    return text;
}

std::string one_decimal(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// The member pointer selects the figure, so one function serves every column. A dash marks a
// figure that was not read, as opposed to 0.
std::string or_dash(const std::optional<FreeSpaceFigures>& f, uint64_t FreeSpaceFigures::*figure)
{
    return f ? std::to_string((*f).*figure) : std::string("-");
}

std::string json_number(const std::optional<FreeSpaceFigures>& f, uint64_t FreeSpaceFigures::*figure)
{
    return f ? std::to_string((*f).*figure) : std::string("null");
}

} // namespace

// Called once per record. A directory adds to entries and directories only; whatever is not a
// directory counts as a file, so entries is the sum of the two.
void ScanTally::add(const record::Record& record)
{
    ++entries;
    if (record.is_dir) {
        ++directories;
        return;
    }
    // A negative size counts as 0, because the cast to unsigned would otherwise add an enormous
    // number to the sums.
    const uint64_t size = uint64_t(std::max<int64_t>(record.size, 0));
    ++files;
    file_bytes += size;
    file_extents += severity::fragment_count(record.extents);
    if (record.fragmented) {
        ++fragmented_files;
        fragmented_bytes += size;
    }
}

// In percent of files, not of bytes: 3 fragmented files of 40 give 7.5. A scan without files gives
// 0 instead of dividing by zero.
double HistoryRow::fragmented_share() const
{
    return tally.files == 0 ? 0.0 : 100.0 * double(tally.fragmented_files) / double(tally.files);
}

// *rows gets the default before the variable is parsed, so it holds a usable number even when the
// function returns false.
bool history_rows_from_environment(uint64_t* rows, std::string* error)
{
    const char* text = std::getenv("SHARDLENS_HISTORY");
    *rows = kDefaultHistoryRows;
    if (!text)
        return true;
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // look like a failure here.
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // strtoull skips leading blanks and accepts a sign, turning "-1" into the largest value, so
    // the first character must be a digit. That also rejects an empty value, while "12x" fails
    // because parsing stops at the x.
    if (*text < '0' || *text > '9' || *end != '\0' || errno != 0 || value > kMaxHistoryRows) {
        *error = "SHARDLENS_HISTORY must be a whole number of rows from 0 to " + std::to_string(kMaxHistoryRows);
        return false;
    }
    *rows = value;
    return true;
}

std::string resolved_root(const std::string& path)
{
    // Given a null buffer, realpath allocates the result, which is freed below; free accepts the
    // null of a failed call. A path that cannot be resolved is kept as given. Resolving lets
    // different spellings of one directory share a root.
    char* resolved = realpath(path.c_str(), nullptr);
    std::string root = resolved ? resolved : path;
    std::free(resolved);
    return root;
}

HistoryRow describe_scan(const std::string& root, const ScanTally& tally, uint64_t unreadable, std::time_t started)
{
    HistoryRow row;
    row.time = started;
    // Measured up to now, so this must be called when the scan ends. The wall clock may be set
    // back meanwhile, and the duration then counts as 0.
    row.duration = std::max<int64_t>(std::time(nullptr) - started, 0);
    row.root = resolved_root(root);
    row.tally = tally;
    row.unreadable = unreadable;
    mount_table::Table table;
    std::string ignored; // without the table the row names no mount
    if (mount_table::read(mount_table::kOwnMountinfo, &table, &ignored))
        if (const mount_table::Mount* mount = mount_table::mount_of(table, row.root)) {
            row.mountpoint = mount->target;
            row.fstype = mount->fstype;
        }
    // The map covers the whole file system, and reading it can take as
    // long as a small scan: worth it only when the scan covered it too.
    if (!row.mountpoint.empty() && row.mountpoint == row.root)
        row.free_space = free_space_of(row.root);
    return row;
}

bool carry_history(sqlite3* old, sqlite3* db, uint64_t keep, std::string* error)
{
    // This drops a scan_history already in db, so the rows to keep must come from a separate
    // database, old.
    if (sqlite3_exec(db, kSqlCreate, nullptr, nullptr, nullptr) != SQLITE_OK)
        return failed(db, error);
    // With keep at 0 or 1 no old row would survive the next append, so none is looked for; this
    // also keeps keep - 1 below from wrapping around at 0. A null old counts as having no table.
    const int had = old && keep > 1 ? has_table(old) : 0;
    if (had < 0)
        return failed(old, error);
    if (had == 0)
        return true;
    Statement newest(old, kSqlNewest), copy(db, kSqlCopy);
    if (!newest)
        return failed(old, error); // a table of that name the scan never made
    if (!copy)
        return failed(db, error);
    // One place is left for the row append_history adds: a keep of 100 carries 99.
    sqlite3_bind_int64(newest.get(), 1, stored(keep - 1));
    int rc;
    while ((rc = sqlite3_step(newest.get())) == SQLITE_ROW) {
        sqlite3_reset(copy.get());
        // Result columns count from 0 and parameters from 1. Column 0 is the id, hence the <=.
        // Since ids are carried over, SQLite gives the next inserted row a higher one and id order
        // remains scan order.
        for (int column = 0; column <= kColumns; ++column)
            sqlite3_bind_value(copy.get(), column + 1, sqlite3_column_value(newest.get(), column));
        if (sqlite3_step(copy.get()) != SQLITE_DONE)
            return failed(db, error);
    }
    // The loop also ends on an error, so only SQLITE_DONE means that every row was copied.
    return rc == SQLITE_DONE || failed(old, error);
}

bool append_history(sqlite3* db, const HistoryRow& row, uint64_t keep, std::string* error)
{
    // A keep of 0 turns the history off: nothing is inserted and the trim below removes what is
    // there.
    if (keep > 0) {
        Statement insert(db, kSqlInsert);
        if (!insert)
            return failed(db, error);
        bind_row(insert.get(), row);
        if (sqlite3_step(insert.get()) != SQLITE_DONE)
            return failed(db, error);
    }
    // Trimmed after the insert, so the new row is one of the keep rows that stay.
    Statement trim(db, kSqlTrim);
    if (!trim)
        return failed(db, error);
    sqlite3_bind_int64(trim.get(), 1, stored(keep));
    return sqlite3_step(trim.get()) == SQLITE_DONE || failed(db, error);
}

// Adds to *rows without clearing it; rows read before a failure stay there.
bool read_history(sqlite3* db, const std::optional<std::string>& root, std::vector<HistoryRow>* rows)
{
    const int had = has_table(db);
    // A database without the table has an empty history, which is a success; only -1 is a failure.
    if (had <= 0)
        return had == 0;
    // The root is compared with the stored text as it is, so it should be in the form
    // resolved_root gives.
    Statement query(db, root ? kSqlOfRoot : kSqlAll);
    if (!query)
        return false;
    if (root)
        bind_text(query.get(), 1, *root);
    int rc;
    while ((rc = sqlite3_step(query.get())) == SQLITE_ROW)
        rows->push_back(row_at(query.get()));
    return rc == SQLITE_DONE;
}

// Needs its rows oldest first, as read_history returns them. The result is ordered by root, the
// order of the map, not by time.
std::vector<HistoryRow> latest_per_root(const std::vector<HistoryRow>& rows)
{
    std::map<std::string, HistoryRow> latest;
    for (const HistoryRow& row : rows)
        latest[row.root] = row; // oldest first: the last one stays
    std::vector<HistoryRow> newest;
    for (auto& entry : latest)
        newest.push_back(std::move(entry.second));
    return newest;
}

std::string history_header()
{
    char line[256];
    // The widths must match those in history_line, or the headings no longer stand over their
    // columns.
    std::snprintf(line, sizeof line, "%-20s %7s %10s %10s %10s %6s %10s %16s %16s %16s %12s  %s\n", "time",
                  "seconds", "entries", "files", "fragmented", "%", "extents", "file bytes", "fragmented bytes",
                  "free bytes", "free extents", "root");
    return line;
}

std::string history_line(const HistoryRow& row, const std::string& shown_root)
{
    const ScanTally& t = row.tally;
    char line[256];
    std::snprintf(line, sizeof line, "%-20s %7lld %10llu %10llu %10llu %6s %10llu %16llu %16llu %16s %12s  ",
                  utc_time(row.time).c_str(), (long long)row.duration, (unsigned long long)t.entries,
                  (unsigned long long)t.files, (unsigned long long)t.fragmented_files,
                  one_decimal(row.fragmented_share()).c_str(), (unsigned long long)t.file_extents,
                  (unsigned long long)t.file_bytes, (unsigned long long)t.fragmented_bytes,
                  or_dash(row.free_space, &FreeSpaceFigures::free_bytes).c_str(),
                  or_dash(row.free_space, &FreeSpaceFigures::free_extents).c_str());
    // The root is added outside the fixed buffer, so a long path is not cut off. It is printed as
    // passed in, and row.root itself is not used here.
    return line + shown_root + "\n";
}

std::string history_json(const HistoryRow& row)
{
    const ScanTally& t = row.tally;
    const std::optional<FreeSpaceFigures>& f = row.free_space;
    // The value goes in verbatim, so text must bring its own quotes: names pass through
    // json_string, while utc_time yields nothing that needs escaping and is quoted by hand.
    auto field = [](const char* name, const std::string& value) { return std::string("\"") + name + "\": " + value; };
    const std::string fields[] = {
        field("time", std::to_string(row.time)),
        field("time_utc", "\"" + utc_time(row.time) + "\""),
        field("duration_seconds", std::to_string(row.duration)),
        field("root", json_string(row.root)),
        field("mountpoint", json_string(row.mountpoint)),
        field("fstype", json_string(row.fstype)),
        field("entries", std::to_string(t.entries)),
        field("files", std::to_string(t.files)),
        field("directories", std::to_string(t.directories)),
        field("fragmented_files", std::to_string(t.fragmented_files)),
        field("fragmented_percent", one_decimal(row.fragmented_share())),
        field("file_bytes", std::to_string(t.file_bytes)),
        field("fragmented_bytes", std::to_string(t.fragmented_bytes)),
        field("file_extents", std::to_string(t.file_extents)),
        field("unreadable", std::to_string(row.unreadable)),
        field("free_bytes", json_number(f, &FreeSpaceFigures::free_bytes)),
        field("free_extents", json_number(f, &FreeSpaceFigures::free_extents)),
        field("largest_free_extent_bytes", json_number(f, &FreeSpaceFigures::largest_extent)),
        field("free_bytes_in_extents_of_1mib", json_number(f, &FreeSpaceFigures::in_extents_of_1mib)),
        field("free_bytes_in_extents_of_16mib", json_number(f, &FreeSpaceFigures::in_extents_of_16mib)),
        field("free_bytes_in_extents_of_128mib", json_number(f, &FreeSpaceFigures::in_extents_of_128mib)),
    };
    std::string line = "{";
    // The line is longer than its opening brace once a field is in it, so the comma goes before
    // every field but the first. Each row becomes one object on a line of its own.
    for (const std::string& text : fields)
        line += (line.size() > 1 ? ", " : "") + text;
    return line + "}\n";
}
