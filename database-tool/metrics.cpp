// SPDX-License-Identifier: GPL-2.0-or-later
#include "metrics.h"

#include "text/terminal-text.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>

namespace {

using Figure = std::function<std::optional<uint64_t>(const HistoryRow&)>;

struct Family {
    const char* name;
    const char* help;
    Figure figure;
    const char* extra_label = nullptr; // name="value" added to the sample's labels
};

std::optional<uint64_t> free_figure(const HistoryRow& row, uint64_t FreeSpaceFigures::*figure)
{
    if (!row.free_space)
        return std::nullopt;
    return (*row.free_space).*figure;
}

Figure of_tally(uint64_t ScanTally::*count)
{
    return [count](const HistoryRow& row) { return std::optional<uint64_t>(row.tally.*count); };
}

Figure of_free_space(uint64_t FreeSpaceFigures::*figure)
{
    return [figure](const HistoryRow& row) { return free_figure(row, figure); };
}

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
    for (char c : TerminalText::escape(bytes, true)) {
        if (c == '\\' || c == '"')
            value += '\\';
        value += c;
    }
    return value;
}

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

// A name no one can guess before the file exists.
std::string unpredictable_suffix()
{
    uint64_t bits = 0;
    if (getrandom(&bits, sizeof bits, 0) != ssize_t(sizeof bits))
        return "";
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, bits);
    return text;
}

bool write_all(int fd, const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR)
            return false;
        done += n > 0 ? size_t(n) : 0;
    }
    return true;
}

std::string failure(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// The steps from a new file to the rename, in the directory open as
// `dir_fd`; the new file is gone again when a step fails.
bool replace_file(int dir_fd, const std::string& name, const std::string& text, std::string* error)
{
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        const std::string suffix = unpredictable_suffix();
        if (suffix.empty())
            return (*error = failure("choosing a name"), false);
        temporary = name + ".new-" + suffix; // not *.prom: a collector passes over it
        fd = openat(dir_fd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            return (*error = failure("creating the new file"), false);
    }
    if (fd < 0)
        return (*error = "creating the new file: no free name", false);
    bool ok = write_all(fd, text) && fsync(fd) == 0;
    if (!ok)
        *error = failure("writing the new file");
    close(fd);
    if (ok && renameat(dir_fd, temporary.c_str(), dir_fd, name.c_str()) != 0) {
        *error = failure("renaming the new file");
        ok = false;
    }
    if (!ok)
        unlinkat(dir_fd, temporary.c_str(), 0);
    else
        fsync(dir_fd); // the rename itself; the content is whole either way
    return ok;
}

} // namespace

std::string metrics_text(const std::vector<HistoryRow>& rows)
{
    std::string text;
    for (const Family& family : families()) {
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
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty() || name == "." || name == "..")
        return (*error = "not a file name: " + path, false);
    const int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0)
        return (*error = failure("opening the directory"), false);
    sigset_t all, saved;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &saved);
    const bool ok = replace_file(dir_fd, name, text, error);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    close(dir_fd);
    return ok;
}
