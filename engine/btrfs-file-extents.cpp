#include "btrfs-file-extents.h"

#include <linux/btrfs.h>
#include <linux/btrfs_tree.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace btrfs_file {

namespace {

// struct btrfs_file_extent_item up to its inline data.
constexpr size_t kInlineHeaderBytes = 21;

// The kernel touches every page of the reply space on each search, so a
// file's search asks for little more than its items need: small files
// have one or two.
constexpr size_t kFileReplyBytes = size_t(16) << 10;

bool fail(std::string* error, const std::string& what)
{
    *error = "tree search reply: " + what;
    return false;
}

} // namespace

bool decode_reply(const unsigned char* reply, size_t size, uint32_t count, uint64_t objectid, uint8_t type,
                  const ItemVisitor& visit, uint64_t* next_offset, size_t* used, std::string* error)
{
    size_t at = 0;
    for (uint32_t i = 0; i < count; ++i) {
        struct btrfs_ioctl_search_header header;
        if (size - at < sizeof header)
            return fail(error, "item header past the reply");
        std::memcpy(&header, reply + at, sizeof header);
        at += sizeof header;
        if (header.len > size - at)
            return fail(error, "item of " + std::to_string(header.len) + " bytes past the reply");
        if (header.objectid == objectid && header.type == type && !visit(header.offset, reply + at, header.len, error))
            return false;
        at += header.len;
        if (header.offset == UINT64_MAX)
            return fail(error, "item at the last offset");
        *next_offset = header.offset + 1;
    }
    *used = at;
    return true;
}

int search_items(int fd, SearchBuffer& buffer, uint64_t tree_id, uint64_t objectid, uint8_t type,
                 size_t largest_item, const ItemVisitor& visit, std::string* error)
{
    // A reply that left room for the largest item unused holds every item of
    // the range: asking again would only cost a search that finds nothing.
    const size_t room = sizeof(struct btrfs_ioctl_search_header) + largest_item;
    const size_t words = (sizeof(btrfs_ioctl_search_args_v2) + std::max(kFileReplyBytes, 2 * room)) / sizeof(uint64_t);
    if (buffer.size() < words)
        buffer.resize(words);
    auto* args = reinterpret_cast<btrfs_ioctl_search_args_v2*>(buffer.data());
    const size_t capacity = buffer.size() * sizeof(uint64_t) - sizeof *args;
    uint64_t from = 0;
    for (;;) {
        std::memset(&args->key, 0, sizeof args->key);
        args->key.tree_id = tree_id;
        args->key.min_objectid = args->key.max_objectid = objectid;
        args->key.min_type = args->key.max_type = type;
        args->key.min_offset = from;
        args->key.max_offset = UINT64_MAX;
        args->key.max_transid = UINT64_MAX;
        args->key.nr_items = UINT32_MAX;
        args->buf_size = capacity;
        if (ioctl(fd, BTRFS_IOC_TREE_SEARCH_V2, args) != 0) {
            int err = errno;
            *error = std::string("tree search: ") + strerror(err);
            return -err;
        }
        const uint32_t count = args->key.nr_items;
        if (count == 0)
            return 0;
        uint64_t next = from;
        size_t used = 0;
        if (!decode_reply(reinterpret_cast<const unsigned char*>(args->buf), capacity, count, objectid, type, visit,
                          &next, &used, error))
            return -EBADMSG;
        if (next <= from || capacity - used >= room)
            return 0; // all there, or a reply that does not move on and would be asked for forever
        from = next;
    }
}

int read_file_extents(int fd, SearchBuffer& buffer, std::vector<btrfs_items::FileExtent>* extents,
                      std::string* error)
{
    struct stat status;
    if (fstat(fd, &status) != 0) {
        int err = errno;
        *error = std::string("status: ") + strerror(err);
        return -err;
    }
    extents->clear();
    // An inline extent holds at most a sector, the file's status block size.
    const size_t largest = kInlineHeaderBytes + size_t(std::max<blksize_t>(status.st_blksize, 4096));
    return search_items(fd, buffer, 0, status.st_ino, BTRFS_EXTENT_DATA_KEY, largest,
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
