// SPDX-License-Identifier: GPL-2.0-or-later
#include "scan/scan-summary.h"

#include "i18n.h"
#include "record/severity.h"
#include "util.h"

#include <algorithm>
#include <cstdio>

namespace {

// Nearest rank: the smallest value with at least `percent` of all at or below it.
uint64_t percentile(const std::vector<uint64_t>& sorted, unsigned percent)
{
    if (sorted.empty())
        return 0;
    // Adding 99 before dividing by 100 rounds the rank up in whole numbers. With 200 values and
    // percent 99 this is (19800 + 99) / 100 = 198, so the value at index 197 is returned; with 10
    // values it is 1089 / 100 = 10, the largest one. The list must already be in ascending order.
    size_t rank = (sorted.size() * percent + 99) / 100;
    // A percent of 0 gives rank 0, and subtracting 1 from that would wrap to a huge index; the
    // lower bound of 1 picks the smallest value instead.
    return sorted[std::max<size_t>(rank, 1) - 1];
}

// A strict comparison: records equal in both severity and fragment count are not worse than each
// other, so figures_of() keeps the earliest of them as the worst file.
bool worse(const Clusters::f_info& a, const Clusters::f_info& b)
{
    if (a.severity != b.severity)
        return a.severity > b.severity;
    return severity::fragment_count(a.extents) > severity::fragment_count(b.extents);
}

double percent(uint64_t part, uint64_t whole)
{
    // A whole of 0, as in a scan without regular files, would otherwise divide zero by zero and
    // put "nan" into the texts.
    return whole == 0 ? 0.0 : 100.0 * double(part) / double(whole);
}

// Runs read from the device with the file (placed, not past its end), and
// the blocks all its placed runs take there.
struct DeviceShare {
    uint64_t runs = 0;
    uint64_t blocks = 0;
};

DeviceShare device_share(const Clusters::f_info& file)
{
    DeviceShare share;
    for (const Clusters::tuple& run : file.extents) {
        if (!run.placed())
            continue;
        // Counted before the past_eof test on purpose: space reserved past the end of a file is
        // occupied, though reading the file never goes there. A file with a placed run of 8 blocks
        // and a past_eof run of 4 gives blocks = 12 but runs = 1.
        share.blocks += run.length;
        share.runs += (run.kind & Clusters::past_eof) ? 0 : 1;
    }
    return share;
}

std::string one_decimal(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", value);
    return text;
}

// The figures of any indexed list of records: a vector or the held store.
template <typename Records>
ScanSummary figures_of(const Records& files)
{
    ScanSummary summary;
    std::vector<uint64_t> runs;
    summary.entries = files.size();
    // Walked by index because the index itself is kept in worst_file, and because size() and
    // operator[] are all that is asked of Records.
    for (size_t i = 0; i < files.size(); ++i) {
        const Clusters::f_info& file = files[i];
        const DeviceShare share = device_share(file);
        summary.runs_found += share.runs;
        // An entry without runs adds to neither sum. Each one that has runs adds at least 1 to
        // runs_found and exactly 1 here, so runs_found never falls below runs_fewest and the
        // unsigned subtraction in fragmentation_factor() cannot wrap.
        summary.runs_fewest += share.runs ? 1 : 0;
        // Directories have already been added to the run totals above. Leaving the loop body here
        // keeps them out of the byte and block totals, the runs-per-file figures and the choice of
        // worst file.
        if (file.is_dir) {
            ++summary.directories;
            summary.fragmented_directories += file.fragmented ? 1 : 0;
            continue;
        }
        // A negative size counts as 0; converted directly to unsigned it would become an enormous
        // number and swamp the total.
        const uint64_t bytes = uint64_t(std::max<int64_t>(file.size, 0));
        ++summary.regular_files;
        summary.total_bytes += bytes;
        summary.total_blocks += share.blocks;
        if (file.fragmented) {
            ++summary.fragmented_files;
            summary.fragmented_bytes += bytes;
            summary.fragmented_blocks += share.blocks;
        }
        // Taken from severity::fragment_count() rather than share.runs, so the runs-per-file
        // figures use the same measure by which worse() breaks ties.
        runs.push_back(severity::fragment_count(file.extents));
        // The test for -1 must come first: it stops worse() from being given files[-1] for the
        // first regular file.
        if (summary.worst_file < 0 || worse(file, files[summary.worst_file]))
            summary.worst_file = int(i);
    }
    // The median, percentile() and back() all read positions in this list, so they hold only once
    // it is sorted.
    std::sort(runs.begin(), runs.end());
    if (!runs.empty()) {
        // With 4 values this takes index 1, the lower of the middle two; with 5 it takes index 2.
        // The median is therefore a count some file really has, never an average.
        summary.runs_median = runs[(runs.size() - 1) / 2];
        summary.runs_p99 = percentile(runs, 99);
        summary.runs_max = runs.back();
    }
    // Name and severity are kept beside the index because the summary outlives the lock on the
    // records, and a later scan may put another file at that index.
    if (summary.worst_file >= 0) {
        summary.worst_name = files[summary.worst_file].name;
        summary.worst_severity = files[summary.worst_file].severity;
    }
    return summary;
}

} // namespace

