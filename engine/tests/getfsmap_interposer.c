// The test program's ioctl(): FS_IOC_GETFSMAP goes to the scripted answer
// when one is set, everything else straight to the kernel.
#include "getfsmap_script.h"

#include <linux/fsmap.h>
#include <stdarg.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

int (*getfsmap_answer)(int fd, struct fsmap_head* head, long call);
long getfsmap_calls;

int ioctl(int fd, unsigned long request, ...)
{
    va_list args;
    va_start(args, request);
    void* arg = va_arg(args, void*);
    va_end(args);
    if (request == FS_IOC_GETFSMAP && getfsmap_answer)
        return getfsmap_answer(fd, (struct fsmap_head*)arg, getfsmap_calls++);
    return (int)syscall(SYS_ioctl, fd, request, arg);
}
