// SPDX-License-Identifier: GPL-2.0-or-later
// The walk of one tree in the order the records keep: depth first, each
// directory before its entries, entries in the order the directory returns
// them. It works relative to open directories, so no path length limits
// how deep it reaches, and it stays on the mount it started on.
#pragma once

#include "scan/scan-jobs.h"
#include "scan/scan-progress.h"

#include <string>
#include <vector>

namespace scan {

class TreeWalk {
public:
    TreeWalk(BatchSink& sink, Progress& progress, const Territory& territory);
    ~TreeWalk();
    TreeWalk(const TreeWalk&) = delete;
    TreeWalk& operator=(const TreeWalk&) = delete;

    // Produces the jobs of `root` into the sink; false when the root itself
    // could not be read.
    bool run(const std::string& root);

private:
    struct Level;

    void enter_directory(const std::shared_ptr<DirHandle>& parent, const std::shared_ptr<const PathNode>& where,
                         std::string name, const struct stat64& status);
    void visit_next_entry(Level& top);
    void leave_directory();
    void release_far_levels();
    void reopen(Level& level, int child_fd);
    void lose(Level& level);
    void emit(Job&& job);
    void flush();

    BatchSink& sink_;
    Progress& progress_;
    Territory territory_;
    std::vector<Level> stack_;
    size_t first_open_ = 0; // levels from here to the top hold their directory open
    Batch batch_;
    size_t batch_limit_;
    size_t batch_directories_ = 0;
    const DirHandle* batch_last_directory_ = nullptr;
    bool ended_ = false;
    std::vector<char> entry_buffer_;
};

// The parts of a statx answer that the records and the extent readers use.
struct stat64 to_stat64(const struct statx& status);

} // namespace scan
