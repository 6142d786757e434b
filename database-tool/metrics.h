// SPDX-License-Identifier: GPL-2.0-or-later
// The newest scan of each root in the Prometheus text exposition format,
// for a monitoring system's textfile collector: gauges named with their
// base units, labelled with the root, its mount point and file system type
// as node_exporter labels its file system metrics.
#pragma once

#include "history.h"

#include <string>
#include <vector>

// The exposition of `rows` (one per root): for each metric its HELP and
// TYPE lines, then one sample per row that has the figure.
std::string metrics_text(const std::vector<HistoryRow>& rows);

// Puts `text` at `path` so that a reader finds either the earlier file or
// the whole new one: written to a new file beside it under a name no one
// can predict (created exclusively, never through a link), made durable and
// renamed over it; nothing is left beside it when it fails or a signal
// ends the process.
// False with the reason in `*error`.
bool write_atomically(const std::string& path, const std::string& text, std::string* error);
