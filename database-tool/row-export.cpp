/*
 * Writes the rows of the items table to a stdio stream, as CSV with a header or as one JSON object
 * per line. export_rows() picks one of three queries, which give the same six columns in the same
 * order, and turns each result row into an ExportRow that export_line() formats. A value the
 * database lacks is an empty field in CSV and null in JSON. Names differ too: CSV carries them as
 * `shown` renders them, while JSON keeps their bytes recoverable.
 */
#include "row-export.h"

#include <charconv>
#include <cmath>

namespace {

// The two NULLs stand in for size and is_dir, so this query needs no item_details table and the
// loop can still read six columns.
const char kSqlRows[] = "SELECT id, name, fragments, severity, NULL, NULL FROM items ORDER BY id";
// The left join keeps items that have no details; their size and kind come out as missing.
const char kSqlRowsWithFacts[] =
    "SELECT items.id, name, fragments, severity, size, is_dir "
    "FROM items LEFT JOIN item_details ON item_details.id = items.id ORDER BY items.id";
// The inner join drops items without details, since nothing says whether they are files; a NULL
// is_dir fails the test as well.
const char kSqlFileRows[] =
    "SELECT items.id, name, fragments, severity, size, is_dir "
    "FROM items JOIN item_details ON item_details.id = items.id WHERE is_dir = 0 ORDER BY items.id";

void append_hex4(std::string& out, uint32_t unit)
{
    static const char kDigits[] = "0123456789abcdef";
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4)
        out += kDigits[(unit >> shift) & 0xf];
}

// The JSON form of one ASCII byte.
void append_json_ascii(std::string& out, unsigned char byte)
{
    switch (byte) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    }
    // JSON demands the escape only below 0x20; 0x7f is a control character that it would allow as
    // it is.
    if (byte < 0x20 || byte == 0x7f)
        append_hex4(out, byte);
    else
        out += char(byte);
}

// Shortest text that reads back as the same double; JSON has no infinity
// or NaN, so those are null there.
std::string number_text(double value, ExportFormat format)
{
    // In CSV these values go on to to_chars, which writes them as inf or nan.
    if (!std::isfinite(value) && format == ExportFormat::kJson)
        return "null";
    // Enough room: the longest shortest form of a double, such as -2.2250738585072014e-308, takes
    // 24 characters.
    char text[32];
    auto [end, error] = std::to_chars(text, text + sizeof text, value);
    return error == std::errc() ? std::string(text, end) : std::string("null");
}

template <typename T>
std::string optional_number(const std::optional<T>& value, ExportFormat format)
{
    if (!value)
        return format == ExportFormat::kJson ? "null" : "";
    if constexpr (std::is_floating_point_v<T>)
        return number_text(*value, format);
    else
        return std::to_string(*value);
}

std::string kind_text(const std::optional<bool>& is_dir, ExportFormat format)
{
    if (!is_dir)
        return format == ExportFormat::kJson ? "null" : "";
    const char* kind = *is_dir ? "directory" : "file";
    return format == ExportFormat::kJson ? std::string("\"") + kind + "\"" : kind;
}

// NULL is tested first because SQLite's numeric readers return 0 for it, which would make an
// unknown size look like an empty file.
template <typename T>
std::optional<T> column(sqlite3_stmt* query, int index)
{
    if (sqlite3_column_type(query, index) == SQLITE_NULL)
        return std::nullopt;
    if constexpr (std::is_floating_point_v<T>)
        return sqlite3_column_double(query, index);
    else if constexpr (std::is_same_v<T, bool>)
        return sqlite3_column_int64(query, index) != 0;
    else
        return sqlite3_column_int64(query, index);
}

} // namespace

// Quotes a field only when it holds a comma, quote or line break, doubling inner quotes: a,"b"
// becomes "a,""b""".
std::string csv_field(std::string_view bytes)
{
    if (bytes.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string(bytes);
    std::string quoted = "\"";
    for (char c : bytes) {
        if (c == '"')
            quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

std::string json_string(std::string_view name)
{
    std::string out = "\"";
    while (!name.empty()) {
        const unsigned char byte = name[0];
        uint32_t code = 0;
        const size_t length = byte < 0x80 ? 1 : TerminalText::utf8_sequence(name, &code);
        if (byte < 0x80)
            append_json_ascii(out, byte);
        else if (length == 0)
            append_hex4(out, 0xdc00 + byte); // a byte that is not UTF-8
        else if (code <= 0x9f)
            append_hex4(out, code); // C1 control
        else
            out.append(name.data(), length);
        // Moves on by at least one byte, or an invalid one would keep the loop from ending.
        name.remove_prefix(length ? length : 1);
    }
    return out + "\"";
}

const char* export_header(ExportFormat format)
{
    return format == ExportFormat::kCsv ? "id,name,fragments,severity,size,kind\n" : "";
}

// The CSV name is quoted after `shown` has rendered it, so the quoting covers whatever characters
// that produced.
std::string export_line(ExportFormat format, const ExportRow& row, const TerminalText& shown)
{
    const std::string fragments = optional_number(row.fragments, format);
    const std::string severity = optional_number(row.severity, format);
    const std::string size = optional_number(row.size, format);
    const std::string kind = kind_text(row.is_dir, format);
    if (format == ExportFormat::kCsv)
        return std::to_string(row.id) + "," + csv_field(shown(row.name)) + "," + fragments + "," + severity +
               "," + size + "," + kind + "\n";
    return "{\"id\":" + std::to_string(row.id) + ",\"name\":" + json_string(row.name) +
           ",\"fragments\":" + fragments + ",\"severity\":" + severity + ",\"size\":" + size +
           ",\"kind\":" + kind + "}\n";
}

// `files_only` takes precedence over `with_facts`. On a failure part way, the rows before it have
// already been written to `out`.
ExportResult export_rows(sqlite3* db, ExportFormat format, bool with_facts, bool files_only,
                         const TerminalText& shown, FILE* out)
{
    const char* sql = files_only ? kSqlFileRows : with_facts ? kSqlRowsWithFacts : kSqlRows;
    sqlite3_stmt* query = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &query, nullptr) != SQLITE_OK)
        return ExportResult::kQueryFailed;
    // Written only once the query has compiled, so a failed prepare leaves `out` untouched.
    std::fputs(export_header(format), out);
    ExportResult result = ExportResult::kDone;
    int rc;
    while ((rc = sqlite3_step(query)) == SQLITE_ROW) {
        // The text is fetched before its length, as sqlite3_column_bytes() then counts the bytes
        // of that same UTF-8 form.
        const char* name = reinterpret_cast<const char*>(sqlite3_column_text(query, 1));
        if (!name) {
            result = ExportResult::kNameMissing;
            break;
        }
        // The name is a view into SQLite's memory, valid only until the next step or finalize, so
        // the line is built within this turn.
        const ExportRow row = {sqlite3_column_int64(query, 0),
                               std::string_view(name, size_t(sqlite3_column_bytes(query, 1))),
                               column<int64_t>(query, 2),
                               column<double>(query, 3),
                               column<int64_t>(query, 4),
                               column<bool>(query, 5)};
        const std::string line = export_line(format, row, shown);
        std::fwrite(line.data(), 1, line.size(), out);
    }
    // After a missing name `rc` is still SQLITE_ROW; testing `result` first keeps that from being
    // reported as a failed query.
    if (result == ExportResult::kDone && rc != SQLITE_DONE)
        result = ExportResult::kQueryFailed;
    sqlite3_finalize(query);
    return result;
}
