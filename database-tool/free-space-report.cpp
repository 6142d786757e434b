// SPDX-License-Identifier: GPL-2.0-or-later
#include "free-space-report.h"

#include "space-map/space-map.h"
#include "text/terminal-text.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

namespace {

// Exit statuses, as for the other commands.
const int kOk = 0;
const int kNoMap = 1;
const int kMissingArgument = 2;

// There is no default case, so a compiler that checks enum switches can point out an enumerator
// added later.
const char* filesystem_name(SpaceMap::Filesystem fs)
{
    switch (fs) {
    case SpaceMap::Filesystem::ext4: return "ext4";
    case SpaceMap::Filesystem::xfs: return "xfs";
    case SpaceMap::Filesystem::btrfs: return "btrfs";
    case SpaceMap::Filesystem::other: break;
    }
    return "unknown file system";
}

// A whole of 0 gives 0 percent instead of a division by zero.
double percent(uint64_t part, uint64_t whole)
{
    return whole ? 100.0 * double(part) / double(whole) : 0.0;
}

void print_totals(const SpaceMap& map, const SpaceMap::FreeSpace& free)
{
    // Lengths are summed in bytes and turned into blocks when printed, so the block size must not
    // be 0.
    uint64_t bs = map.block_size(), device = map.device_bytes();
    // Keyed by sort, so the lines come out in the order of the enum and a sort without any
    // interval gets no line.
    std::map<SpaceMap::Metadata, uint64_t> metadata;
    uint64_t unnamed = 0, by_inode = 0, unallocated = 0;
    for (const SpaceMap::Interval& i : map.intervals()) {
        if (i.kind == SpaceMap::Kind::unallocated) unallocated += i.length;
        if (i.kind == SpaceMap::Kind::metadata) metadata[i.sort] += i.length;
        if (i.kind == SpaceMap::Kind::used) unnamed += i.length;
        if (i.kind == SpaceMap::Kind::inode) by_inode += i.length;
    }
    uint64_t metadata_total = 0;
    for (const auto& entry : metadata) metadata_total += entry.second;

    std::printf("Device: %llu bytes, %llu blocks of %llu bytes\n", (unsigned long long)device,
                (unsigned long long)(device / bs), (unsigned long long)bs);
    std::printf("Free: %llu blocks (%.1f%%) in %llu extents\n", (unsigned long long)(free.free_bytes / bs),
                percent(free.free_bytes, device), (unsigned long long)free.free_extents);
    // Where chunks hold the free space, whether in them or still outside any.
    if (unallocated) {
        // The subtraction is unsigned and relies on free_bytes already including the unallocated
        // intervals.
        std::printf("  in data chunks: %llu blocks\n", (unsigned long long)((free.free_bytes - unallocated) / bs));
        std::printf("  unallocated: %llu blocks\n", (unsigned long long)(unallocated / bs));
    }
    std::printf("Metadata: %llu blocks (%.1f%%)\n", (unsigned long long)(metadata_total / bs),
                percent(metadata_total, device));
    for (const auto& entry : metadata)
        std::printf("  %s: %llu blocks\n", SpaceMap::metadata_name(entry.first),
                    (unsigned long long)(entry.second / bs));
    if (by_inode)
        std::printf("Used by files the file system names: %llu blocks (%.1f%%)\n",
                    (unsigned long long)(by_inode / bs), percent(by_inode, device));
    std::printf("Used, owner not named: %llu blocks (%.1f%%)\n", (unsigned long long)(unnamed / bs),
                percent(unnamed, device));
}

void print_fragmentation(const SpaceMap::FreeSpace& free)
{
    // Without free extents the average below would divide by zero, and there is no histogram to
    // show.
    if (free.free_extents == 0) return;
    std::printf("Smallest free extent: %llu KiB\n", (unsigned long long)(free.smallest_extent >> 10));
    std::printf("Largest free extent: %llu KiB\n", (unsigned long long)(free.largest_extent >> 10));
    // Averaged in whole blocks first, as e2freefrag does, so the figures agree.
    uint64_t average_blocks = free.free_bytes / free.block_size / free.free_extents;
    // The product is formed before the shift, so bytes become KiB last. Ten free blocks of 4096
    // bytes in 3 extents average 3 whole blocks and print as 12 KiB, where dividing the bytes
    // directly would give 13.
    std::printf("Average free extent: %llu KiB\n", (unsigned long long)(average_blocks * free.block_size >> 10));
    // The labels must stay in the order of bytes_in_extents_of_at_least. The classes overlap,
    // since an extent of at least 128 MiB is also one of at least 1 MiB, so the shares do not add
    // up to 100%.
    const char* names[] = {"1 MiB", "16 MiB", "128 MiB"};
    for (int t = 0; t < 3; ++t)
        std::printf("Free space in extents of at least %s: %.1f%%\n", names[t],
                    percent(free.bytes_in_extents_of_at_least[t], free.free_bytes));

    std::printf("\nExtent size range :  Free extents   Free blocks  Percent\n");
    uint64_t free_blocks = free.free_bytes / free.block_size;
    for (size_t k = 0; k < free.buckets.size(); ++k) {
        const SpaceMap::FreeSpace::Bucket& b = free.buckets[k];
        // An empty bucket gets no line, but k still counts it, because k decides the range printed
        // for the others.
        if (b.extents == 0) continue;
        std::printf("%s  :  %12llu  %12llu  %6.2f%%\n", free_extent_range(free.block_size, k).c_str(),
                    (unsigned long long)b.extents, (unsigned long long)b.blocks, percent(b.blocks, free_blocks));
    }
}

} // namespace

