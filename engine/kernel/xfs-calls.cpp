// SPDX-License-Identifier: GPL-2.0-or-later
#include "kernel/xfs-calls.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace xfs_calls {

int geometry(int fd, xfs_fsop_geom* geometry)
{
    std::memset(geometry, 0, sizeof *geometry);
    return ioctl(fd, XFS_IOC_FSGEOMETRY, geometry) == 0 ? 0 : errno;
}

int bulkstat_group(int fd, uint32_t group, uint32_t per_call, const TakeInode& take)
{
    std::vector<char> buffer(XFS_BULKSTAT_REQ_SIZE(per_call));
    xfs_bulkstat_req* request = reinterpret_cast<xfs_bulkstat_req*>(buffer.data());
    // The start inode is zeroed only here, before the loop: the kernel moves it forward in the
    // header after each call, and clearing it again would restart the group.
    std::memset(&request->hdr, 0, sizeof request->hdr);
    request->hdr.flags = XFS_BULK_IREQ_AGNO;
    request->hdr.agno = group;
    bool any = false;
    uint64_t last = 0;
    for (;;) {
        request->hdr.icount = per_call;
        if (ioctl(fd, XFS_IOC_BULKSTAT, request) != 0)
            return errno;
        // The buffer has room for `per_call` records, so a larger count from the kernel is cut to
        // that.
        const uint32_t n = std::min(request->hdr.ocount, per_call);
        if (n == 0)
            return 0;
        for (uint32_t i = 0; i < n; ++i) {
            // `last` is kept across calls, so the order is checked between replies as well as
            // within one. After inode 131, another 131 gives EPROTO.
            const xfs_bulkstat& status = request->bulkstat[i];
            // An answer going backwards would run the caller in circles.
            if (any && status.bs_ino <= last)
                return EPROTO;
            any = true;
            last = status.bs_ino;
            // A stop by the caller returns 0, just as the end of the group does.
            if (!take(status))
                return 0;
        }
    }
}

int getbmapx(int fd, struct getbmapx* map) { return ioctl(fd, XFS_IOC_GETBMAPX, map) == 0 ? 0 : errno; }

} // namespace xfs_calls
