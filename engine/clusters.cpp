// The engine's object: its locks, the one-entry extent interface, and the
// scan that fills its file list.
#include "clusters.h"

#include "extent-reader.h"
#include "scan.h"
#include "severity.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <functional>

namespace {

// files_mutex holds of this thread, so debug builds can catch a
// clusters_mutex taken under it: the one order the viewer and a scan thread
// may both follow is clusters, then files.
thread_local int files_held = 0;

uint64_t end_of_data(const Clusters::f_info& record)
{
    uint64_t end = 0;
    for (const Clusters::tuple& run : record.extents)
        end = std::max(end, run.start + run.length);
    return end;
}

// One extent buffer per thread for the calls that come one entry at a time.
extents::Reader& immediate_reader(bool quiet_fiemap_errors)
{
    thread_local extents::Reader reader(true, nullptr);
    reader.set_quiet_fiemap_errors(quiet_fiemap_errors);
    return reader;
}

// Appends the records of a scan to the engine's list as they arrive, and
// notes how far the data reaches. begin() sets the device and empties the
// list, so a scan that never begins leaves the last one as it was.
class FileListConsumer : public scan::Consumer {
public:
    explicit FileListConsumer(Clusters& engine, const std::function<void(uint64_t, int64_t)>& set_device)
        : engine_(engine), set_device_(set_device)
    {
    }

    void begin(uint64_t device_blocks, int64_t block_size) override
    {
        set_device_(device_blocks, block_size);
        began_ = true;
    }
    bool take(Clusters::f_info&& record) override
    {
        data_end_ = std::max(data_end_, end_of_data(record));
        Clusters::FilesLock hold(engine_);
        engine_.files.push_back(std::move(record));
        return true;
    }
    bool began() const { return began_; }
    uint64_t data_end() const { return data_end_; }

private:
    Clusters& engine_;
    const std::function<void(uint64_t, int64_t)>& set_device_;
    bool began_ = false;
    uint64_t data_end_ = 0;
};

} // namespace

Clusters::Clusters()
    : device_blocks(1),
      block_size(0),
      cluster_count(1),
      cluster_size(3500),
      quiet_open_errors(true),
      quiet_fiemap_errors(true),
      coarse_chunk(1),
      scan_stopped(false),
      unreadable_entries(0)
{
    pthread_mutex_init(&clusters_mutex, nullptr);
    pthread_mutex_init(&files_mutex, nullptr);
    // A one-block device already has its coarse map: one empty cell.
    coarse_map.assign(1, {});
}

Clusters::~Clusters()
{
    pthread_mutex_destroy(&files_mutex);
    pthread_mutex_destroy(&clusters_mutex);
}

void Clusters::clear_caches()
{
    cached_ranges.clear();
    cluster_cache.clear();
}

int Clusters::lock_clusters()
{
    assert(files_held == 0 && "clusters_mutex is taken before files_mutex, never under it");
    return pthread_mutex_lock(&clusters_mutex);
}

int Clusters::unlock_clusters() { return pthread_mutex_unlock(&clusters_mutex); }

int Clusters::lock_files()
{
    int rc = pthread_mutex_lock(&files_mutex);
    if (rc == 0)
        ++files_held;
    return rc;
}

int Clusters::unlock_files()
{
    --files_held;
    return pthread_mutex_unlock(&files_mutex);
}

std::vector<Clusters::f_info>& Clusters::get_files() { return files; }

bool Clusters::get_file_extents(const char* path, const struct stat64* st, f_info* record)
{
    if (!extents::is_measurable_type(st->st_mode) && !S_ISLNK(st->st_mode))
        return false;

    int fd = extents::open_for_extents(AT_FDCWD, path);
    if (fd < 0) {
        if (!quiet_open_errors) {
            fprintf(stderr, "can't open file/dir: %s\n", extents::shown_path(false, path).c_str());
            fflush(stderr);
        }
        return false;
    }
    int64_t unit = extents::run_unit(fd, *st);
    bool ok = unit > 0 && immediate_reader(quiet_fiemap_errors).read_runs(fd, path, *st, unit, record->extents);
    close(fd);
    if (ok)
        record->severity = severity::of_runs(record->extents, unit);
    return ok;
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
    const char* root_path = root.c_str();
    struct stat64 root_status;
    struct statfs64 fs;
    bool readable = stat64(root_path, &root_status) == 0;
    if (readable && statfs64(root_path, &fs) != 0) {
        fprintf(stderr, "statfs64 error\n");
        fflush(stderr);
        readable = false;
    }
    if (!readable) {
        forget_device();
        return;
    }

    scan::Options options;
    options.threads = scan::thread_count(nullptr);
    if (options.threads == 0)
        options.threads = scan::default_thread_count(); // the program has said what was wrong
    options.quiet_open_errors = quiet_open_errors;
    options.quiet_fiemap_errors = quiet_fiemap_errors;

    bool began = collect_records([&](scan::Consumer& consumer) {
        return scan::walk(root, consumer, progress, options);
    });
    if (!began) {
        forget_device();
        return;
    }
    size_t count;
    {
        FilesLock hold(*this);
        count = files.size();
    }
    scan::print_record_count(count);
}

void Clusters::forget_device()
{
    {
        ClustersLock hold(*this);
        device_blocks = 1;
        cluster_count = 1;
    }
    scan_stopped = false;
    unreadable_entries = 0;
    first_unreadable.clear();
}

bool Clusters::collect_records(const std::function<scan::Summary(scan::Consumer&)>& produce)
{
    const std::function<void(uint64_t, int64_t)> set_device = [this](uint64_t blocks, int64_t size) {
        ClustersLock hold_clusters(*this);
        // Pseudo file systems report no blocks; the view still needs one cluster.
        set_geometry(std::max<uint64_t>(blocks, 1), cluster_size);
        block_size = size;
        clear_caches();
        FilesLock hold_files(*this);
        files.clear();
    };
    FileListConsumer consumer(*this, set_device);
    scan::Summary summary = produce(consumer);
    if (!consumer.began())
        return false;
    scan_stopped = summary.outcome == scan::Outcome::stopped;
    unreadable_entries = summary.unreadable;
    first_unreadable = summary.first_unreadable;

    // The block count leaves out what the file system keeps for itself
    // (ext4's group metadata, for one), yet data lies up there too: the
    // device is at least as long as its furthest extent.
    if (consumer.data_end() > device_blocks) {
        ClustersLock hold(*this);
        set_geometry(consumer.data_end(), cluster_size);
    }
    return true;
}
