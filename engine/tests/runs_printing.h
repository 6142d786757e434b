// Comparison and printing of extent runs, so that test failures show them.
#pragma once

#include "clusters.h"

#include <ostream>
#include <vector>

using Runs = std::vector<Clusters::tuple>;

inline bool operator==(const Clusters::tuple& a, const Clusters::tuple& b)
{
    return a.start == b.start && a.length == b.length;
}

inline void PrintTo(const Clusters::tuple& run, std::ostream* out)
{
    *out << "(" << run.start << ", " << run.length;
    if (run.kind)
        *out << ", kind " << unsigned(run.kind);
    *out << ")";
}
