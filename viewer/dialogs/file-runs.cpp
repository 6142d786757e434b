// SPDX-License-Identifier: GPL-2.0-or-later
#include "dialogs/file-runs.h"

#include "i18n.h"

#include <cerrno>
#include <vector>

namespace {

// Gets a file's runs in the form the details dialog lists, and puts their kinds into words.
// read_file_runs asks the engine for the present layout; runs_of_record rebuilds a list from the
// scan's extents when that fails, marking the runs with a flag that run_kind_text names like any
// other kind.
struct KindName {
    uint32_t flag;
    const char* name;
};

// The order here is the order in the text: a run that is both shared and inline reads "inline,
// shared".
constexpr KindName kKindNames[] = {
    {kRunKindNotRead, N_("not read again")},
    {Clusters::unplaced, N_("not yet allocated")},
    {Clusters::compressed, N_("encoded")},
    {Clusters::inline_data, N_("inline")},
    {Clusters::unwritten, N_("unwritten")},
    {Clusters::shared, N_("shared")},
    {Clusters::past_eof, N_("past the end of the file")},
};

} // namespace

bool read_file_runs(const std::string& path, std::vector<FileRun>& runs, uint64_t* block_size)
{
    runs.clear();
    std::vector<Clusters::tuple> placed;
    std::vector<uint64_t> offsets;
    int64_t unit = 0;
    if (!Clusters::get_placed_runs(path.c_str(), placed, offsets, &unit)) {
        if (errno == EINVAL)
            errno = ENOTSUP; // neither a file nor a directory
        return false;
    }
    runs.reserve(placed.size());
    // The engine's two lists run in parallel: offsets[i] is the logical start of placed[i].
    for (size_t i = 0; i < placed.size(); ++i)
        runs.push_back({offsets[i], placed[i].start, placed[i].length, uint32_t(placed[i].kind)});
    *block_size = uint64_t(unit);
    return true;
}

std::vector<FileRun> runs_of_record(const Clusters::f_info& record)
{
    std::vector<FileRun> runs;
    runs.reserve(record.extents.size());
    uint64_t logical = 0;
    for (const Clusters::tuple& extent : record.extents) {
        // Each run is taken to begin where the one before it ended: lengths 8, 4 and 6 give
        // logical offsets 0, 8 and 12.
        runs.push_back({logical, extent.start, extent.length, kRunKindNotRead});
        logical += extent.length;
    }
    return runs;
}

std::string run_kind_text(uint32_t flags)
{
    std::string text;
    for (const KindName& kind : kKindNames) {
        if (!(flags & kind.flag))
            continue;
        if (!text.empty())
            text += ", ";
        text += _(kind.name);
    }
    // Bits without a table entry add no words, so a run with only such bits, or none, is called
    // data.
    return text.empty() ? _("data") : text;
}
