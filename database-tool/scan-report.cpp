// SPDX-License-Identifier: GPL-2.0-or-later
#include "scan-report.h"

#include "text/terminal-text.h"

#include <cstdio>

// Says on standard error what a finished walk has to tell, with each message built whole and
// printed as one line. report_walk_end() calls the others in a fixed order, and each of them stays
// silent when its part of the summary has nothing to report. Paths and reasons are escaped for
// standard error before they are added.
void report_left_out(const scan::Summary& summary)
{
    if (summary.unreadable == 0)
        return;
    const bool one = summary.unreadable == 1;
    std::string line = "shardtally: " + std::to_string(summary.unreadable) +
                       (one ? " entry could not be read and is" : " entries could not be read and are") + " left out:";
    const TerminalText shown = TerminalText::for_stream(stderr); // names of anyone's choosing
    for (const std::string& path : summary.first_unreadable)
        line += " \"" + shown(path) + "\"";
    // The count covers every unreadable entry, the list just the first ones: with 12 unreadable
    // and 5 paths kept, five names are followed by the dots.
    if (summary.unreadable > summary.first_unreadable.size())
        line += " ...";
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void report_note(const std::string& note)
{
    if (note.empty())
        return;
    std::fprintf(stderr, "shardtally: %s\n", note.c_str());
    std::fflush(stderr);
}

void report_reading(const scan::Summary& summary, scan::Reading reading)
{
    // Reading file by file is worth a line only when the caller asked for a particular way.
    if (!summary.from_metadata && reading == scan::Reading::choose)
        return;
    std::string line = "shardtally: records read " + summary.read_as;
    if (!summary.why_not_metadata.empty())
        line += " (" + TerminalText::for_stream(stderr)(summary.why_not_metadata) + ")";
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}


void report_walk_end(const scan::Summary& summary, scan::Reading reading)
{
    report_reading(summary, reading);
    report_left_out(summary);
    report_note(scan::unplaced_note(summary.unplaced_files));
    report_note(scan::unmeasured_note(summary.unmeasured_entries));
}
