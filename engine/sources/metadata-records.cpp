// SPDX-License-Identifier: GPL-2.0-or-later
#include "sources/metadata-records.h"

#include "record/severity.h"

#include "scan/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace metadata_records {

std::vector<record::Run> runs_as_reported(const std::vector<struct fiemap_extent>& extents, uint64_t block_size,
                                          uint64_t size, uint64_t end_of_file, const extents::OnDiskExtents* on_disk)
{
    std::vector<record::Run> runs;
    if (extents.empty())
        return runs;
    // One reply holding every extent, decoded by the per-file reader's own
    // decoder, so both readers give the same runs and kinds by construction.
    thread_local std::vector<uint64_t> words;
    words.assign((sizeof(struct fiemap) + extents.size() * sizeof(struct fiemap_extent)) / sizeof(uint64_t) + 1, 0);
    struct fiemap* reply = reinterpret_cast<struct fiemap*>(words.data());
    reply->fm_mapped_extents = reply->fm_extent_count = uint32_t(extents.size());
    std::copy(extents.begin(), extents.end(), reply->fm_extents);
    extents::append_fiemap_reply(*reply, block_size, runs, on_disk, end_of_file);
    // The per-file reader asks again from the end of the last extent; an
    // empty answer there before the file's end is a hole at its end.
    const struct fiemap_extent& last = extents.back();
    if (!runs.empty() && last.fe_logical + last.fe_length < size)
        runs.back().kind |= record::after_hole;
    return runs;
}

record::Record make_record(std::string name, std::vector<record::Run> runs, double severity,
                             bool is_dir, uint64_t size)
{
    record::Record record;
    record.extents = std::move(runs);
    record.name = std::move(name);
    record.severity = severity;
    record.fragmented = severity >= severity::kFragmented ? 1 : 0;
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

bool per_file_walk(const std::string& path, const scan::Territory& territory, const Deliver& deliver)
{
    struct statx status;
    if (statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_MNT_ID,
              &status) != 0 ||
        makedev(status.stx_dev_major, status.stx_dev_minor) != territory.device ||
        (territory.mount_id_known && (status.stx_mask & STATX_MNT_ID) && status.stx_mnt_id != territory.mount_id))
        return true;
    class Forward : public scan::Consumer {
    public:
        explicit Forward(const Deliver& deliver) : deliver_(deliver) {}
        bool take(record::Record&& record) override { return ended_ = !deliver_(std::move(record)), !ended_; }
        bool ended_ = false;

    private:
        const Deliver& deliver_;
    } forward(deliver);
    scan::Progress progress;
    scan::Options options;
    // The records go back to the metadata scan, which places them with its own.
    scan::walk_placed(path, forward, progress, options, placement::FileSystem());
    return !forward.ended_;
}

} // namespace metadata_records
