// SPDX-License-Identifier: GPL-2.0-or-later
#include "btrfs-layout.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace testsupport {

namespace {

// Maps file extents from btrfs's own addresses to places on the device, and writes and checks
// files whose blocks can be told apart. The chunk dump is the key to the mapping: placed_extents
// cuts filefrag's runs at chunk ends and shifts each piece by its chunk's offset, and device_runs
// then joins pieces that touch. stamped_block alone defines the test content, so the writer and
// the image check agree without sharing a copy. build_split_chunks produces a layout and then
// proves it from the dump and the extents.
bool fail(std::string* error, const std::string& what)
{
    if (error)
        *error = what;
    return false;
}

// The subtraction happens only after `address >= chunk.logical` holds, so it cannot wrap. The end
// is exclusive: for logical 100 and length 50, address 149 is inside and 150 is not. The result
// points into `chunks` and is valid only while that vector stays unchanged.
const DumpedChunk* chunk_at(const std::vector<DumpedChunk>& chunks, uint64_t address)
{
    for (const DumpedChunk& chunk : chunks)
        if (address >= chunk.logical && address - chunk.logical < chunk.length)
            return &chunk;
    return nullptr;
}

// The device backing the mount that holds `path`.
std::string source_of(const std::string& path)
{
    std::string out;
    if (run_command("findmnt -n -o SOURCE --target " + shell_quote(path), &out) != 0)
        return "";
    out = out.substr(0, out.find_first_of("[\n")); // a subvolume's mount names it in brackets
    return out;
}

bool is_btrfs(const std::string& path)
{
    std::string out;
    // A prefix test, so the newline that stat prints after the name does not matter.
    return run_command("stat -f -c %T " + shell_quote(path), &out) == 0 && out.rfind("btrfs", 0) == 0;
}

// Whether one of `extents` (btrfs addresses) runs on from a chunk into the
// next in btrfs's addresses while that one lies elsewhere on the device.
bool crosses_into_chunk_elsewhere(const std::vector<Run>& extents, const std::vector<DumpedChunk>& chunks)
{
    for (const Run& extent : extents) {
        const uint64_t first = extent.physical * kStampBlock, end = first + extent.length * kStampBlock;
        const DumpedChunk* chunk = chunk_at(chunks, first);
        // The comparison is strict, so an extent that ends exactly at the chunk's end needs no
        // next chunk. An address that lies in no chunk makes `chunk` null and ends the walk.
        while (chunk && chunk->logical + chunk->length < end) {
            const DumpedChunk* next = chunk_at(chunks, chunk->logical + chunk->length);
            if (next && next->offset != chunk->offset + chunk->length)
                return true;
            chunk = next;
        }
    }
    return false;
}

} // namespace

std::vector<DumpedChunk> dump_chunks(const std::string& device, std::string* error)
{
    std::vector<DumpedChunk> chunks;
    std::string out, err;
    // Standard error is kept apart so that warnings cannot mix with the lines parsed below.
    if (run_process("btrfs inspect-internal dump-tree -t chunk " + shell_quote(device), &out, &err) != 0) {
        fail(error, "dump-tree of " + device + ": " + err);
        return chunks;
    }
    std::istringstream lines(out);
    // True from a chunk's key line until its stripe 0 has been read. Outside that span, length and
    // stripe lines are ignored, so they cannot overwrite the chunk stored last.
    bool want_stripe = false;
    for (std::string line; std::getline(lines, line);) {
        unsigned long long value;
        if (line.find("CHUNK_ITEM") != std::string::npos &&
            sscanf(line.c_str(), " item %*u key (FIRST_CHUNK_TREE CHUNK_ITEM %llu)", &value) == 1) {
            chunks.push_back({value, 0, 0});
            want_stripe = true;
        } else if (want_stripe && sscanf(line.c_str(), " length %llu", &value) == 1) {
            chunks.back().length = value;
        } else if (want_stripe && sscanf(line.c_str(), " stripe 0 devid %*u offset %llu", &value) == 1) {
            chunks.back().offset = value;
            want_stripe = false;
        }
    }
    if (chunks.empty())
        fail(error, "dump-tree of " + device + " lists no chunks");
    return chunks;
}

std::vector<Run> placed_extents(const std::string& path, const std::vector<Run>& extents, unsigned block_size,
                                std::string* error)
{
    if (!is_btrfs(path))
        return extents;
    // If the dump fails, `chunks` is empty and the extents come back at their untranslated
    // addresses; only `error` tells the two cases apart.
    const std::vector<DumpedChunk> chunks = dump_chunks(source_of(path), error);
    std::vector<Run> pieces;
    for (const Run& extent : extents) {
        uint64_t logical = extent.logical, first = extent.physical * block_size;
        const uint64_t end = first + extent.length * block_size;
        // With 4096-byte blocks, take an extent at block 250, 10 long, and a chunk at logical 0, 1
        // MiB long, whose offset is 4 MiB. The first piece is 6 blocks at device block 1274; the
        // other 4 start at address block 256 and are looked up again in the next chunk.
        while (first < end) {
            const DumpedChunk* chunk = chunk_at(chunks, first);
            // Outside the known chunks, the rest of the extent becomes one piece and keeps its
            // address.
            const uint64_t piece_end = chunk ? std::min(end, chunk->logical + chunk->length) : end;
            const uint64_t device = chunk ? chunk->offset + (first - chunk->logical) : first;
            const uint64_t blocks = (piece_end - first + block_size - 1) / block_size;
            pieces.push_back({logical, device / block_size, blocks});
            logical += blocks;
            first = piece_end;
        }
    }
    return pieces;
}

