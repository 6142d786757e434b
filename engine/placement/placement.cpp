// SPDX-License-Identifier: GPL-2.0-or-later
#include "placement/placement.h"

#include "kernel/extent-reader.h"
#include "record/severity.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace placement {

namespace {

using record::Run;

// Bytes to add to an address of `chunk` (none outside every chunk) to reach
// the device; wraps modulo 2^64 when the device position is the lower.
uint64_t shift_of(const btrfs_chunks::Chunk* chunk)
{
    return chunk ? chunk->physical - chunk->logical : 0;
}

// Calls `piece(first_block, blocks, chunk)` for each part of `run` that
// lies in one chunk, in order. A run is cut only where the next chunk
// begins exactly where the one before ends: the rest of a run reaching
// past the chunks stays with the piece before it.
template <typename Piece>
void for_each_piece(const std::vector<btrfs_chunks::Chunk>& chunks, uint64_t unit, const Run& run, Piece piece)
{
    uint64_t first = run.start;
    const uint64_t end = run.start + run.length;
    for (;;) {
        const btrfs_chunks::Chunk* chunk = btrfs_chunks::chunk_holding(chunks, first * unit);
        uint64_t piece_end = end;
        if (chunk != nullptr) {
            const uint64_t chunk_end = (chunk->logical + chunk->length) / unit;
            if (chunk_end > first && chunk_end < end && btrfs_chunks::chunk_holding(chunks, chunk_end * unit))
                piece_end = chunk_end;
        }
        piece(first, piece_end - first, chunk);
        if (piece_end == end)
            return;
        first = piece_end;
    }
}

uint64_t device_block(uint64_t block, uint64_t unit, const btrfs_chunks::Chunk* chunk)
{
    return (block * unit + shift_of(chunk)) / unit;
}

// Appends `run`, joined to the last run where both lie on the device and
// touch there.
void append_joined(std::vector<Run>& runs, std::vector<uint64_t>* offsets, Run run, uint64_t offset)
{
    if (!runs.empty() && runs.back().placed() && run.placed() && runs.back().start + runs.back().length == run.start) {
        Run& last = runs.back();
        last.length = std::min<uint64_t>(uint64_t(last.length) + run.length, record::kMaxRunLength);
        last.kind |= run.kind;
        return;
    }
    runs.push_back(run);
    if (offsets)
        offsets->push_back(offset);
}

} // namespace

FileSystem::FileSystem(std::vector<btrfs_chunks::Chunk> chunks)
    : layout_(Layout::chunk_tree), chunks_(std::move(chunks))
{
}

FileSystem FileSystem::of_descriptor(int fd)
{
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0 || fs.f_type != BTRFS_SUPER_MAGIC)
        return FileSystem();
    std::vector<btrfs_chunks::Chunk> chunks;
    std::string error;
    // Without the right the map stays empty, and the data ranges will do.
    if (btrfs_chunks::read_chunk_map(fd, &chunks, &error) != 0 || chunks.empty()) {
        FileSystem ranges;
        ranges.layout_ = Layout::data_ranges;
        return ranges;
    }
    return FileSystem(std::move(chunks));
}

FileSystem FileSystem::of_path(const std::string& path)
{
    // The scan's root, which may be given as a link the walk follows; only
    // a file or directory is opened (never a device).
    struct stat64 status;
    if (stat64(path.c_str(), &status) != 0 || !extents::is_measurable_type(status.st_mode))
        return FileSystem();
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_LARGEFILE);
    if (fd < 0)
        return FileSystem();
    FileSystem placement = of_descriptor(fd);
    close(fd);
    return placement;
}

bool FileSystem::place(std::vector<Run>& runs, uint64_t unit, std::vector<uint64_t>* offsets) const
{
    if (chunks_.empty() || unit == 0)
        return false;
    // Nearly always every run moves by the same distance (a file within one
    // chunk): then they are moved where they lie, and nothing else changes.
    bool one_shift = true, seen = false;
    uint64_t shift = 0;
    for (const Run& run : runs) {
        if (!run.placed())
            continue;
        for_each_piece(chunks_, unit, run, [&](uint64_t, uint64_t, const btrfs_chunks::Chunk* chunk) {
            if (seen && shift_of(chunk) != shift)
                one_shift = false;
            shift = shift_of(chunk);
            seen = true;
        });
        if (!one_shift)
            return place_apart(runs, unit, offsets);
    }
    for (Run& run : runs) {
        if (run.placed())
            run.start = device_block(run.start, unit, btrfs_chunks::chunk_holding(chunks_, run.start * unit));
    }
    return false;
}

bool FileSystem::place_apart(std::vector<Run>& runs, uint64_t unit, std::vector<uint64_t>* offsets) const
{
    std::vector<Run> placed;
    std::vector<uint64_t> placed_offsets;
    placed.reserve(runs.size() + 1);
    for (size_t i = 0; i < runs.size(); ++i) {
        const Run& run = runs[i];
        const uint64_t offset = offsets && i < offsets->size() ? (*offsets)[i] : 0;
        std::vector<uint64_t>* kept = offsets ? &placed_offsets : nullptr;
        if (!run.placed()) {
            append_joined(placed, kept, run, offset);
            continue;
        }
        for_each_piece(chunks_, unit, run, [&](uint64_t first, uint64_t blocks, const btrfs_chunks::Chunk* chunk) {
            append_joined(placed, kept, Run(device_block(first, unit, chunk), blocks, uint8_t(run.kind)),
                          offset + (first - run.start));
        });
    }
    runs.swap(placed);
    if (offsets)
        offsets->swap(placed_offsets);
    return true;
}

void FileSystem::place_rated(record::Record& record, uint64_t unit) const
{
    if (!place(record.extents, unit))
        return;
    record.severity = severity::of_runs(record.extents, int64_t(unit));
    record.fragmented = record.severity >= severity::kFragmented ? 1 : 0;
}

const FileSystem& FileSystems::of(dev_t device, int fd)
{
    std::lock_guard<std::mutex> hold(mutex_);
    for (const auto& [known, placement] : known_)
        if (known == device)
            return placement;
    known_.emplace_back(device, FileSystem::of_descriptor(fd));
    return known_.back().second;
}

int64_t read_placed_runs(extents::Reader& reader, const char* path, const struct stat64* st,
                         std::vector<record::Run>& runs, std::vector<uint64_t>* offsets)
{
    int fd = extents::open_for_extents(AT_FDCWD, path);
    if (fd < 0)
        return 0;
    struct stat64 opened;
    if (st == nullptr && fstat64(fd, &opened) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return 0;
    }
    const struct stat64& status = st ? *st : opened;
    int64_t unit = extents::run_unit(fd, status);
    reader.set_offsets(offsets);
    const bool read = unit > 0 && reader.read_runs(fd, path, status, unit, runs);
    reader.set_offsets(nullptr);
    if (read)
        FileSystem::of_descriptor(fd).place(runs, uint64_t(unit), offsets);
    const int error = read ? 0 : (unit > 0 ? EOPNOTSUPP : EINVAL);
    close(fd);
    errno = error;
    return read ? unit : -1;
}

} // namespace placement
