// Comparison of record lists, so that two scans can be held against each
// other field by field and a missing entry is named.
#pragma once

#include "view/clusters.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// Of a vector of records or of a record store.
template <typename Records>
std::vector<std::string> names_of(const Records& files)
{
    std::vector<std::string> names;
    for (const Clusters::f_info& record : files)
        names.push_back(record.name);
    return names;
}

// The same records in the same order; entries only one side has are named.
template <typename RecordsA, typename RecordsB>
void expect_same_records(const RecordsA& a, const RecordsB& b)
{
    if (a.size() != b.size()) {
        std::vector<std::string> an = names_of(a), bn = names_of(b), only;
        std::sort(an.begin(), an.end());
        std::sort(bn.begin(), bn.end());
        std::set_symmetric_difference(an.begin(), an.end(), bn.begin(), bn.end(), std::back_inserter(only));
        for (const std::string& name : only)
            ADD_FAILURE() << "in one scan only: " << name;
    }
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
        SCOPED_TRACE(a[i].name);
        EXPECT_EQ(a[i].name, b[i].name);
        EXPECT_EQ(a[i].size, b[i].size);
        EXPECT_EQ(a[i].is_dir, b[i].is_dir);
        EXPECT_EQ(a[i].fragmented, b[i].fragmented);
        EXPECT_EQ(a[i].severity, b[i].severity);
        ASSERT_EQ(a[i].extents.size(), b[i].extents.size());
        for (size_t k = 0; k < a[i].extents.size(); ++k) {
            EXPECT_EQ(a[i].extents[k].start, b[i].extents[k].start);
            EXPECT_EQ(uint64_t(a[i].extents[k].length), uint64_t(b[i].extents[k].length));
            EXPECT_EQ(unsigned(a[i].extents[k].kind), unsigned(b[i].extents[k].kind));
        }
    }
}
