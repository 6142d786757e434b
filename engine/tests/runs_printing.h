// SPDX-License-Identifier: GPL-2.0-or-later
// Comparison and printing of extent runs, so that test failures show them.
#pragma once

#include "view/clusters.h"

#include <ostream>
#include <vector>

using Runs = std::vector<Clusters::tuple>;

// In the runs' own namespace, where lookup from the standard algorithms finds them.
namespace record {

inline bool operator==(const Run& a, const Run& b)
{
    return a.start == b.start && a.length == b.length;
}

inline void PrintTo(const Run& run, std::ostream* out)
{
    *out << "(" << run.start << ", " << run.length;
    if (run.kind)
        *out << ", kind " << unsigned(run.kind);
    *out << ")";
}

} // namespace record
