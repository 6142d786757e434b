// What the stream tests share: a consumer that keeps what it is handed, and
// the field-by-field comparison of two record lists (record_checks.h).
#pragma once

#include "view/clusters.h"
#include "record_checks.h"
#include "scan/scan.h"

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
