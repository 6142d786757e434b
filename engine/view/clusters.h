// SPDX-License-Identifier: GPL-2.0-or-later
// The fragmentation engine: reads where the files of one tree lie on the
// device, rates how fragmented each one is, and answers which files occupy
// any run of clusters for the map viewer.
#pragma once

#include "placement/placement.h"
#include "record/record-store.h"
#include "record/record.h"
#include "scan/scan-progress.h"
#include "space-map/space-map.h"

#include <pthread.h>
#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <boost/icl/interval_set.hpp>

struct fiemap;

class Clusters {
public:
    // The record types under their old names, for code written against them.
    using run_kind = record::run_kind;
    static constexpr run_kind compressed = record::compressed;
    static constexpr run_kind disk_estimated = record::disk_estimated;
    static constexpr run_kind inline_data = record::inline_data;
    static constexpr run_kind unwritten = record::unwritten;
    static constexpr run_kind shared = record::shared;
    static constexpr run_kind unplaced = record::unplaced;
    static constexpr run_kind after_hole = record::after_hole;
    static constexpr run_kind past_eof = record::past_eof;
    static constexpr uint8_t kNoPosition = record::kNoPosition;
    static constexpr uint64_t kMaxRunLength = record::kMaxRunLength;
    using tuple = record::Run;
    using f_info = record::Record;

    // What the cluster cache knows of one cluster. An index looked up before
    // any fill reaches it reads as free, unfragmented and empty.
    struct cluster_info {
        std::vector<uint32_t> files; // indices into `files`, ascending after a fill
        int32_t free = 1;
        int32_t fragmented = 0;
    };

    // Largest number of clusters the view divides a device into. Cluster
    // indices are held in signed 32-bit keys and the viewer adds a screenful
    // of cells to them, so the cluster size is never allowed to drop so low
    // that indices approach 2^31.
    static constexpr uint64_t kMaxClusterCount = uint64_t(1) << 30;
    // Most cells the coarse map divides a device into. Each costs 24 bytes
    // even when empty, so past this the cells grow longer instead: the map's
    // memory follows its records, never the device's size (a petabyte of
    // 4 KiB blocks would otherwise ask for gigabytes before the first draw).
    static constexpr uint64_t kMaxCoarseCells = uint64_t(1) << 20;

    Clusters();
    ~Clusters();
    Clusters(const Clusters&) = delete;
    Clusters& operator=(const Clusters&) = delete;

    // Scoped holds of the engine's two locks: clusters_mutex for the device
    // geometry, the space map and the cluster view, and the record store's
    // own. Take clusters_mutex first; debug builds abort on the reverse order.
    class ClustersLock {
    public:
        explicit ClustersLock(Clusters& engine) : engine_(engine) { engine_.lock_clusters(); }
        ~ClustersLock() { engine_.unlock_clusters(); }
        ClustersLock(const ClustersLock&) = delete;
        ClustersLock& operator=(const ClustersLock&) = delete;

    private:
        Clusters& engine_;
    };
    class FilesLock : public record::Store::Hold {
    public:
        explicit FilesLock(const Clusters& engine) : record::Store::Hold(engine.files) {}
    };

    void clear_caches();
    int lock_clusters();
    int unlock_clusters();
    record::Store& get_files() { return files; }

    // Extents and severity of one entry; false when it was skipped or failed.
    bool get_file_extents(const char* path, const struct stat64* st, f_info* record);
    // The runs of the file or directory at `path` as a scan records them:
    // placed on the device, compressed data by its on-disk length, in units
    // of `*unit` bytes, with the block of the file where each run begins in
    // `offsets`. False, with errno set, when it cannot be opened or read.
    static bool get_placed_runs(const char* path, std::vector<tuple>& runs, std::vector<uint64_t>& offsets,
                                int64_t* unit);
    // Fills `buffer` as FS_IOC_FIEMAP would, asking FIBMAP block by block.
    int fibmap_fallback(int fd, const char* path, const struct stat64* st, struct fiemap* buffer);
    // Worst ratio of simulated to contiguous read time over all starting runs.
    double get_file_severity(const f_info* record, int64_t W, int G, int C, double V);

    // Walks `root` on its own file system and rebuilds `files`. The records
    // are read on a pool of threads (SHARDLENS_THREADS, else what suits the
    // machine) and appended in walk order to the record store, so another
    // thread may watch them arrive; `progress` tells how far it is and takes
    // a request to stop, which keeps the records appended so far.
    void collect_fragments(const std::string& root);

    // Reads the file system's own map of the device holding `root` into
    // space_map and, where it gives one, takes the device's length from it,
    // so data above the block count statfs reports is placed without
    // stretching the device by guess. False, with space_map empty, where it
    // gives none. Call it after collect_fragments, before create_coarse_map.
    bool read_space_map(const std::string& root);
    // The same for a map read elsewhere (a saved scan's); false where `map`
    // is empty.
    bool take_space_map(SpaceMap map);

