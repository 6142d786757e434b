// SPDX-License-Identifier: GPL-2.0-or-later
// How much slower a file is to read than if it were in one piece, in a
// simple disk model: a read window slides over the runs, short gaps are read
// through, longer ones cost a seek.
#pragma once

#include "record/record.h"

#include <cstdint>
#include <vector>

namespace severity {

// Worst ratio of simulated to contiguous read time over all starting runs:
// window W blocks, gaps up to G blocks read through, C ms per seek, V blocks
// per second.
double of_runs(const std::vector<record::Run>& runs, int64_t W, int G, int C, double V);

// The same with the model's own parameters, for runs in `block_size` units.
double of_runs(const std::vector<record::Run>& runs, int64_t block_size);

// How many pieces the file's data is read in: its runs but those past the
// end of the file, which are never read with it.
size_t fragment_count(const std::vector<record::Run>& runs);

// The severity from which a file counts as fragmented.
constexpr double kFragmented = 2.0;

} // namespace severity