// Only what the records themselves tell is filled in; the unread entries, the address layout and
// the space map keep their defaults.
ScanSummary ScanSummary::of(const std::vector<Clusters::f_info>& files)
{
    return figures_of(files);
}

namespace {

// What the scan left off the map: data written moments ago.
std::string unplaced_note(uint64_t files)
{
    if (files == 0)
        return "";
    return Glib::ustring::compose(_("; %1 with data not yet placed"), std::to_string(files));
}

// Where the map's positions come from, when they are not the kernel's own.
std::string layout_note(Clusters::address_layout layout)
{
    switch (layout) {
    case Clusters::address_layout::chunk_tree:
        return _("; btrfs: device positions");
    case Clusters::address_layout::data_ranges:
        return _("; btrfs: data ranges laid over the device (positions need root)");
    default:
        return "";
    }
}

} // namespace

ScanSummary ScanSummary::of(Clusters& engine)
{
    ScanSummary summary;
    {
        // The inner block releases the records before ClustersLock is taken below. Code that needs
        // both locks at once takes ClustersLock first, so holding this one while waiting for the
        // other could deadlock.
        const Clusters::FilesLock records(engine);
        // Replaces the whole summary, so it has to run before the fields below are set.
        summary = figures_of(records);
    }
    const record::ScanReport report = engine.scan_report();
    summary.unreadable = report.unreadable;
    summary.first_unreadable = report.first_unreadable;
    summary.unplaced_files = report.unplaced;
    summary.addresses = report.addresses;
    summary.stopped = report.stopped;
    Clusters::ClustersLock hold(engine); // read_space_map writes it on the scan's thread
    summary.has_space_map = engine.space_map.available();
    if (summary.has_space_map)
        summary.free_space = engine.space_map.free_space();
    return summary;
}

double ScanSummary::fragmented_share() const
{
    return percent(fragmented_files, regular_files);
}

double ScanSummary::fragmented_bytes_share() const
{
    return percent(fragmented_bytes, total_bytes);
}

double ScanSummary::fragmented_blocks_share() const
{
    return percent(fragmented_blocks, total_blocks);
}

double ScanSummary::fragmentation_factor() const
{
    // Three entries in 1, 1 and 8 runs give 10 found and 3 needed: 7 of 10 are surplus, a factor
    // of 70 percent.
    return percent(runs_found - runs_fewest, runs_found);
}

bool ScanSummary::nothing_read() const
{
    // Both halves matter: without the second, a summary made before any scan would also count as a
    // failed read.
    return entries == 0 && unreadable > 0;
}

