// SPDX-License-Identifier: GPL-2.0-or-later
// Preloaded into the helper: FIEMAP and FIBMAP answer "not supported" and
// every other ioctl goes to the kernel. A scan that still finds the
// files' extents read them from the file system's own metadata.
#include <errno.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <stdarg.h>
#include <sys/syscall.h>
#include <unistd.h>

int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (request == FS_IOC_FIEMAP || request == FIBMAP) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return (int)syscall(SYS_ioctl, fd, request, arg);
}
