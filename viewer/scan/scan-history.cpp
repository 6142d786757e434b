// SPDX-License-Identifier: GPL-2.0-or-later
#include "scan/scan-history.h"

#include "app/window-settings.h"
#include "export/new-file.h"
#include "i18n.h"
#include "util.h"

#include <glib.h>
#include <glibmm/datetime.h>
#include <glibmm/ustring.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>
#include <utility>
#include <vector>

namespace {

constexpr const char* kFileName = "scan-history.ini";
// Twenty roots of the longest paths, escaped, stay well below this; a
// larger file is not the viewer's.
constexpr size_t kMostBytes = 1024 * 1024;

using Entry = std::pair<std::string, ScanRecord>;

// Paths are bytes, not always UTF-8, which a key file must hold: they are
// kept escaped, as C strings are.
std::string escaped(const std::string& path)
{
    // Newlines, backslashes and every byte above ASCII become backslash escapes, so a root always
    // fits on one line of the file: the two bytes C3 A9 are written as \303\251.
    gchar* text = g_strescape(path.c_str(), nullptr);
    std::string result(text);
    g_free(text);
    return result;
}

// Reverses escaped(), so a root read back compares byte for byte with the one remember() was
// given.
std::string unescaped(const std::string& text)
{
    gchar* path = g_strcompress(text.c_str());
    std::string result(path);
    g_free(path);
    return result;
}

// GLib returns 0 both for a stored 0 and for a failure, so only the error tells a true zero from a
// missing or malformed figure.
bool read_number(GKeyFile* file, const char* group, const char* key, uint64_t& value)
{
    GError* error = nullptr;
    value = g_key_file_get_uint64(file, group, key, &error);
    if (error)
        g_error_free(error);
    return error == nullptr;
}

// One kept scan; false when any figure is missing or not a number.
bool read_entry(GKeyFile* file, const char* group, Entry& entry)
{
    // The raw value is taken, since the escapes are escaped()'s own; g_key_file_get_string would
    // interpret the backslashes first and reject octal ones.
    gchar* root = g_key_file_get_value(file, group, "root", nullptr);
    if (root == nullptr)
        return false;
    entry.first = unescaped(root);
    g_free(root);
    ScanRecord& r = entry.second;
    uint64_t time = 0;
    // The chain stops at the first figure that fails, leaving the later ones unread; load() then
    // drops the whole entry.
    const bool ok = read_number(file, group, "time", time) && read_number(file, group, "entries", r.entries) &&
                    read_number(file, group, "files", r.files) &&
                    read_number(file, group, "fragmented_files", r.fragmented_files) &&
                    read_number(file, group, "fragmented_bytes", r.fragmented_bytes) &&
                    read_number(file, group, "file_bytes", r.file_bytes) && read_number(file, group, "runs", r.runs);
    r.time = int64_t(time);
    return ok && !entry.first.empty();
}

// The kept scans, the oldest first; none from a file that is not whole.
std::vector<Entry> load(const std::string& state_dir)
{
    std::vector<Entry> entries;
    std::string text;
    GKeyFile* file = g_key_file_new();
    // A missing, unreadable or unparsable file gives an empty list rather than an error, so a
    // first run needs no special case.
    if (ownfile::read_small_file(scan_history::file_in(state_dir), text, kMostBytes) &&
        g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
        gchar** groups = g_key_file_get_groups(file, nullptr);
        // A bad group is skipped by itself and the others still count. File order is kept, and
        // that order alone says which scan is older.
        for (gchar** group = groups; *group; ++group) {
            Entry entry;
            if (read_entry(file, *group, entry))
                entries.push_back(std::move(entry));
        }
        g_strfreev(groups);
    }
    g_key_file_free(file);
    // A file edited by hand may hold more; the latest are the ones kept.
    if (entries.size() > scan_history::kMostRoots)
        entries.erase(entries.begin(), entries.end() - scan_history::kMostRoots);
    return entries;
}

// Groups are numbered from 1 in list order, oldest first. load() goes by their position and never
// reads the number, so renumbering at each save is harmless.
std::string to_text(const std::vector<Entry>& entries)
{
    GKeyFile* file = g_key_file_new();
    for (size_t i = 0; i < entries.size(); ++i) {
        const std::string group = "scan " + std::to_string(i + 1);
        const ScanRecord& r = entries[i].second;
        g_key_file_set_value(file, group.c_str(), "root", escaped(entries[i].first).c_str());
        // Key files have no signed 64-bit setter in use here; the cast is undone in read_entry(),
        // so a time comes back unchanged.
        g_key_file_set_uint64(file, group.c_str(), "time", uint64_t(r.time));
        g_key_file_set_uint64(file, group.c_str(), "entries", r.entries);
        g_key_file_set_uint64(file, group.c_str(), "files", r.files);
        g_key_file_set_uint64(file, group.c_str(), "fragmented_files", r.fragmented_files);
        g_key_file_set_uint64(file, group.c_str(), "fragmented_bytes", r.fragmented_bytes);
        g_key_file_set_uint64(file, group.c_str(), "file_bytes", r.file_bytes);
        g_key_file_set_uint64(file, group.c_str(), "runs", r.runs);
    }
    gsize length = 0;
    gchar* data = g_key_file_to_data(file, &length, nullptr);
    g_key_file_free(file);
    std::string text(data, length);
    g_free(data);
    return text;
}

// "+3", "-2" or "+0".
std::string signed_count(uint64_t before, uint64_t now)
{
    // The smaller is taken from the larger because the counts are unsigned: 5 before and 3 now
    // gives "-2", where 3 - 5 would wrap to a huge number.
    return now >= before ? "+" + std::to_string(now - before) : "-" + std::to_string(before - now);
}

std::string signed_size(uint64_t before, uint64_t now)
{
    return (now >= before ? "+" : "-") + util::format_filesize(now >= before ? now - before : before - now);
}

} // namespace

