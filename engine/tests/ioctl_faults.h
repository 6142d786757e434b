// SPDX-License-Identifier: GPL-2.0-or-later
// Control of the test program's own ioctl(), which stands in front of the
// kernel's so the engine linked into the program can be made to see
// FS_IOC_FIEMAP, FIGETBSZ or FIBMAP fail. All zero: everything passes.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

struct ioctl_faults {
    int fiemap_errno;        // FS_IOC_FIEMAP fails with this error
    int figetbsz_errno;      // FIGETBSZ fails with this error
    int fibmap_errno;        // FIBMAP fails with this error ...
    long fibmap_fail_after;  // ... once this many FIBMAP calls have been let through
    long fiemap_calls;       // counts of the calls seen, failed ones included
    long fibmap_calls;
    int figetbsz_value;      // when not 0, FIGETBSZ answers this block size
    const int* fibmap_map;   // when set, FIBMAP answers fibmap_map[block] (0: hole),
    long fibmap_map_blocks;  // and fails with EINVAL past fibmap_map_blocks
};

extern struct ioctl_faults ioctl_faults;

#ifdef __cplusplus
}
#endif
