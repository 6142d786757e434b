// SPDX-License-Identifier: GPL-2.0-or-later
#include "directory-report.h"

#include "record/severity.h"

#include <algorithm>
#include <cstddef>

namespace {

// Ranks the scanned directories by how much fragmented data lies below them. directory_totals
// steps one statement over the directory names and, for each name, has read_subtree run a second
// statement that sums the entries in the range subtree_bounds gives. Subtrees nest, so a file
// counts in every scanned directory above it and the rows do not add up to a total. If either
// statement fails the call returns false, and rows gathered so far stay in the vector, unsorted.
// print_directory_totals writes the rows in the order it gets them.
const char kSqlDirectories[] =
    "SELECT items.name FROM items JOIN item_details ON item_details.id = items.id WHERE item_details.is_dir = 1";

// The subtree of one directory as a range of the name index: SQLite
// compares text bytewise, so the range is exact for names of any bytes.
const char kSqlSubtree[] =
    "SELECT count(*), "
    "coalesce(sum(CASE WHEN d.is_dir = 0 THEN d.size END), 0), "
    "count(CASE WHEN d.is_dir = 0 AND i.severity >= ?3 THEN 1 END), "
    "coalesce(sum(CASE WHEN d.is_dir = 0 AND i.severity >= ?3 THEN d.size END), 0) "
    "FROM items AS i INDEXED BY name_idx JOIN item_details AS d ON d.id = i.id "
    "WHERE i.name > ?1 AND i.name < ?2";

// A statement that finalizes itself.
class Statement {
public:
    Statement(sqlite3* db, const char* sql)
    {
        // A failed prepare shows as a null get(), which the caller must test before stepping;
        // sqlite3_finalize accepts null, so the destructor needs no test.
        if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK)
            statement_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(statement_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    sqlite3_stmt* get() const { return statement_; }

private:
    sqlite3_stmt* statement_ = nullptr;
};

// Fetches the value as a blob to get its bytes unconverted, and asks for the length only after
// that. A NULL or empty value comes back without a pointer and becomes an empty string.
std::string column_bytes(sqlite3_stmt* statement, int column)
{
    const void* bytes = sqlite3_column_blob(statement, column);
    return bytes ? std::string(static_cast<const char*>(bytes), size_t(sqlite3_column_bytes(statement, column)))
                 : std::string();
}

bool more_fragmented(const DirectoryTotals& a, const DirectoryTotals& b)
{
    if (a.fragmented_bytes != b.fragmented_bytes)
        return a.fragmented_bytes > b.fragmented_bytes;
    if (a.fragmented_files != b.fragmented_files)
        return a.fragmented_files > b.fragmented_files;
    if (a.bytes != b.bytes)
        return a.bytes > b.bytes;
    return a.name < b.name;
}

bool read_subtree(sqlite3_stmt* subtree, DirectoryTotals* totals)
{
    std::string lower, upper;
    subtree_bounds(totals->name, &lower, &upper);
    // One statement serves all directories: SQLite refuses new bindings on a stepped statement
    // until it is reset.
    sqlite3_reset(subtree);
    // Bound with their lengths: a path is bytes, not necessarily UTF-8.
    sqlite3_bind_text(subtree, 1, lower.data(), int(lower.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(subtree, 2, upper.data(), int(upper.size()), SQLITE_TRANSIENT);
    sqlite3_bind_double(subtree, 3, severity::kFragmented);
    // An aggregate without GROUP BY gives one row even when nothing matches, so a directory
    // without entries yields zeros and anything but a row is an error.
    if (sqlite3_step(subtree) != SQLITE_ROW)
        return false;
    totals->entries = sqlite3_column_int64(subtree, 0);
    totals->bytes = sqlite3_column_int64(subtree, 1);
    totals->fragmented_files = sqlite3_column_int64(subtree, 2);
    totals->fragmented_bytes = sqlite3_column_int64(subtree, 3);
    return true;
}

} // namespace

void subtree_bounds(const std::string& name, std::string* lower, std::string* upper)
{
    // '/' + 1 is '0', so "/a" gives the range "/a/" to "/a0": "/a/b" lies inside, "/a.txt" and
    // "/ab" outside. The root "/" is first cut to an empty base and gives "/" to "0".
    const std::string base = !name.empty() && name.back() == '/' ? name.substr(0, name.size() - 1) : name;
    *lower = base + '/';
    *upper = base + char('/' + 1);
}

bool directory_totals(sqlite3* db, int limit, std::vector<DirectoryTotals>* rows)
{
    rows->clear();
    Statement directories(db, kSqlDirectories);
    Statement subtree(db, kSqlSubtree);
    if (!directories.get() || !subtree.get())
        return false;
    int rc;
    while ((rc = sqlite3_step(directories.get())) == SQLITE_ROW) {
        DirectoryTotals totals;
        totals.name = column_bytes(directories.get(), 0);
        if (!read_subtree(subtree.get(), &totals))
            return false;
        rows->push_back(std::move(totals));
    }
    if (rc != SQLITE_DONE)
        return false;
    // A limit beyond the row count is cut to it, so the sort's middle iterator cannot pass the
    // end. The rows after it are left in no particular order and dropped by the resize.
    const size_t kept = limit < 0 ? rows->size() : std::min(rows->size(), size_t(limit));
    std::partial_sort(rows->begin(), rows->begin() + std::ptrdiff_t(kept), rows->end(), more_fragmented);
    rows->resize(kept);
    return true;
}

void print_directory_totals(const std::vector<DirectoryTotals>& rows, const TerminalText& shown, FILE* out)
{
    for (const DirectoryTotals& row : rows)
        std::fprintf(out, "%9lld %15lld %9lld %15lld %s\n", (long long)row.entries, (long long)row.bytes,
                     (long long)row.fragmented_files, (long long)row.fragmented_bytes, shown(row.name).c_str());
    std::fflush(out);
}
