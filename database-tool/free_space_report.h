// The free-space report of shardtally: the file system's own map of one
// device, its metadata by sort and how fragmented its free space is.
#pragma once

// Prints the report for the file system holding `path`; the exit status.
int command_freespace(const char* path);
