// SPDX-License-Identifier: GPL-2.0-or-later
// Drives the btrfs tree search decoder with arbitrary replies: the first
// four bytes are the item count the kernel would report, the rest is the
// reply buffer.
#include "kernel/btrfs-items.h"

#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    uint32_t nr_items;
    std::memcpy(&nr_items, data, 4);
    btrfs_items::Slice slice;
    slice.min_objectid = 256;
    slice.max_objectid = UINT64_MAX - 255;
    std::string error;
    if (btrfs_items::decode_reply(data + 4, size - 4, nr_items, &slice, &error)) {
        // What decoded is whole: every piece within its file's offset space.
        for (const btrfs_items::Inode& inode : slice.inodes)
            for (const btrfs_items::FileExtent& e : inode.extents)
                if (e.num_bytes == 0 || e.file_offset + e.num_bytes < e.file_offset)
                    __builtin_trap();
    }
    return 0;
}