// Counts are passed as std::to_string() text because compose() would format bare numbers by the
// locale, with its digit grouping. "%%" in a format yields one percent sign.
std::string ScanSummary::status_line() const
{
    // Not a map of free space, which is what an empty map looks like.
    if (nothing_read())
        return _("Nothing could be read there, so the map shows no files; "
                 "\"Open as administrator...\" may read them");
    // In pieces: a composed text takes at most nine values.
    return std::string(Glib::ustring::compose(_("%1 entries: %2 files (%3), %4 directories; %5 fragmented (%6%%)"),
                                              std::to_string(entries), std::to_string(regular_files),
                                              util::format_filesize(total_bytes), std::to_string(directories),
                                              std::to_string(fragmented_files), one_decimal(fragmented_share()))) +
           std::string(Glib::ustring::compose(
               // TRANSLATORS: follows "N fragmented (P%)": what the fragmented files hold.
               _(" holding %1 (%2%% of the data), %3 fragmented directories"),
               util::format_filesize(fragmented_bytes), one_decimal(fragmented_bytes_share()),
               std::to_string(fragmented_directories))) +
           std::string(Glib::ustring::compose(_("; runs per file: median %1, largest %2"),
                                              std::to_string(runs_median), std::to_string(runs_max))) +
           (unreadable == 0 ? std::string()
                            : std::string(Glib::ustring::compose(_("; %1 could not be read"),
                                                                 std::to_string(unreadable)))) +
           unplaced_note(unplaced_files) + layout_note(addresses);
}

std::string ScanSummary::map_source_note() const
{
    // Silent after a failed read because status_line() then already explains the empty map.
    if (has_space_map || nothing_read())
        return "";
    // Tested before `stopped`, so a saved scan gets this reason even when both flags are set.
    if (from_saved_scan)
        return std::string("; ") + _("the saved scan keeps no space map: the map is built from file extents only");
    if (stopped)
        return std::string("; ") + _("stopped before the space map was read: the map shows file extents only");
    return std::string("; ") + _("no space map from the file system: the map is built from file extents only");
}

std::vector<std::pair<std::string, std::string>> ScanSummary::fields() const
{
    const std::string worst =
        worst_file < 0 ? std::string(_("none"))
                       : (std::string)Glib::ustring::compose(_("%1 (severity %2)"), util::display_name(worst_name),
                                                one_decimal(worst_severity));
    // Grows from the bare count into a list: 12 unread entries with two stored paths read "12: /a,
    // /b, ...". The dots appear only when some paths are listed and others are not.
    std::string not_read = std::to_string(unreadable);
    for (size_t i = 0; i < first_unreadable.size(); ++i)
        not_read += (i == 0 ? ": " : ", ") + std::string(util::display_name(first_unreadable[i]));
    if (unreadable > first_unreadable.size() && !first_unreadable.empty())
        not_read += ", ...";
    std::vector<std::pair<std::string, std::string>> rows = {
        {_("Entries"), std::to_string(entries)},
        {_("Regular files"), std::to_string(regular_files)},
        {_("Directories"), std::to_string(directories)},
        {_("Fragmented files"), Glib::ustring::compose(_("%1 (%2%% of the files)"), std::to_string(fragmented_files),
                                                       one_decimal(fragmented_share()))},
        {_("In fragmented files"),
         Glib::ustring::compose(_("%1 (%2%% of the files' data, %3%% of their blocks on the device)"),
                                util::format_filesize(fragmented_bytes), one_decimal(fragmented_bytes_share()),
                                one_decimal(fragmented_blocks_share()))},
        {_("Fragmented directories"), std::to_string(fragmented_directories)},
        {_("Total size of the files"), util::format_filesize(total_bytes)},
        {_("Fragmentation factor"),
         Glib::ustring::compose(_("%1%% (%2 runs where %3 would do)"), one_decimal(fragmentation_factor()),
                                std::to_string(runs_found), std::to_string(runs_fewest))},
        {_("Runs per file, median"), std::to_string(runs_median)},
        {_("Runs per file, 99th percentile"), std::to_string(runs_p99)},
        {_("Runs per file, largest"), std::to_string(runs_max)},
        {_("Worst file"), worst},
        {_("Could not be read"), not_read},
    };
    if (has_space_map) {
        const std::vector<std::pair<std::string, std::string>> space = free_space_fields();
        // Inserting before end() - 1 relies on "Could not be read" being the last row above; a row
        // added after it would shift where the free-space figures land.
        rows.insert(rows.end() - 1, space.begin(), space.end());
    }
    return rows;
}

