// SPDX-License-Identifier: GPL-2.0-or-later
// What a scan says on standard error once its walk has ended: how its
// records were read, what it left out and its notes, the same for every
// command that scans.
#pragma once

#include "scan/scan.h"

#include <string>

// One line when the scan could not read some entries, so a listing that
// lacks them is not taken for the whole tree.
void report_left_out(const scan::Summary& summary);

// An end-of-scan note, when there is one, so the listing lines stay as
// they are.
void report_note(const std::string& note);

// One line saying how the records were read: whenever they came from the
// file system's own metadata, and when SHARDLENS_SCAN asked for them file
// by file. An ordinary scan read file by file, the way every scan was read
// before the metadata could be, says nothing.
void report_reading(const scan::Summary& summary, scan::Reading reading);

// All of them, in that order.
void report_walk_end(const scan::Summary& summary, scan::Reading reading);
