// SPDX-License-Identifier: GPL-2.0-or-later
// A consumer that keeps every record a walk hands over, in order.
#pragma once

#include "view/clusters.h"
#include "scan/scan.h"

#include <utility>
#include <vector>

struct RecordCollector : scan::Consumer {
    bool take(Clusters::f_info&& record) override
    {
        records.push_back(std::move(record));
        return true;
    }
    std::vector<Clusters::f_info> records;
};
