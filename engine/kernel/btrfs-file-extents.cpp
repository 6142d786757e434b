// SPDX-License-Identifier: GPL-2.0-or-later
#include "kernel/btrfs-file-extents.h"

#include <linux/btrfs_tree.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace btrfs_file {

// The inode number from fstat picks the items, and they arrive in key order, so appending keeps
// them in file order. An item that decode_file_extent refuses ends the search with -EBADMSG, and
// the pieces decoded before it stay in `*extents`.
int read_file_extents(int fd, btrfs_search::SearchBuffer& buffer, std::vector<btrfs_items::FileExtent>* extents,
                      std::string* error)
{
    struct stat status;
    if (fstat(fd, &status) != 0) {
        // Saved first, since building the message may change errno.
        int err = errno;
        *error = std::string("status: ") + strerror(err);
        return -err;
    }
    extents->clear();
    // An inline extent holds at most a sector, the file's status block size,
    // after the item's fields up to disk_bytenr.
    const size_t largest = offsetof(btrfs_file_extent_item, disk_bytenr) + size_t(std::max<blksize_t>(status.st_blksize, 4096));
    // Tree 0 means the subvolume tree that `fd` lies in. `largest` must not be below the size of a
    // real item: the search takes the range as finished once a reply leaves a header plus that
    // many bytes unused.
    return btrfs_search::search_items(fd, buffer, 0, status.st_ino, BTRFS_EXTENT_DATA_KEY, largest,
                                      [extents](uint64_t offset, const unsigned char* item, size_t size, std::string* error) {
                                          btrfs_items::FileExtent extent;
                                          if (!btrfs_items::decode_file_extent(item, size, offset, &extent, error))
                                              return false;
                                          extents->push_back(extent);
                                          return true;
                                      },
                                      error);
}

} // namespace btrfs_file
