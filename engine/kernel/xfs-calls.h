// SPDX-License-Identifier: GPL-2.0-or-later
// The XFS ioctls the readers make: the geometry, bulkstat of one allocation
// group, and GETBMAPX. Each returns 0 or the errno of the failed call;
// nothing here prints.
#pragma once

#include <xfs/xfs.h>

#include <cstdint>
#include <functional>

namespace xfs_calls {

// XFS_IOC_FSGEOMETRY of the file system of `fd` into `*geometry`.
int geometry(int fd, xfs_fsop_geom* geometry);

// Hands `take` the status of every inode of allocation group `group`, in
// ascending inode order, `per_call` at a time, until `take` returns false.
// EPROTO when the kernel answers inodes out of order.
using TakeInode = std::function<bool(const xfs_bulkstat& status)>;
int bulkstat_group(int fd, uint32_t group, uint32_t per_call, const TakeInode& take);

// XFS_IOC_GETBMAPX with `map[0]` as the request (its bmv_count the size of
// `map`) and the mappings after it.
int getbmapx(int fd, struct getbmapx* map);

} // namespace xfs_calls
