#include "metadata-records.h"

namespace metadata_records {

namespace {

// The disk model get_file_extents rates files with: 2 MiB read window, gaps
// up to 64 KiB read through, 20 ms per seek, 40 MB/s.
constexpr int kWindowBytes = 2097152;
constexpr int kGapBytes = 65536;
constexpr int kSeekMilliseconds = 20;
constexpr double kBytesPerSecond = 40000000.0;
constexpr double kFragmentedSeverity = 2.0;

} // namespace

void append_run(std::vector<Clusters::tuple>& runs, Clusters::tuple run)
{
    if (!runs.empty() && runs.back().start + runs.back().length == run.start)
        runs.back().length += run.length;
    else
        runs.push_back(run);
}

Clusters::tuple run_of(uint64_t physical, uint64_t length, uint64_t block_size)
{
    return {physical / block_size, (length - 1) / block_size + 1};
}

double severity_of(Clusters& engine, const std::vector<Clusters::tuple>& runs, uint64_t block_size)
{
    Clusters::f_info record;
    record.extents = runs;
    const int32_t b = int32_t(block_size);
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

} // namespace metadata_records