std::vector<std::pair<std::string, std::string>> ScanSummary::free_space_fields() const
{
    const SpaceMap::FreeSpace& f = free_space;
    // The threshold is an index, not a size: 0, 1 and 2 must match the 1, 16 and 128 MiB titles
    // below. Those titles overlap, so the three shares need not add up to 100 percent.
    auto share = [&f](int threshold) {
        // A full device has no free bytes, and its shares are given as 0.
        const double part = f.free_bytes ? 100.0 * double(f.bytes_in_extents_of_at_least[threshold]) / double(f.free_bytes) : 0.0;
        return Glib::ustring::compose(_("%1%% of the free space"), one_decimal(part));
    };
    return {
        {_("Free space"), Glib::ustring::compose(_("%1 in %2 extents"), util::format_filesize(f.free_bytes),
                                                 std::to_string(f.free_extents))},
        {_("Largest free extent"), util::format_filesize(f.largest_extent)},
        {_("In free extents of 1 MiB or more"), share(0)},
        {_("In free extents of 16 MiB or more"), share(1)},
        {_("In free extents of 128 MiB or more"), share(2)},
    };
}

void wrap_status_lines(Gtk::Statusbar& bar)
{
    // If the message area is not a container the cast gives null, the loop runs over an empty list
    // and the bar stays as it was.
    auto* area = dynamic_cast<Gtk::Container*>(bar.get_message_area());
    for (Gtk::Widget* child : area ? area->get_children() : std::vector<Gtk::Widget*>())
        if (auto* label = dynamic_cast<Gtk::Label*>(child)) {
            label->set_ellipsize(Pango::ELLIPSIZE_NONE);
            label->set_line_wrap(true);
            // Long paths have no spaces to break at.
            label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
            // Room for three lines at all times, what a scan's summary
            // takes in a window of the default size: a bar that grew and
            // shrank with each message would refit the map above it,
            // changing its cluster size under the pointer that pressed a box.
            int width = 0, three_lines = 0;
            // Measured through the label's own layout, so the height follows the user's font and
            // theme.
            label->create_pango_layout("X\nX\nX")->get_pixel_size(width, three_lines);
            // The -1 leaves the width to the toolkit; only a minimum height is set, so a longer
            // text can still make the bar taller.
            label->set_size_request(-1, three_lines);
        }
}

// All texts are put into labels here, so the dialog does not follow later changes to `summary`.
// The heading takes row 0, the change row 1 and the figures the rows from 2 on.
ScanSummaryDialog::ScanSummaryDialog(Gtk::Window& parent, const ScanSummary& summary, const Glib::ustring& root,
                                     const Glib::ustring& change)
    : Gtk::Dialog(_("Scan summary"), parent, true)
{
    set_border_width(10);
    add_button(_("_Close"), Gtk::RESPONSE_CLOSE);
    grid.set_row_spacing(4);
    grid.set_column_spacing(12);
    auto* heading = Gtk::manage(new Gtk::Label());
    heading->set_xalign(0);
    heading->set_text(root.empty() ? Glib::ustring(_("Nothing scanned yet"))
                                   : Glib::ustring::compose(_("Scanned: %1"), util::display_name(root)));
    grid.attach(*heading, 0, 0, 2, 1);
    change_label.set_xalign(0);
    change_label.set_line_wrap(true);
    change_label.set_text(change);
    grid.attach(change_label, 0, 1, 2, 1);
    int row = 2;
    for (const auto& field : summary.fields()) {
        auto* title = Gtk::manage(new Gtk::Label(field.first));
        auto* value = Gtk::manage(new Gtk::Label(field.second));
        title->set_xalign(1);
        value->set_xalign(0);
        value->set_selectable(true);
        value->set_line_wrap(true);
        // Without a limit, a long path or list of unread entries would ask for a very wide dialog
        // before it wrapped.
        value->set_max_width_chars(60);
        grid.attach(*title, 0, row, 1, 1);
        grid.attach(*value, 1, row, 1, 1);
        ++row;
    }
    get_content_area()->pack_start(grid, true, true);
    show_all_children();
    // Must follow show_all_children(), which would make the empty label visible again.
    change_label.set_visible(!change.empty());
}

ScanSummaryDialog::~ScanSummaryDialog() = default;
