// SPDX-License-Identifier: GPL-2.0-or-later
// Finding scanned entries by name or path as the user types: a substring of
// the path below the scanned root, whatever the case. The search goes a
// slice of records at a time, so that a window can run it between frames,
// and stops at a bounded number of results.
#pragma once

#include "view/clusters.h"

#include <cstddef>
#include <string>
#include <vector>

class FileSearch {
public:
    static constexpr size_t kMaxResults = 1000;

    // Begins a search for `text` among the entries below `root`; an empty
    // text finds nothing.
    void start(const std::string& text, const std::string& root);
    // Looks at up to `count` more records of `files`; false once the search
    // has ended (all looked at, or the results full).
    bool step(const std::vector<Clusters::f_info>& files, size_t count);
    // The same over the engine's records, held while they are read.
    bool step(const Clusters::FilesLock& files, size_t count);
    bool finished() const { return ended; }
    // Indices of the entries found, in walk order.
    const std::vector<int>& results() const { return found; }
    const std::string& text() const { return typed; }

    // `text` with its case folded; ASCII text without a copy of the
    // toolkit's tables.
    static std::string fold(const std::string& text);
    // Whether `path` from its byte `from` on holds `folded`, a folded text.
    static bool matches(const std::string& path, const std::string& folded, std::string::size_type from = 0);

private:
    template <typename Records>
    bool look_at(const Records& files, size_t count);

    std::string typed, folded, root;
    std::vector<int> found;
    size_t next = 0;
    bool ended = true;
};
