// SPDX-License-Identifier: GPL-2.0-or-later
// The engine's object: its locks, the one-entry extent interface, and the
// scan that fills its file list.
#include "view/clusters.h"

#include "placement/btrfs-chunk-map.h"
#include "kernel/extent-reader.h"
#include "scan/scan.h"
#include "record/severity.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <functional>

namespace {

// clusters_mutex holds of this thread: the mutex is not recursive, so debug
// builds stop at a second take instead of hanging.
thread_local int clusters_held = 0;

uint64_t end_of_data(const Clusters::f_info& record)
{
    uint64_t end = 0;
    for (const Clusters::tuple& run : record.extents) {
        if (run.placed())
            end = std::max<uint64_t>(end, run.start + run.length);
    }
    return end;
}

// One extent buffer per thread for the calls that come one entry at a time.
extents::Reader& immediate_reader(bool quiet_fiemap_errors)
{
    thread_local extents::Reader reader(true, nullptr);
    reader.set_quiet_fiemap_errors(quiet_fiemap_errors);
    return reader;
}

// Appends the walk's records, placed already, to the engine's list as they
// arrive.
class FileListConsumer : public scan::Consumer {
public:
    explicit FileListConsumer(Clusters& engine) : engine_(engine) {}

    bool take(Clusters::f_info&& record) override
    {
        engine_.add_record(std::move(record));
        return true;
    }

private:
    Clusters& engine_;
};

} // namespace

Clusters::Clusters()
    : device_blocks(1),
      block_size(0),
      cluster_count(1),
      cluster_size(3500),
      quiet_open_errors(true),
      quiet_fiemap_errors(true),
      coarse_chunk(1)
{
    pthread_mutex_init(&clusters_mutex, nullptr);
    // A one-block device already has its coarse map: one empty cell.
    coarse_map.assign(1, {});
}

Clusters::~Clusters()
{
    pthread_mutex_destroy(&clusters_mutex);
}

void Clusters::clear_caches()
{
    cached_ranges.clear();
    cluster_cache.clear();
}

int Clusters::lock_clusters()
{
    assert(!record::Store::held_by_this_thread() && "clusters_mutex is taken before the record store, never under it");
    assert(clusters_held == 0 && "clusters_mutex is taken again by the thread holding it");
    const int rc = pthread_mutex_lock(&clusters_mutex);
    clusters_held += rc == 0;
    return rc;
}

int Clusters::unlock_clusters()
{
    --clusters_held;
    return pthread_mutex_unlock(&clusters_mutex);
}

bool Clusters::get_file_extents(const char* path, const struct stat64* st, f_info* record)
{
    if (!extents::is_measurable_type(st->st_mode) && !S_ISLNK(st->st_mode))
        return false;

    const int64_t unit = placement::read_placed_runs(immediate_reader(quiet_fiemap_errors), path, st, record->extents, nullptr);
    if (unit == 0 && !quiet_open_errors) {
        fprintf(stderr, "can't open file/dir: %s\n", extents::shown_path(false, path).c_str());
        fflush(stderr);
    }
    if (unit <= 0)
        return false;
    // Rated last, from where the runs lie on the device.
    record->severity = severity::of_runs(record->extents, unit);
    return true;
}

bool Clusters::get_placed_runs(const char* path, std::vector<tuple>& runs, std::vector<uint64_t>& offsets,
                               int64_t* unit)
{
    runs.clear();
    offsets.clear();
    *unit = placement::read_placed_runs(immediate_reader(true), path, nullptr, runs, &offsets);
    if (*unit <= 0)
        return false;
    // A directory's own map (XFS) tells no offsets: they follow from the lengths.
    while (offsets.size() < runs.size()) {
        const size_t i = offsets.size();
        offsets.push_back(i == 0 ? 0 : offsets[i - 1] + runs[i - 1].length);
    }
    return true;
}

int Clusters::fibmap_fallback(int fd, const char* path, const struct stat64* st, struct fiemap* buffer)
{
    return immediate_reader(quiet_fiemap_errors).fibmap_fallback(fd, path, *st, buffer);
}

