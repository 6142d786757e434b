// SPDX-License-Identifier: GPL-2.0-or-later
// The per-file walk's records as the reference, and an entry-for-entry
// comparison with them, for the tests of the metadata readers.
#pragma once

#include "view/clusters.h"
#include "record_collector.h"
#include "runs_printing.h"
#include "scan/scan.h"

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// The records of the per-file pipeline for `root`, as it hands them to its
// consumer, placed on the device; its diagnostics are swallowed.
inline std::vector<Clusters::f_info> per_file_records(const std::string& root)
{
    RecordCollector collect;
    scan::Options options;
    options.threads = 2;
    options.reading = scan::Reading::files;
    scan::Progress progress;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    scan::walk(root, collect, progress, options);
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    return collect.records;
}

// The kind bits of each run, which the runs' own comparison leaves out.
inline std::vector<unsigned> kinds_of(const std::vector<Clusters::tuple>& runs)
{
    std::vector<unsigned> kinds;
    for (const Clusters::tuple& run : runs)
        kinds.push_back(unsigned(run.kind));
    return kinds;
}

// Every field of every record, run kinds included, in order; the first
// difference is reported.
inline void expect_same_records(const std::vector<Clusters::f_info>& expected,
                                const std::vector<Clusters::f_info>& got)
{
    const size_t n = std::min(expected.size(), got.size());
    for (size_t i = 0; i < n; ++i) {
        const Clusters::f_info& e = expected[i];
        const Clusters::f_info& g = got[i];
        SCOPED_TRACE("record " + std::to_string(i) + ": " + e.name);
        ASSERT_EQ(g.name, e.name);
        ASSERT_EQ(g.extents, e.extents);
        ASSERT_EQ(kinds_of(g.extents), kinds_of(e.extents)) << testing::PrintToString(e.extents);
        ASSERT_EQ(g.severity, e.severity);
        ASSERT_EQ(g.fragmented, e.fragmented);
        ASSERT_EQ(g.is_dir, e.is_dir);
        ASSERT_EQ(g.size, e.size);
    }
    ASSERT_EQ(got.size(), expected.size()) << "first record beyond the shorter list: "
                                           << (got.size() > n ? got[n].name : expected[n].name);
}
