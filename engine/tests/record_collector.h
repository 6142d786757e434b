// SPDX-License-Identifier: GPL-2.0-or-later
// A consumer that keeps the device and every record a walk hands over, in
// order.
#pragma once

#include "view/clusters.h"
#include "scan/scan.h"

#include <utility>
#include <vector>

struct RecordCollector : scan::Consumer {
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
