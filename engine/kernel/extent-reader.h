// SPDX-License-Identifier: GPL-2.0-or-later
// Reading where one open file's data lies: FS_IOC_FIEMAP, or FIBMAP block by
// block where the file system has no FIEMAP, turned into runs of device
// blocks. Each reader owns its kernel exchange buffer, so readers on several
// threads never share one.
#pragma once

#include "kernel/btrfs-file-extents.h"
#include "record/record.h"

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
// Placed blocks from byte `end_of_file` on (preallocated ahead of the
// writes) are runs of their own, marked past_eof.
// With `offsets`, the block of the file where each new run begins is
// appended to it.
uint64_t append_fiemap_reply(const struct fiemap& reply, uint64_t block_size,
                             std::vector<record::Run>& runs, const OnDiskExtents* on_disk = nullptr,
                             uint64_t end_of_file = UINT64_MAX, std::vector<uint64_t>* offsets = nullptr);

// btrfs FIEMAP joins two records when the first's address plus its length
// is the next one's address, but a compressed record's length is its decoded
// one, so pieces of different on-disk extents can come back as one record.
// Returns the reply with each compressed record cut where the file's items
// `items` (file order) change extent, every piece at its extent's address;
// a record the items do not cover without gaps stays as it came. Any copy
// is built in `storage`.
const struct fiemap& split_compressed_records(const struct fiemap& reply,
                                              const std::vector<btrfs_items::FileExtent>& items,
                                              std::vector<uint64_t>& storage);

class Reader {
public:
    // Messages go to `deferred` when given, else straight to the streams.
    Reader(bool quiet_fiemap_errors, std::vector<Message>* deferred);

    // The runs of open file `fd` in `unit` blocks; false when neither
    // interface answered (its messages said why).
    bool read_runs(int fd, const char* path, const struct stat64& status, int64_t unit,
                   std::vector<record::Run>& runs);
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
    // Where read_runs puts the block of the file where each run begins;
    // none when null.
    void set_offsets(std::vector<uint64_t>* offsets) { offsets_ = offsets; }

private:
    // The runs of a directory whose file system has no FIEMAP for it.
    bool read_directory_runs(int fd, int64_t unit, std::vector<record::Run>& runs, bool* answered);
    bool read_xfs_directory(int fd, int64_t unit, std::vector<record::Run>& runs);
    // The on-disk extents behind a compressed file's runs, when the file
    // system tells them; empty otherwise.
    const OnDiskExtents* on_disk_extents(int fd);

    static constexpr size_t kBufferBytes = 16384;
    static constexpr uint32_t kExtentsPerCall = 292;
    static_assert(sizeof(struct fiemap) + kExtentsPerCall * sizeof(struct fiemap_extent) == kBufferBytes,
                  "one request fills the buffer exactly, so no file costs an allocation");

    bool quiet_fiemap_errors_;
    std::vector<Message>* deferred_;
    std::vector<uint64_t>* offsets_ = nullptr;
    OnDiskExtents on_disk_;
    std::vector<btrfs_items::FileExtent> items_;
    btrfs_search::SearchBuffer search_buffer_; // grown on the first compressed file only
    std::vector<uint64_t> split_buffer_;  // a compressed file's reply, cut by its items
    bool tree_search_refused_ = false;
    bool keep_unmapped_directories_ = false;
    bool unmapped_directory_ = false;
    alignas(struct fiemap) unsigned char buffer_[kBufferBytes];
};

} // namespace extents
