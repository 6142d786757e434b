// SPDX-License-Identifier: GPL-2.0-or-later
// The test program's ioctl(): injects the failures ioctl_faults asks for
// and hands every other call straight to the kernel.
#include "ioctl_faults.h"

#include <errno.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

// Calls the program makes to ioctl land in the definition below, which consults this one global:
// zero at start, its settings and counts last until something changes them.
struct ioctl_faults ioctl_faults;

static int fail_with(int error)
{
    errno = error;
    return -1;
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);

    if (request == FS_IOC_FIEMAP) {
        ++ioctl_faults.fiemap_calls;
        if (ioctl_faults.fiemap_errno) return fail_with(ioctl_faults.fiemap_errno);
    } else if (request == FIGETBSZ) {
        if (ioctl_faults.figetbsz_errno) return fail_with(ioctl_faults.figetbsz_errno);
        if (ioctl_faults.figetbsz_value) {
            *(int*)arg = ioctl_faults.figetbsz_value;
            return 0;
        }
    } else if (request == FIBMAP) {
        // Compared before counting: with fibmap_fail_after at 2, the calls that see 0 and 1 pass,
        // and the third fails.
        if (ioctl_faults.fibmap_errno && ioctl_faults.fibmap_calls >= ioctl_faults.fibmap_fail_after) {
            ++ioctl_faults.fibmap_calls;
            return fail_with(ioctl_faults.fibmap_errno);
        }
        ++ioctl_faults.fibmap_calls;
        if (ioctl_faults.fibmap_map) {
            int* block = (int*)arg;
            // The block number is read from and answered through the same int, so it must be
            // checked before the lookup overwrites it.
            if (*block < 0 || *block >= ioctl_faults.fibmap_map_blocks) return fail_with(EINVAL);
            *block = ioctl_faults.fibmap_map[*block];
            return 0;
        }
    }
    // Calling ioctl here would recurse into this function; syscall also sets errno on failure.
    return (int)syscall(SYS_ioctl, fd, request, arg);
}