std::string free_extent_range(uint64_t block_size, size_t bucket)
{
    // The last unit is E: the loop below stops at index 5, which keeps the shift at 60, as a shift
    // of 70 would be undefined for 64 bits.
    const char units[] = "KMGTPE";
    // Blocks of 4096 bytes and bucket 7 give 524288 bytes, printed as 512K to 1024K; bucket 8
    // starts at 1M and ends at 2M. Twice the lower end must still fit in 64 bits, so with this
    // block size the bucket may be at most 50.
    const uint64_t low = block_size << bucket;
    // Both ends in the unit of the lower one, as e2freefrag writes them.
    int unit = 0;
    while (unit < 5 && low >> (10 * (unit + 2)) > 0) ++unit;
    const int shift = 10 * (unit + 1);
    char text[48];
    std::snprintf(text, sizeof text, "%5llu%c...%5llu%c-", (unsigned long long)(low >> shift), units[unit],
                  (unsigned long long)((low * 2) >> shift), units[unit]);
    return text;
}

int command_freespace(const char* path)
{
    if (!path) {
        std::fprintf(stderr, "error: no path specified\n");
        return kMissingArgument;
    }
    SpaceMap map;
    std::string why;
    // The map is read before anything goes to standard output, so a failure leaves only the error
    // line.
    SpaceMap::Status status = map.read(path, &why);
    if (status != SpaceMap::Status::ok) {
        // A status other than these two adds no hint, and the reason from the map stands alone.
        const char* hint = status == SpaceMap::Status::not_permitted ? " (the space map needs root)"
                           : status == SpaceMap::Status::unsupported ? " (this file system keeps none)"
                                                                     : "";
        const TerminalText shown = TerminalText::for_stream(stderr);
        std::fprintf(stderr, "error: no space map for \"%s\": %s%s\n", shown(path).c_str(), shown(why).c_str(), hint);
        return kNoMap;
    }
    // The directory is of anyone's naming: escaped on a terminal like every name.
    std::printf("Space map of \"%s\" (%s)\n", TerminalText::for_stream(stdout)(path).c_str(),
                filesystem_name(map.filesystem()));
    // Computed once and handed to both printers, so their figures come from the same reading.
    SpaceMap::FreeSpace free = map.free_space();
    print_totals(map, free);
    print_fragmentation(free);
    std::fflush(stdout);
    return kOk;
}
