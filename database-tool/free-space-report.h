// The free-space report of shardtally: the file system's own map of one
// device, its metadata by sort and how fragmented its free space is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Prints the report for the file system holding `path`; the exit status.
int command_freespace(const char* path);

// The histogram's label for free extents of 2^bucket to 2^(bucket + 1)
// blocks, as e2freefrag labels the same range ("  512K... 1024K-").
std::string free_extent_range(uint64_t block_size, size_t bucket);
