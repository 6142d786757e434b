// SPDX-License-Identifier: GPL-2.0-or-later
// A metadata reader's walk on a thread of its own, its records handed to the
// caller's delivery in order: the consumer (placing, writing rows) then runs
// beside the walk instead of after each of its steps, as the per-file
// pipeline's hand-over does.
#pragma once

#include "sources/metadata-records.h"

#include <functional>

namespace metadata_records {

// Runs `produce` on a new thread; each record it delivers reaches `deliver`
// on the calling thread, in the order made, a batch at a time. When
// `deliver` refuses one, the producer's delivery refuses from then on, so
// it ends `ended`. Returns what `produce` returned.
Outcome handed_over(const std::function<Outcome(const Deliver&)>& produce, const Deliver& deliver);

} // namespace metadata_records
