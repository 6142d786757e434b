// Drives the btrfs tree search decoder with arbitrary replies: the first
// four bytes are the item count the kernel would report, the rest is the
// reply buffer. Whatever decodes is also turned into runs, as the scan does.
#include "btrfs-items.h"
#include "btrfs-scan.h"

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
    btrfs_items::decode_reply(data + 4, size - 4, nr_items, &slice, &error);
    for (const btrfs_items::Inode& inode : slice.inodes)
        btrfs_scan::fiemap_runs(inode.extents, 4096);
    return 0;
}
