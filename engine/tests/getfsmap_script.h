// Control of the test program's own ioctl(), which answers FS_IOC_GETFSMAP
// with whatever the test scripts, so the map reader can be shown replies no
// real kernel gives. Unset: every call goes to the kernel.
#pragma once

struct fsmap_head;

#ifdef __cplusplus
extern "C" {
#endif

// Fills `head` for the call numbered `call` (from 0) and returns 0, or
// returns -1 with errno set.
extern int (*getfsmap_answer)(int fd, struct fsmap_head* head, long call);
extern long getfsmap_calls;

#ifdef __cplusplus
}
#endif
