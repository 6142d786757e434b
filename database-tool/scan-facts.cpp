// SPDX-License-Identifier: GPL-2.0-or-later
#include "scan-facts.h"

namespace {

// Keeps the facts stored beside the items table and tells later whether they still belong to it.
// The writer makes both tables empty, and finish() adds the one row of scan, with the schema
// version at that moment. scan_facts() compares that number with the database's present one, so a
// later change of schema makes the facts count as missing.
const char kSqlCreate[] =
    "DROP TABLE IF EXISTS item_details; "
    "CREATE TABLE item_details(id INTEGER PRIMARY KEY, size INTEGER, is_dir INTEGER); "
    "DROP TABLE IF EXISTS scan; "
    "CREATE TABLE scan(root TEXT, time INTEGER, schema_version INTEGER); ";

const char kSqlFinish[] =
    "INSERT INTO scan (root, time, schema_version) "
    "SELECT ?, ?, schema_version FROM pragma_schema_version";

// The schema version recorded by the scan equals the database's: nothing
// has been created or dropped since, items included.
const char kSqlCurrent[] =
    "SELECT count(*) FROM scan, pragma_schema_version AS now WHERE scan.schema_version = now.schema_version";

// 1 when `sql` yields a row whose first column is 1, 0 when it does not, -1
// when it fails.
int query_is_one(sqlite3* db, const char* sql, const char* parameter)
{
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &query, nullptr) != SQLITE_OK)
        return -1;
    if (parameter)
        sqlite3_bind_text(query, 1, parameter, -1, SQLITE_STATIC);
    int rc = sqlite3_step(query);
    // A count of 1 gives 1, a count of 0 gives 0 although a row came back, and a step that ends in
    // neither a row nor done, such as a busy database, gives -1.
    int answer = rc == SQLITE_ROW ? sqlite3_column_int(query, 0) == 1 : rc == SQLITE_DONE ? 0 : -1;
    sqlite3_finalize(query);
    return answer;
}

int table_exists(sqlite3* db, const char* name)
{
    return query_is_one(db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", name);
}

} // namespace

bool ScanFactsWriter::create_tables()
{
    return sqlite3_exec(db_, kSqlCreate, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool ScanFactsWriter::finish(const char* root, std::time_t started)
{
    sqlite3_stmt* insert = nullptr;
    bool ok = sqlite3_prepare_v2(db_, kSqlFinish, -1, &insert, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_bind_text(insert, 1, root, -1, SQLITE_STATIC); // bytes, like the names
        sqlite3_bind_int64(insert, 2, sqlite3_int64(started));
        ok = sqlite3_step(insert) == SQLITE_DONE;
    }
    // Also reached when the prepare failed; finalizing a null statement does nothing.
    sqlite3_finalize(insert);
    return ok;
}

bool scan_facts(sqlite3* db, ScanFacts* facts)
{
    // Each question is asked only when the one before was answered with 1, since kSqlCurrent would
    // fail to prepare without a scan table. With items present and item_details absent the values
    // are 1, 0, 0, 0, which is kMissing and no error.
    int items = table_exists(db, "items");
    int details = items == 1 ? table_exists(db, "item_details") : 0;
    int scan = details == 1 ? table_exists(db, "scan") : 0;
    int current = scan == 1 ? query_is_one(db, kSqlCurrent, nullptr) : 0;
    // A -1 at any step leaves *facts untouched.
    if (items < 0 || details < 0 || scan < 0 || current < 0)
        return false;
    *facts = items == 0 ? ScanFacts::kNoScan : current == 1 ? ScanFacts::kCurrent : ScanFacts::kMissing;
    return true;
}