// The time comes from the caller, in seconds since the epoch, as change_text() reads it.
ScanRecord ScanRecord::of(const ScanSummary& summary, int64_t time)
{
    ScanRecord record;
    record.time = time;
    record.entries = summary.entries;
    record.files = summary.regular_files;
    record.fragmented_files = summary.fragmented_files;
    record.fragmented_bytes = summary.fragmented_bytes;
    record.file_bytes = summary.total_bytes;
    record.runs = summary.runs_found;
    return record;
}

namespace scan_history {

std::string file_in(const std::string& state_dir)
{
    return state_dir + "/shardlens/" + kFileName;
}

// Call this before remember() for the same root, or it returns the scan just stored instead of the
// one before it.
std::optional<ScanRecord> previous(const std::string& state_dir, const std::string& root)
{
    for (const Entry& entry : load(state_dir))
        if (entry.first == root)
            return entry.second;
    return std::nullopt;
}

// Rewrites the whole list with this record last. A list that could not be loaded counts as empty,
// so a successful save then holds this record alone.
bool remember(const std::string& state_dir, const std::string& root, const ScanRecord& record)
{
    std::vector<Entry> entries = load(state_dir);
    // Removing the root's old record first keeps one record per root, moves a rescanned root to
    // the newest end, and frees its place: rescanning a known root in a full list pushes out no
    // other.
    entries.erase(std::remove_if(entries.begin(), entries.end(), [&root](const Entry& entry) { return entry.first == root; }),
                  entries.end());
    // Equality is enough, as load() never returns more than kMostRoots; dropping the front one,
    // the oldest, makes room for the record appended next.
    if (entries.size() == kMostRoots)
        entries.erase(entries.begin());
    entries.emplace_back(root, record);
    const std::string text = to_text(entries);

    bool ok = false;
    const int dir_fd = ownfile::open_own_dir(state_dir);
    if (dir_fd >= 0) {
        // Mode 0600 keeps the scanned paths readable by their owner only.
        ok = newfile::replace(dir_fd, kFileName, 0600,
                              [&](int fd) { return newfile::write_all(fd, text.data(), text.size()); });
        // close() may overwrite errno, which the message below still needs to tell why the write
        // failed.
        const int error = errno;
        close(dir_fd);
        errno = error;
    }
    if (!ok)
        std::cerr << "shardlens: cannot keep the scan's figures in " << file_in(state_dir) << ": "
                  << std::strerror(errno) << std::endl;
    return ok;
}

// Only the fragmented files' count and size are compared, so a scan that differs just in entries,
// files or runs reads as no change. If either of the two differs, both are shown, the unchanged
// one with a plus sign and zero.
std::string change_text(const ScanRecord& before, const ScanRecord& now)
{
    const Glib::ustring date =
        Glib::DateTime::create_now_local(gint64(before.time)).format("%Y-%m-%d %H:%M");
    if (before.fragmented_files == now.fragmented_files && before.fragmented_bytes == now.fragmented_bytes)
        // TRANSLATORS: %1 is the date and time of the previous scan.
        return Glib::ustring::compose(_("Since the previous scan on %1: no change"), date);
    // TRANSLATORS: %1 is the date and time of the previous scan, %2 the
    // change in the count of fragmented files ("+3", "-1"), %3 that in
    // their size ("+1.2 MiB").
    return Glib::ustring::compose(_("Since the previous scan on %1: %2 fragmented files, %3 in fragmented files"),
                                  date, signed_count(before.fragmented_files, now.fragmented_files),
                                  signed_size(before.fragmented_bytes, now.fragmented_bytes));
}

} // namespace scan_history
