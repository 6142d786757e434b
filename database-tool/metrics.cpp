// SPDX-License-Identifier: GPL-2.0-or-later
#include "metrics.h"

#include "text/terminal-text.h"
#include "whole-file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>

namespace {

using Figure = std::function<std::optional<uint64_t>(const HistoryRow&)>;

// One group of samples that share a name and a label set apart from the row's own. An entry whose
// `help` is null continues the metric of the entry before it, so HELP and TYPE come once per name.
struct Family {
    const char* name;
    const char* help;
    Figure figure;
    const char* extra_label = nullptr; // name="value" added to the sample's labels
};

// A row without free space figures gives no value rather than 0, so its sample is left out and an
// unknown figure can't be taken for a full disk.
std::optional<uint64_t> free_figure(const HistoryRow& row, uint64_t FreeSpaceFigures::*figure)
{
    if (!row.free_space)
        return std::nullopt;
    return (*row.free_space).*figure;
}

// The member pointer is captured by value because the returned function outlives this call. A
// tally always has a value, so a count of 0 is still written as a sample.
Figure of_tally(uint64_t ScanTally::*count)
{
    return [count](const HistoryRow& row) { return std::optional<uint64_t>(row.tally.*count); };
}

Figure of_free_space(uint64_t FreeSpaceFigures::*figure)
{
    return [figure](const HistoryRow& row) { return free_figure(row, figure); };
}

// Order matters: entries with the same name must stay next to each other, the one with the help
// text first, because the format wants a metric's lines in one group. The three sizes of large
// extents overlap: a free extent of 20 MiB counts under 1 MiB and 16 MiB, so they must not be
// added up. A negative time or duration becomes 0 before the cast, which would otherwise wrap it
// to a huge number.
const std::vector<Family>& families()
{
    static const std::vector<Family> kFamilies = {
        {"shardlens_scan_timestamp_seconds", "Time the last scan of the root began, in seconds since the epoch.",
         [](const HistoryRow& row) { return std::optional<uint64_t>(uint64_t(std::max<int64_t>(row.time, 0))); }},
        {"shardlens_scan_duration_seconds", "How long the last scan of the root took.",
         [](const HistoryRow& row) { return std::optional<uint64_t>(uint64_t(std::max<int64_t>(row.duration, 0))); }},
        {"shardlens_entries", "Files and directories the scan listed.", of_tally(&ScanTally::entries)},
        {"shardlens_files", "Files the scan listed (every entry that is not a directory).",
         of_tally(&ScanTally::files)},
        {"shardlens_directories", "Directories the scan listed.", of_tally(&ScanTally::directories)},
        {"shardlens_fragmented_files", "Files fragmented enough to be slower to read.",
         of_tally(&ScanTally::fragmented_files)},
        {"shardlens_files_size_bytes", "Sizes of the files added up.", of_tally(&ScanTally::file_bytes)},
        {"shardlens_fragmented_files_size_bytes", "Sizes of the fragmented files added up.",
         of_tally(&ScanTally::fragmented_bytes)},
        {"shardlens_file_extents", "Runs of contiguous blocks of all files together.",
         of_tally(&ScanTally::file_extents)},
        {"shardlens_unreadable_entries", "Entries the scan could not read and left out.",
         [](const HistoryRow& row) { return std::optional<uint64_t>(row.unreadable); }},
        {"shardlens_free_bytes", "Free space of the file system, where it keeps a map of its space.",
         of_free_space(&FreeSpaceFigures::free_bytes)},
        {"shardlens_free_extents", "Free extents of the file system, where it keeps a map of its space.",
         of_free_space(&FreeSpaceFigures::free_extents)},
        {"shardlens_free_largest_extent_bytes", "Size of the largest free extent.",
         of_free_space(&FreeSpaceFigures::largest_extent)},
        {"shardlens_free_in_large_extents_bytes", "Free space in extents of at least the given size.",
         of_free_space(&FreeSpaceFigures::in_extents_of_1mib), "min_extent_bytes=\"1048576\""},
        {"shardlens_free_in_large_extents_bytes", nullptr, of_free_space(&FreeSpaceFigures::in_extents_of_16mib),
         "min_extent_bytes=\"16777216\""},
        {"shardlens_free_in_large_extents_bytes", nullptr, of_free_space(&FreeSpaceFigures::in_extents_of_128mib),
         "min_extent_bytes=\"134217728\""},
    };
    return kFamilies;
}

// A label value: valid UTF-8 as the format asks (other bytes and controls
// as visible \xHH escapes), then backslash and double quote escaped.
std::string label_value(const std::string& bytes)
{
    std::string value;
    // Escaping for display comes first, so the backslash it adds is doubled as well: the byte 0x01
    // becomes \x01 and then \\x01, which a reader of the format turns back into \x01. A newline is
    // a control too and can't break the sample's line.
    for (char c : TerminalText::escape(bytes, true)) {
        if (c == '\\' || c == '"')
            value += '\\';
        value += c;
    }
    return value;
}

// `extra` is appended unescaped, so it must already be a well-formed label such as
// min_extent_bytes="1048576".
std::string labels(const HistoryRow& row, const char* extra)
{
    std::string text = "{root=\"" + label_value(row.root) + "\",mountpoint=\"" + label_value(row.mountpoint) +
                       "\",fstype=\"" + label_value(row.fstype) + "\"";
    if (extra)
        text += std::string(",") + extra;
    return text + "}";
}

std::string samples(const Family& family, const std::vector<HistoryRow>& rows)
{
    std::string text;
    for (const HistoryRow& row : rows)
        if (const std::optional<uint64_t> value = family.figure(row))
            text += family.name + labels(row, family.extra_label) + " " + std::to_string(*value) + "\n";
    return text;
}

} // namespace

// Rows should differ in root, mount point or type: two with the same labels would give the same
// series twice, which the format forbids.
std::string metrics_text(const std::vector<HistoryRow>& rows)
{
    std::string text;
    for (const Family& family : families()) {
        // The samples are built before the header, so a metric no row has a figure for leaves no
        // HELP and TYPE lines behind.
        const std::string lines = samples(family, rows);
        if (family.help && !lines.empty())
            text += std::string("# HELP ") + family.name + " " + family.help + "\n# TYPE " + family.name +
                    " gauge\n";
        text += lines;
    }
    return text;
}

bool write_atomically(const std::string& path, const std::string& text, std::string* error)
{
    WholeFile file;
    if (!file.create(path, WholeFile::Readers::anyone, error))
        return false;
    // The reason is taken from errno, so no other call may come between the failed write and the
    // message.
    if (!write_all(file.fd(), text)) {
        *error = std::string("writing the new file: ") + std::strerror(errno);
        return false;
    }
    // Comes last, once the whole text is written: the earlier returns leave `path` as it was.
    return file.publish(error);
}
