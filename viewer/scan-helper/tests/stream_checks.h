// What the stream tests share: a consumer that keeps what it is handed, and
// the field-by-field comparison of two record lists.
#pragma once

#include "clusters.h"
#include "scan.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

struct Collected : scan::Consumer {
    void begin(uint64_t blocks, int64_t size) override
    {
        device_blocks = blocks;
        block_size = size;
    }
    bool take(Clusters::f_info&& record) override
    {
        records.push_back(std::move(record));
        return true;
    }
    uint64_t device_blocks = 0;
    int64_t block_size = 0;
    std::vector<Clusters::f_info> records;
};

inline void expect_same_records(const std::vector<Clusters::f_info>& got, const std::vector<Clusters::f_info>& want)
{
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(got[i].name, want[i].name);
        EXPECT_EQ(got[i].size, want[i].size);
        EXPECT_EQ(got[i].is_dir, want[i].is_dir);
        EXPECT_EQ(got[i].fragmented, want[i].fragmented);
        EXPECT_EQ(got[i].severity, want[i].severity);
        ASSERT_EQ(got[i].extents.size(), want[i].extents.size());
        for (size_t r = 0; r < got[i].extents.size(); ++r) {
            EXPECT_EQ(got[i].extents[r].start, want[i].extents[r].start);
            EXPECT_EQ(got[i].extents[r].length, want[i].extents[r].length);
        }
    }
}
