// SPDX-License-Identifier: GPL-2.0-or-later
// shardtally's save: a scan's records written to a file in the stream the
// viewer reads, so a tree scanned on one machine is looked at on another.
// The database holds neither the runs nor the device, so the tree is
// walked afresh, as scan walks it.
#pragma once

// Walks `dir` into `file`; the exit status. The file appears whole or not
// at all: it is written beside `file` under a name of its own, synced and
// renamed over it.
int command_save(const char* dir, const char* file);