std::vector<Run> device_runs(const std::string& path, unsigned block_size, std::string* error)
{
    // Placing has to come before merging: extents that adjoin in btrfs's addresses may lie apart
    // on the device, and the reverse.
    return merge_touching(placed_extents(path, filefrag_runs(path, block_size, error), block_size, error));
}

std::vector<char> stamped_block(uint32_t seed, uint64_t index)
{
    std::vector<char> block(kStampBlock);
    // A different word at every place of every block of every file: no block
    // read from the wrong place passes for the right one.
    uint64_t state = (uint64_t(seed) << 40) ^ (index * 0x9E3779B97F4A7C15ull) ^ 0x5DEECE66Dull;
    // Each xorshift step yields one 8-byte word from the one before, 512 to a block, so the whole
    // block follows from the seed and index.
    for (size_t at = 0; at < block.size(); at += sizeof state) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        memcpy(&block[at], &state, sizeof state);
    }
    return block;
}

bool write_stamped(const std::string& path, uint64_t mib, uint32_t seed, std::string* error)
{
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail(error, "create " + path + ": " + strerror(errno));
    const uint64_t per_mib = (uint64_t(1) << 20) / kStampBlock;
    std::vector<char> chunk;
    for (uint64_t m = 0; m < mib; ++m) {
        chunk.clear();
        for (uint64_t b = 0; b < per_mib; ++b) {
            // The index counts through the whole file: with 256 blocks to a MiB, the second MiB
            // starts at block 256.
            const std::vector<char> block = stamped_block(seed, m * per_mib + b);
            chunk.insert(chunk.end(), block.begin(), block.end());
        }
        // A short write counts as a failure too.
        if (write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size()) || fsync(fd) != 0) {
            // Taken before close, which may change errno.
            const std::string why = strerror(errno);
            close(fd);
            return fail(error, "write " + path + ": " + why);
        }
    }
    return close(fd) == 0 || fail(error, "close " + path);
}

bool build_split_chunks(const LoopFs& fs, std::string* error)
{
    // "low" fills the first data chunks and is deleted, and its chunks with
    // it: the largest free stretch of the device is then low down, where the
    // next new chunk goes, while its address follows the last one's.
    std::string out;
    if (!write_stamped(fs.path("low"), 72, 3, error) || !write_stamped(fs.path("keep"), 300, 1, error))
        return false;
    // The sync commits the deletion first, since the balance with usage=0 drops only data chunks
    // that hold nothing.
    if (unlink(fs.path("low").c_str()) != 0 || run_command("sync", &out) != 0 ||
        run_command("btrfs balance start -dusage=0 " + shell_quote(fs.mountpoint()), &out) != 0)
        return fail(error, "freeing the first chunks: " + out);
    // dump-tree reads the device itself, so the new chunks must have been committed before the
    // dump.
    if (!write_stamped(fs.path("across"), 100, 2, error) || run_command("sync", &out) != 0)
        return false;

    const std::vector<DumpedChunk> chunks = dump_chunks(fs.device(), error);
    std::vector<Run> extents = filefrag_runs(fs.path("across"), kStampBlock, error);
    if (chunks.empty() || extents.empty())
        return false;
    if (!crosses_into_chunk_elsewhere(extents, chunks))
        return fail(error, "\"across\" does not run into a chunk that lies elsewhere on the device");
    const uint64_t device_end = uint64_t(kSplitChunksMiB) << 20;
    const Run& last = extents.back();
    // These are still btrfs addresses, not device places. For 512 MiB the end must pass block
    // 131072, so that an untranslated address cannot pass for a valid device offset.
    if ((last.physical + last.length) * kStampBlock <= device_end)
        return fail(error, "\"across\" ends at an address within the device");
    return true;
}

bool image_holds_stamped(const std::string& image, const std::vector<Run>& runs, uint32_t seed,
                         std::string* error)
{
    const int fd = open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return fail(error, "open " + image);
    std::vector<char> got(kStampBlock);
    for (const Run& run : runs) {
        for (uint64_t b = 0; b < run.length; ++b) {
            // `run.physical` must already be a place on the device, as device_runs gives it.
            const off_t at = off_t((run.physical + b) * kStampBlock);
            if (pread(fd, got.data(), got.size(), at) != ssize_t(got.size()) ||
                got != stamped_block(seed, run.logical + b)) {
                close(fd);
                return fail(error, "device block " + std::to_string(run.physical + b) + " does not hold block " +
                                       std::to_string(run.logical + b) + " of the file");
            }
        }
    }
    close(fd);
    return true;
}

} // namespace testsupport
