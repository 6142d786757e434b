// SPDX-License-Identifier: GPL-2.0-or-later
// Fixtures for tests on real file systems: loop-mounted images of ext4, XFS,
// btrfs and NTFS, an independent extent reader (filefrag) and writers of
// files with known shapes. Everything a fixture creates is its own: its own
// temporary directory, image and loop device, so tests may run in parallel.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// Runs `cmd` through /bin/sh with standard error folded into standard
// output. Returns the exit status (or -1 when it could not run or was
// killed); the output goes to `output` when given.
int run_command(const std::string& cmd, std::string* output = nullptr);

// Runs `cmd` through /bin/sh with no standard input, its standard output
// into `out` and its standard error into `err`. Returns the exit status, or
// -1 when it could not run or was killed.
int run_process(const std::string& cmd, std::string* out, std::string* err);

// `text` quoted for /bin/sh.
std::string shell_quote(const std::string& text);

// Empty when loop-mounted images can be made here (root, loop devices,
// mkfs.ext4); otherwise the reason, meant for GTEST_SKIP.
std::string loop_unavailable_reason();

// Like loop_unavailable_reason, and also empty only when `fstype` ("ext4",
// "xfs", "btrfs", "ntfs", "tmpfs") can be formatted and mounted.
std::string fs_unavailable_reason(const std::string& fstype);

// A freshly formatted, loop-mounted file system image ("ext4", "xfs",
// "btrfs", "ntfs"), or a fresh "tmpfs" (no image, no loop device). ext4 gets
// 4 KiB blocks, as on any disk of real size, unless `mkfs_options` names a
// block size (-b): mkfs would pick 1 KiB for a small image. The destructor
// always unmounts, detaches the loop device it attached and removes its
// files.
class LoopFs {
public:
    LoopFs(const std::string& fstype, unsigned size_mib, const std::string& mkfs_options = "");
    ~LoopFs();
    LoopFs(const LoopFs&) = delete;
    LoopFs& operator=(const LoopFs&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }
    const std::string& mountpoint() const { return mountpoint_; }
    const std::string& image() const { return image_; }
    const std::string& device() const { return device_; }
    const std::string& fstype() const { return fstype_; }

    // Path of `name` below the mount point.
    std::string path(const std::string& name) const;
    bool remount_readonly();
    // Unmounts and mounts the same image again, so that what the file
    // system held only in memory (preallocated space, say) is settled.
    bool remount();
    // Unmounts and detaches but keeps the image, so a test can checksum it.
    bool unmount();

private:
    bool fail(const std::string& what, const std::string& output);
    bool attach();
    bool format(const std::string& mkfs_options);
    bool mount();
    bool mount_tmpfs(unsigned size_mib);
    void detach();
    bool umount_mountpoint();

    std::string fstype_;
    std::string dir_;
    std::string image_;
    std::string mountpoint_;
    std::string device_;
    bool mounted_ = false;
    std::string error_;
};

// One extent in blocks of the size asked for.
struct Run {
    uint64_t logical;
    uint64_t physical;
    uint64_t length;
    std::string flags = ""; // filefrag's flag list ("unwritten,shared"); compared by no one
};

inline bool operator==(const Run& a, const Run& b)
{
    return a.logical == b.logical && a.physical == b.physical && a.length == b.length;
}
std::ostream& operator<<(std::ostream& out, const Run& run);

// Every extent line of `filefrag -v -b<block_size> path`, in its order, with
// its flags.
// Empty with `*error` set when filefrag failed or printed nothing parsable;
// an empty file gives an empty list and no error.
std::vector<Run> filefrag_runs(const std::string& path, unsigned block_size, std::string* error);

// Joins each run to the one before when it starts physically where that one
// ends; logical positions do not matter (a hole between them still joins).
// The joined run keeps the first run's logical block.
std::vector<Run> merge_touching(const std::vector<Run>& runs);

// File writers. Each flushes the file to the device (fsync) before it
// returns, so extents have their final positions; false with `*error` set on
// failure.
bool write_empty(const std::string& path, std::string* error = nullptr);
// Written in one go: one piece on an empty file system.
bool write_contiguous(const std::string& path, uint64_t bytes, std::string* error = nullptr);
// Appends to all `paths` in turn, chunks of 8 to 64 KiB with an fsync after
// each, until each file holds `bytes_each`: fragmentation that survives.
bool write_interleaved(const std::vector<std::string>& paths, uint64_t bytes_each,
                       std::string* error = nullptr);
// `pieces` physically separate one-block pieces of `block_size` bytes, each
// followed by a one-block hole; the file ends with its last piece.
bool write_separate_pieces(const std::string& path, unsigned pieces, unsigned block_size,
                           std::string* error = nullptr);
// A preallocated file with one written block every `stride` blocks, so the
// kernel reports many extents (written and unwritten alternating) that all
// touch on the device.
bool write_split_preallocated(const std::string& path, unsigned blocks, unsigned stride,
                              unsigned block_size, std::string* error = nullptr);
// Fills the file system of `dir` with files of `piece_bytes` until it is
// full, removes every second one and writes `path` of `bytes` into the
// holes: fragmentation that survives, also where interleaved appends do not
// fragment. `bytes` should fit in half the file system.
bool write_into_holes(const std::string& dir, const std::string& path, uint64_t piece_bytes,
                      uint64_t bytes, std::string* error = nullptr);
// Frees `length` bytes at `offset` of an existing file, keeping its size.
bool punch_hole(const std::string& path, uint64_t offset, uint64_t length,
                std::string* error = nullptr);
// `data` bytes with holes of `hole_before` bytes in front and `hole_after`
// bytes behind.
bool write_sparse(const std::string& path, uint64_t hole_before, uint64_t data, uint64_t hole_after,
                  std::string* error = nullptr);

// One file of the standard set below and the shape it was written in.
struct ShapedFile {
    std::string path;
    std::string shape;
};

// Writes the standard set of shapes into `dir` and lists them in `files`:
// "empty", "one-piece" (1 MiB), "tiny" (1000 bytes), three "interleaved"
// files of 2 MiB, "separate-pieces" (300 one-block pieces), "split-extents"
// (a preallocated file of 4800 blocks written every 16th block) and
// "sparse" (256 KiB between 1 MiB holes). Shapes the file system cannot
// make (no hole punching or preallocation) are left out; any other failure
// returns false with `*error` set.
bool write_shapes(const std::string& dir, unsigned block_size, std::vector<ShapedFile>* files,
                  std::string* error);

} // namespace testsupport

// Skips the current test with the reason when loop-mounted images cannot be
// made here.
#define SKIP_WITHOUT_LOOP()                                                        \
    do {                                                                           \
        const std::string skip_reason_ = testsupport::loop_unavailable_reason();  \
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;                   \
    } while (0)

// Skips the current test when file systems of `fstype` cannot be made here.
#define SKIP_WITHOUT_FS(fstype)                                                    \
    do {                                                                           \
        const std::string skip_reason_ = testsupport::fs_unavailable_reason(fstype); \
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;                   \
    } while (0)
