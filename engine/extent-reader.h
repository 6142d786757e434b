// SPDX-License-Identifier: GPL-2.0-or-later
// Reading where one open file's data lies: FS_IOC_FIEMAP, or FIBMAP block by
// block where the file system has no FIEMAP, turned into runs of device
// blocks. Each reader owns its kernel exchange buffer, so readers on several
// threads never share one.
#pragma once

#include "btrfs-file-extents.h"
#include "clusters.h"

#include <linux/fiemap.h>
#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace extents {

// A diagnostic the reader would print. A reader on a pool thread keeps them
// with the record, so they come out in walk order when it is handed over.
struct Message {
    bool to_stdout;
    std::string text;
};

// Opens without following links and without blocking, so that an entry
// swapped for a FIFO or device after its status was taken can neither hang
// us nor be driven: anything that turns out not to be a file or directory is
// closed again untouched (EINVAL). `dir_fd` may be AT_FDCWD.
int open_for_extents(int dir_fd, const char* name);

bool is_measurable_type(mode_t mode);

// `path` as the stream its message goes to shows it: escaped on a terminal,
// where a name of anyone's choosing could otherwise act as a command.
std::string shown_path(bool to_stdout, const char* path);

// The unit of a file's runs: its status block size, or the file system's
// when the status reports none; 0 or less when neither is known.
int64_t run_unit(int fd, const struct stat64& status);

// An extent as it lies on disk, in bytes: where FIEMAP reports a
// compressed extent by its decoded length, the file system's own records
// tell what it takes on disk.
struct OnDiskExtent {
    uint64_t position;
    uint64_t bytes;
};
// Ascending by position, each position once.
using OnDiskExtents = std::vector<OnDiskExtent>;
// Puts a list in that order.
void sort_on_disk(OnDiskExtents& on_disk);

// Appends the extents of one FIEMAP reply to `runs` in `block_size` units,
// each with the kind its flags tell, joining runs that touch on the device.
// A compressed extent takes its on-disk length from `on_disk` where listed,
// and continues the run before it when it lies within what that run may
// occupy; data without a position (inline, not yet placed) joins only data
// of its own kind. Returns where the next request starts, or 0 when the
// reply ends the file (nothing mapped, or a reply that would not move
// forward). The reply is trusted no further than its own fm_extent_count.
uint64_t append_fiemap_reply(const struct fiemap& reply, uint64_t block_size,
                             std::vector<Clusters::tuple>& runs, const OnDiskExtents* on_disk = nullptr);

// Whether any extent of the reply is compressed data with a position.
bool has_compressed_extents(const struct fiemap& reply);

// Appends one run, joining it to the last as append_fiemap_reply does.
void append_run(std::vector<Clusters::tuple>& runs, Clusters::tuple run);

class Reader {
public:
    // Messages go to `deferred` when given, else straight to the streams.
    Reader(bool quiet_fiemap_errors, std::vector<Message>* deferred);

    // The runs of open file `fd` in `unit` blocks; false when neither
    // interface answered (its messages said why).
    bool read_runs(int fd, const char* path, const struct stat64& status, int64_t unit,
                   std::vector<Clusters::tuple>& runs);
    // Fills `buffer` as FS_IOC_FIEMAP would, asking FIBMAP block by block.
    int fibmap_fallback(int fd, const char* path, const struct stat64& status, struct fiemap* buffer);

    void say(bool to_stdout, const std::string& text);
    void set_deferred(std::vector<Message>* deferred) { deferred_ = deferred; }
    void set_quiet_fiemap_errors(bool quiet) { quiet_fiemap_errors_ = quiet; }
    // Whether a directory that neither interface maps is answered with no
    // runs and unmapped_directory() set, instead of failing with a message.
    void set_keep_unmapped_directories(bool keep) { keep_unmapped_directories_ = keep; }
    // Of the last read_runs: it answered for such a directory.
    bool unmapped_directory() const { return unmapped_directory_; }

private:
    // The runs of a directory whose file system has no FIEMAP for it.
    bool read_directory_runs(int fd, int64_t unit, std::vector<Clusters::tuple>& runs, bool* answered);
    bool read_xfs_directory(int fd, int64_t unit, std::vector<Clusters::tuple>& runs);
    // The on-disk extents behind a compressed file's runs, when the file
    // system tells them; empty otherwise.
    const OnDiskExtents* on_disk_extents(int fd);

    static constexpr size_t kBufferBytes = 16384;
    static constexpr uint32_t kExtentsPerCall = 292;
    static_assert(sizeof(struct fiemap) + kExtentsPerCall * sizeof(struct fiemap_extent) == kBufferBytes,
                  "one request fills the buffer exactly, so no file costs an allocation");

    bool quiet_fiemap_errors_;
    std::vector<Message>* deferred_;
    OnDiskExtents on_disk_;
    std::vector<btrfs_items::FileExtent> items_;
    std::vector<uint64_t> search_buffer_; // grown on the first compressed file only
    bool tree_search_refused_ = false;
    bool keep_unmapped_directories_ = false;
    bool unmapped_directory_ = false;
    alignas(struct fiemap) unsigned char buffer_[kBufferBytes];
};

} // namespace extents
