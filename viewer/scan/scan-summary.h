// SPDX-License-Identifier: GPL-2.0-or-later
// What a scan found, in figures: counts, the share of fragmented files by
// count, bytes and blocks, the fragmentation factor, runs per file and the
// worst file; shown in the status bar after a scan and in a small dialog of
// its own.
#pragma once

#include "view/clusters.h"

#include <gtkmm.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

struct ScanSummary {
    uint64_t entries = 0;
    uint64_t regular_files = 0; // every record that is not a directory
    uint64_t directories = 0;
    uint64_t fragmented_files = 0; // regular files the severity calls fragmented
    uint64_t fragmented_directories = 0;
    uint64_t total_bytes = 0;      // sizes of the regular files
    uint64_t fragmented_bytes = 0; // sizes of the fragmented regular files
    // Device blocks the regular files' runs take, and those of the
    // fragmented ones among them.
    uint64_t total_blocks = 0;
    uint64_t fragmented_blocks = 0;
    // Runs read from the device over every entry that has any, and the
    // fewest those entries could be in: one each.
    uint64_t runs_found = 0;
    uint64_t runs_fewest = 0;
    // Runs per regular file: the median (the lower middle value), the 99th
    // percentile (nearest rank) and the largest.
    uint64_t runs_median = 0;
    uint64_t runs_p99 = 0;
    uint64_t runs_max = 0;
    int worst_file = -1; // highest severity, then most runs; -1 when none
    std::string worst_name;
    double worst_severity = 0;
    // Entries the scan left out because they could not be read, and the
    // first few of their paths.
    uint64_t unreadable = 0;
    std::vector<std::string> first_unreadable;
    // Files with data not yet placed on the device, and how the map's
    // positions were found (btrfs reports its own addresses).
    uint64_t unplaced_files = 0;
    Clusters::address_layout addresses = Clusters::address_layout::as_reported;
    // How fragmented the free space is, where the file system keeps a map
    // of its own space.
    bool has_space_map = false;
    SpaceMap::FreeSpace free_space;
    // The user stopped the scan; the space map is not read after a stop.
    bool stopped = false;
    // Read from a saved scan, which may carry no map of the device's space.
    bool from_saved_scan = false;

    static ScanSummary of(const std::vector<Clusters::f_info>& files);
    // The records of the engine's last scan and what it could not read.
    static ScanSummary of(Clusters& engine);

    // Percent of the regular files that are fragmented, 0 when there are none.
    double fragmented_share() const;
    // Percent of the files' bytes, and of their blocks on the device, that
    // belong to fragmented files; 0 when there are none.
    double fragmented_bytes_share() const;
    double fragmented_blocks_share() const;
    // Runs beyond the fewest possible, in percent of the runs found: 0 when
    // every entry is in one piece, near 100 when each is in many.
    double fragmentation_factor() const;
    // The scan listed nothing and left out what it could not read: the
    // root itself, as a rule.
    bool nothing_read() const;
    // One line for the status bar.
    std::string status_line() const;
    // What the status line adds where the map is not drawn over the file
    // system's own map of its space: why, and what it is drawn from.
    std::string map_source_note() const;
    // Title and value of each figure, in the dialog's order; the free-space
    // figures stand before the unread entries, where there are any.
    std::vector<std::pair<std::string, std::string>> fields() const;
    std::vector<std::pair<std::string, std::string>> free_space_fields() const;
};

// Lets the status bar wrap its line instead of cutting it off: a summary
// is longer than a window of the default size is wide.
void wrap_status_lines(Gtk::Statusbar& bar);

class ScanSummaryDialog : public Gtk::Dialog {
public:
    // `change` says what changed since the previous scan of `root`; empty
    // when there was none.
    ScanSummaryDialog(Gtk::Window& parent, const ScanSummary& summary, const Glib::ustring& root,
                      const Glib::ustring& change = {});
    ~ScanSummaryDialog() override;

    Gtk::Grid grid;
    Gtk::Label change_label; // hidden when there is no change to tell
};
