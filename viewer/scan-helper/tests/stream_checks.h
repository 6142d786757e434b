// What the stream tests share: a consumer that keeps what it is handed, and
// the field-by-field comparison of two record lists (record_checks.h).
#pragma once

#include "view/clusters.h"
#include "record_checks.h"
#include "record_collector.h"
#include "scan/scan.h"

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

using Collected = RecordCollector;