    // The same three steps for records that come from elsewhere (a stream
    // from another process, say), called on one thread in this order:
    // begin a new list for a device of `blocks` blocks, which forgets all
    // the last scan said of itself, append each record, then end it as a
    // scan ends with what it said of itself: the device stretched to the
    // furthest extent and the record count printed. The records come
    // placed; only where the report's `addresses` says data_ranges is their
    // data laid over the device at the end, which needs them all.
    void begin_records(uint64_t blocks, int64_t root_block_size);
    void add_record(f_info&& record);
    void end_records(const record::ScanReport& report);

    // What the last scan said of itself, read under the store's lock.
    record::ScanReport scan_report() const { return files.report(); }
    bool scan_stopped() const { return files.report().stopped; }
    uint64_t unreadable_entries() const { return files.report().unreadable; }
    std::vector<std::string> first_unreadable() const { return files.report().first_unreadable; }
    uint64_t unplaced_files() const { return files.report().unplaced; }
    uint64_t unmeasured_entries() const { return files.report().unmeasured; }
    placement::Layout addresses() const { return files.report().addresses; }
    std::string scan_read_as() const { return files.report().read_as; }

    // Rebuilds the block-to-files index with `cell_size` blocks per cell, or
    // more where the device would need over kMaxCoarseCells cells.
    // The caller holds clusters_mutex (or is the only thread), not the store.
    // Returns how many records it holds: those appended since come in
    // through extend_cluster_view.
    size_t create_coarse_map(unsigned int cell_size);
    // Takes the records from `first_new` on, appended since the coarse map
    // was built for this device, into it and into the clusters already
    // filled, so a view drawn while a scan runs shows what a fill from
    // scratch would. The caller holds clusters_mutex, not the store.
    // Returns how many records the view now holds.
    size_t extend_cluster_view(size_t first_new);
    // Drops the cached records of the clusters outside first .. first +
    // count - 1, so the cache follows the view instead of growing with all
    // the device ever shown. The caller holds clusters_mutex.
    void release_clusters_outside(uint64_t first, uint64_t count);

    unsigned long long get_actual_cluster_size();
    void set_desired_cluster_size(unsigned long long desired);

    // The grid as it stands, read under clusters_mutex in one piece.
    struct Geometry {
        uint64_t device_blocks, cluster_count, cluster_size;
        int64_t block_size;
        uint64_t coarse_cell;
    };
    Geometry geometry();
    // The indices of the records with data in cluster `index`, ascending;
    // fills it first when it is not yet. Takes the locks it needs.
    std::vector<uint32_t> records_in_cluster(uint64_t index);
    // Completes the records of clusters first .. first + count - 1.
    // The caller holds clusters_mutex, not the store.
    void __fill_clusters(unsigned long long first, unsigned long long count);

private:
    struct BlockRange {
        uint64_t lower, upper; // closed; empty when lower > upper
        bool empty() const { return lower > upper; }
    };
    // Clusters gathered at once by a fill; bounds its scratch memory.
    static constexpr uint64_t kGatherWindow = uint64_t(1) << 18;

    using Records = record::Store::Hold;

    void set_geometry(uint64_t blocks, uint64_t size);
    // How far the data of the records added since begin_records reaches.
    uint64_t records_end = 0;
    void add_to_coarse_map(const Records& records, size_t first_file);
    BlockRange needed_blocks(uint64_t first, uint64_t count) const;
    std::vector<uint64_t> candidate_files(const boost::icl::interval_set<uint64_t>& unfilled) const;
    void apply_files(const Records& records, const std::vector<uint64_t>& candidates, BlockRange needed);
    void merge_into_cache(uint64_t first_cluster, std::vector<std::vector<uint32_t>>& gathered,
                          const std::vector<char>& fragmented_flags);
    void create_records(uint64_t first, uint64_t count);

public:
    // The records and the scan's report, behind the store's own lock.
    record::Store files;
    std::map<int32_t, cluster_info> cluster_cache;
    pthread_mutex_t clusters_mutex;
    uint64_t device_blocks;
    int64_t block_size;
    uint64_t cluster_count;
    uint64_t cluster_size;
    bool quiet_open_errors;
    bool quiet_fiemap_errors;
    boost::icl::interval_set<uint64_t> cached_ranges;
    uint64_t coarse_chunk; // blocks per coarse cell
    std::vector<std::vector<uint64_t>> coarse_map;
    scan::Progress progress;
    // The file system's own account of the device; written under
    // clusters_mutex by read_space_map.
    SpaceMap space_map;
    // How the positions of the scan's runs relate to the device (placement.h).
    using address_layout = placement::Layout;
};
