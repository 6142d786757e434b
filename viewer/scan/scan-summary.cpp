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
    size_t rank = (sorted.size() * percent + 99) / 100;
    return sorted[std::max<size_t>(rank, 1) - 1];
}

bool worse(const Clusters::f_info& a, const Clusters::f_info& b)
{
    if (a.severity != b.severity)
        return a.severity > b.severity;
    return severity::fragment_count(a.extents) > severity::fragment_count(b.extents);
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
    for (size_t i = 0; i < files.size(); ++i) {
        const Clusters::f_info& file = files[i];
        if (file.is_dir) {
            ++summary.directories;
            continue;
        }
        ++summary.regular_files;
        summary.fragmented_files += file.fragmented ? 1 : 0;
        summary.total_bytes += uint64_t(std::max<int64_t>(file.size, 0));
        runs.push_back(severity::fragment_count(file.extents));
        if (summary.worst_file < 0 || worse(file, files[summary.worst_file]))
            summary.worst_file = int(i);
    }
    std::sort(runs.begin(), runs.end());
    if (!runs.empty()) {
        summary.runs_median = runs[(runs.size() - 1) / 2];
        summary.runs_p99 = percentile(runs, 99);
        summary.runs_max = runs.back();
    }
    if (summary.worst_file >= 0) {
        summary.worst_name = files[summary.worst_file].name;
        summary.worst_severity = files[summary.worst_file].severity;
    }
    return summary;
}

} // namespace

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
        const Clusters::FilesLock records(engine);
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
    return regular_files == 0 ? 0.0 : 100.0 * double(fragmented_files) / double(regular_files);
}

bool ScanSummary::nothing_read() const
{
    return entries == 0 && unreadable > 0;
}

std::string ScanSummary::status_line() const
{
    // Not a map of free space, which is what an empty map looks like.
    if (nothing_read())
        return _("Nothing could be read there, so the map shows no files; "
                 "\"Open as administrator...\" may read them");
    return Glib::ustring::compose(_("%1 entries: %2 files (%3), %4 directories; %5 fragmented (%6%%); "
                                    "runs per file: median %7, largest %8"),
                                  std::to_string(entries), std::to_string(regular_files),
                                  util::format_filesize(total_bytes), std::to_string(directories),
                                  std::to_string(fragmented_files), one_decimal(fragmented_share()),
                                  std::to_string(runs_median), std::to_string(runs_max)) +
           (unreadable == 0 ? std::string()
                            : std::string(Glib::ustring::compose(_("; %1 could not be read"),
                                                                 std::to_string(unreadable)))) +
           unplaced_note(unplaced_files) + layout_note(addresses);
}

std::string ScanSummary::map_source_note() const
{
    if (has_space_map || nothing_read())
        return "";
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
    std::string not_read = std::to_string(unreadable);
    for (size_t i = 0; i < first_unreadable.size(); ++i)
        not_read += (i == 0 ? ": " : ", ") + std::string(util::display_name(first_unreadable[i]));
    if (unreadable > first_unreadable.size() && !first_unreadable.empty())
        not_read += ", ...";
    std::vector<std::pair<std::string, std::string>> rows = {
        {_("Entries"), std::to_string(entries)},
        {_("Regular files"), std::to_string(regular_files)},
        {_("Directories"), std::to_string(directories)},
        {_("Fragmented files"), Glib::ustring::compose(_("%1 (%2% of the files)"), std::to_string(fragmented_files),
                                                       one_decimal(fragmented_share()))},
        {_("Total size of the files"), util::format_filesize(total_bytes)},
        {_("Runs per file, median"), std::to_string(runs_median)},
        {_("Runs per file, 99th percentile"), std::to_string(runs_p99)},
        {_("Runs per file, largest"), std::to_string(runs_max)},
        {_("Worst file"), worst},
        {_("Could not be read"), not_read},
    };
    if (has_space_map) {
        const std::vector<std::pair<std::string, std::string>> space = free_space_fields();
        rows.insert(rows.end() - 1, space.begin(), space.end());
    }
    return rows;
}

std::vector<std::pair<std::string, std::string>> ScanSummary::free_space_fields() const
{
    const SpaceMap::FreeSpace& f = free_space;
    auto share = [&f](int threshold) {
        const double part = f.free_bytes ? 100.0 * double(f.bytes_in_extents_of_at_least[threshold]) / double(f.free_bytes) : 0.0;
        return Glib::ustring::compose(_("%1% of the free space"), one_decimal(part));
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
    auto* area = dynamic_cast<Gtk::Container*>(bar.get_message_area());
    for (Gtk::Widget* child : area ? area->get_children() : std::vector<Gtk::Widget*>())
        if (auto* label = dynamic_cast<Gtk::Label*>(child)) {
            label->set_ellipsize(Pango::ELLIPSIZE_NONE);
            label->set_line_wrap(true);
            // Long paths have no spaces to break at.
            label->set_line_wrap_mode(Pango::WRAP_WORD_CHAR);
            // Room for two lines at all times: a bar that grew and shrank
            // with each message would refit the map above it, changing
            // its cluster size under the pointer that pressed a box.
            int width = 0, two_lines = 0;
            label->create_pango_layout("X\nX")->get_pixel_size(width, two_lines);
            label->set_size_request(-1, two_lines);
        }
}

ScanSummaryDialog::ScanSummaryDialog(Gtk::Window& parent, const ScanSummary& summary, const Glib::ustring& root)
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
    int row = 1;
    for (const auto& field : summary.fields()) {
        auto* title = Gtk::manage(new Gtk::Label(field.first));
        auto* value = Gtk::manage(new Gtk::Label(field.second));
        title->set_xalign(1);
        value->set_xalign(0);
        value->set_selectable(true);
        value->set_line_wrap(true);
        value->set_max_width_chars(60);
        grid.attach(*title, 0, row, 1, 1);
        grid.attach(*value, 1, row, 1, 1);
        ++row;
    }
    get_content_area()->pack_start(grid, true, true);
    show_all_children();
}

ScanSummaryDialog::~ScanSummaryDialog() = default;