double Clusters::get_file_severity(const f_info* record, int64_t W, int G, int C, double V)
{
    return severity::of_runs(record->extents, W, G, C, V);
}

void Clusters::collect_fragments(const std::string& root)
{
    {
        ClustersLock hold(*this);
        device_blocks = 1;
        cluster_count = 1;
    }
    files.begin_scan();

    const char* root_path = root.c_str();
    struct stat64 root_status;
    if (stat64(root_path, &root_status) != 0)
        return;
    struct statfs64 fs;
    if (statfs64(root_path, &fs) != 0) {
        fprintf(stderr, "statfs64 error\n");
        fflush(stderr);
        return;
    }

    // Pseudo file systems report no blocks; the view still needs one cluster.
    begin_records(std::max<uint64_t>(fs.f_blocks, 1), int64_t(root_status.st_blksize));

    scan::Options options;
    options.threads = scan::thread_count(nullptr);
    if (options.threads == 0)
        options.threads = scan::default_thread_count(); // the program has said what was wrong
    options.quiet_open_errors = quiet_open_errors;
    options.quiet_fiemap_errors = quiet_fiemap_errors;
    // A value that is not understood reads as unset: the program says what was wrong.
    if (!scan::reading_from_environment(&options.reading, nullptr))
        options.reading = scan::Reading::choose;

    FileListConsumer consumer(*this);
    scan::Summary summary = scan::walk(root, consumer, progress, options);
    if (options.reading == scan::Reading::metadata && summary.read_as.empty()) {
        fprintf(stderr, "SHARDLENS_SCAN=metadata, but the metadata cannot be read: %s\n",
                summary.why_not_metadata.c_str());
        fflush(stderr);
    }
    end_records(scan::report_of(summary));
}

void Clusters::begin_records(uint64_t blocks, int64_t root_block_size)
{
    {
        ClustersLock hold_clusters(*this);
        set_geometry(blocks, cluster_size);
        block_size = root_block_size;
        clear_caches();
    }
    records_end = 0;
    files.begin_scan();
}

void Clusters::add_record(f_info&& record)
{
    // Only the thread that adds records reads or writes records_end.
    records_end = std::max(records_end, end_of_data(record));
    files.append(std::move(record));
}

void Clusters::end_records(const record::ScanReport& report)
{
    files.end_scan(report);
    uint64_t blocks;
    {
        ClustersLock hold(*this);
        blocks = device_blocks;
    }
    if (report.addresses == address_layout::data_ranges && records_end > blocks) {
        // Without the chunk tree, the data is laid over the device in the
        // order of its address ranges. Unlike the rest of placement this
        // needs every record, so it is done here, where the list ends,
        // rather than in the scan's placement stage.
        FilesLock hold(*this);
        btrfs_chunks::lay_over_data_ranges(
            [&hold](const std::function<void(tuple&)>& visit) {
                for (size_t i = 0; i < hold.size(); ++i)
                    for (tuple& run : hold[i].extents)
                        visit(run);
            },
            blocks);
        records_end = 0;
        hold.visit(0, hold.size(),
                   [this](size_t, const f_info& record) { records_end = std::max(records_end, end_of_data(record)); });
    }

    // The block count leaves out what the file system keeps for itself
    // (ext4's group metadata, for one), yet data lies up there too: the
    // device is at least as long as its furthest extent.
    {
        ClustersLock hold(*this);
        if (records_end > device_blocks)
            set_geometry(records_end, cluster_size);
    }

    scan::print_record_count(files.size());
}

bool Clusters::read_space_map(const std::string& root)
{
    SpaceMap map;
    map.read(root); // left empty when the file system gives none
    return take_space_map(std::move(map));
}

bool Clusters::take_space_map(SpaceMap map)
{
    const bool found = map.available();
    ClustersLock hold(*this);
    space_map = std::move(map);
    if (!found || block_size <= 0)
        return found;
    const uint64_t bytes = space_map.device_bytes(), unit = uint64_t(block_size);
    const uint64_t blocks = bytes / unit + (bytes % unit != 0);
    if (blocks > device_blocks) {
        set_geometry(blocks, cluster_size);
        clear_caches();
    }
    return true;
}
