/*
 * Turns runs of device blocks into rated file records, and walks a directory tree to deliver such
 * records one entry at a time. Runs measured in bytes become block runs, touching neighbours are
 * joined, and the engine rates the list before it is packed into a record. The walk takes extents
 * and severity straight from the engine, but packs them through the same `make_record`, so the
 * fragmented flag follows one threshold. Mount points are picked separately out of mountinfo text.
 * Nothing is kept here between calls.
 */
#include "metadata-records.h"

#include <fts.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace metadata_records {

namespace {

// The disk model get_file_extents rates files with: 2 MiB read window, gaps
// up to 64 KiB read through, 20 ms per seek, 40 MB/s.
constexpr int kWindowBytes = 2097152;
constexpr int kGapBytes = 65536;
constexpr int kSeekMilliseconds = 20;
constexpr double kBytesPerSecond = 40000000.0;
constexpr double kFragmentedSeverity = 2.0;

// Mountinfo escapes blanks, tabs, newlines and backslashes as \ooo.
std::string unescape_mount_path(const std::string& field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        // Needs three octal digits after the backslash; anything shorter is copied as it stands.
        // `\040` gives 0 * 64 + 4 * 8 + 0 = 32, a blank.
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::all_of(field.begin() + long(i) + 1, field.begin() + long(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            out += char((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 + (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

} // namespace

void append_run(std::vector<Clusters::tuple>& runs, Clusters::tuple run)
{
    // Only the last run is looked at, so the order of calls matters. Start 100, length 8, followed
    // by start 108, length 8 becomes one run of 16.
    if (!runs.empty() && runs.back().start + runs.back().length == run.start)
        runs.back().length += run.length;
    else
        runs.push_back(run);
}

Clusters::tuple run_of(uint64_t physical, uint64_t length, uint64_t block_size)
{
    // `length` must be at least 1, as 0 - 1 would wrap. With 4096-byte blocks, 5000 bytes at 8192
    // give start 2 and length 4999 / 4096 + 1 = 2.
    return {physical / block_size, (length - 1) / block_size + 1};
}

double severity_of(Clusters& engine, const std::vector<Clusters::tuple>& runs, uint64_t block_size)
{
    Clusters::f_info record;
    record.extents = runs;
    const int32_t b = int32_t(block_size);
    // The model's byte figures are passed in blocks: at 4096 bytes a block, the window is 512 and
    // the gap 16.
    return engine.get_file_severity(&record, kWindowBytes / b, kGapBytes / b, kSeekMilliseconds,
                                    kBytesPerSecond / double(b));
}

Clusters::f_info make_record(std::string name, std::vector<Clusters::tuple> runs, double severity,
                             bool is_dir, uint64_t size)
{
    Clusters::f_info record;
    record.extents = std::move(runs);
    record.name = std::move(name);
    record.severity = severity;
    // A severity of exactly 2.0 already counts as fragmented.
    record.fragmented = severity >= kFragmentedSeverity ? 1 : 0;
    record.is_dir = is_dir ? 1 : 0;
    record.size = int64_t(size);
    return record;
}

std::string entry_prefix(const std::string& dir)
{
    if (!dir.empty() && dir.back() == '/')
        return dir;
    return dir + "/";
}

void per_file_walk(Clusters& engine, const std::string& path, dev_t device, const Deliver& deliver)
{
    char* roots[] = {const_cast<char*>(path.c_str()), nullptr};
    // Symbolic links are not followed, and the working directory stays put, so a relative
    // `fts_path` remains usable in the calls below.
    FTS* walk = fts_open(roots, FTS_NOCHDIR | FTS_NOSTAT | FTS_PHYSICAL | FTS_XDEV, nullptr);
    if (walk == nullptr)
        return;
    while (FTSENT* entry = fts_read(walk)) {
        switch (entry->fts_info) {
        case FTS_D:
        case FTS_F:
        case FTS_NS:
        case FTS_NSOK:
            break;
        // Includes the second visit to a directory after its contents, which would otherwise
        // deliver it twice.
        default:
            continue;
        }
        struct stat64 status;
        if (lstat64(entry->fts_path, &status) != 0)
            continue;
        if (status.st_dev != device) {
            // Skipping must be asked for while the directory is first visited, before fts descends
            // into it.
            if (entry->fts_info == FTS_D)
                fts_set(walk, entry, FTS_SKIP);
            continue;
        }
        Clusters::f_info record;
        if (!engine.get_file_extents(entry->fts_path, &status, &record))
            continue;
        deliver(make_record(entry->fts_path, std::move(record.extents), record.severity,
                            S_ISDIR(status.st_mode), uint64_t(status.st_size)));
    }
    fts_close(walk);
}

std::string read_text(const std::string& path)
{
    std::ifstream in(path);
    std::ostringstream text;
    // A file that cannot be opened gives an empty string, the same as an empty file.
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> mounts_below(const std::string& mountinfo, const std::string& root)
{
    const std::string prefix = entry_prefix(root);
    std::vector<std::string> below;
    std::istringstream lines(mountinfo);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string id, parent, devno, source_root, mount_point;
        if (!(fields >> id >> parent >> devno >> source_root >> mount_point))
            continue;
        // Unescaped only after the split, as a blank in the path would otherwise break the field
        // in two.
        std::string path = unescape_mount_path(mount_point);
        // The prefix ends in a slash, so `/mnt/ab` is not taken as below `/mnt/a`.
        if (path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0)
            below.push_back(path.substr(prefix.size()));
    }
    return below;
}

} // namespace metadata_records
