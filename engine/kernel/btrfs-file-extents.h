// SPDX-License-Identifier: GPL-2.0-or-later
// The EXTENT_DATA items of one open btrfs file, read from its subvolume's
// tree through the tree search (CAP_SYS_ADMIN): where FIEMAP gives a
// compressed extent's decoded length, these give what it takes on disk.
// The items are decoded as the metadata scan decodes them (btrfs-items).
#pragma once

#include "kernel/btrfs-items.h"
#include "kernel/btrfs-tree-search.h"

#include <string>
#include <vector>

namespace btrfs_file {

// The file's items in file order, searched with reply space the caller
// keeps across files. 0 on success; otherwise -errno of the ioctl (-EPERM
// without the right), or -EBADMSG for a reply that does not hold together,
// with `*error` saying what went wrong.
int read_file_extents(int fd, btrfs_search::SearchBuffer& buffer, std::vector<btrfs_items::FileExtent>* extents,
                      std::string* error);

} // namespace btrfs_file
