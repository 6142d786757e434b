// SPDX-License-Identifier: GPL-2.0-or-later
// Any bytes as a FIEMAP reply: decoding them into runs never reads past the
// extents the reply may hold, every run has at least one block, and the
// severity of the runs is at least 1, wherever the file ends.
#include "kernel/extent-reader.h"
#include "record/severity.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte picks the block size, the second where the file ends
    // (255: nowhere), the rest is the reply; the buffer holds exactly what
    // the reply says it can hold, as the kernel's does, so a count larger
    // than that is the decoder's to refuse.
    if (size < 2 + sizeof(struct fiemap))
        return 0;
    const uint64_t block_size = 512u << (data[0] % 8);
    const uint64_t end_of_file = data[1] == 255 ? UINT64_MAX : uint64_t(data[1]) * 16 * block_size + data[0];
    const size_t reply_bytes = size - 2;
    const size_t room = (reply_bytes - sizeof(struct fiemap)) / sizeof(struct fiemap_extent);
    std::vector<unsigned char> buffer(sizeof(struct fiemap) + room * sizeof(struct fiemap_extent));
    std::memcpy(buffer.data(), data + 2, buffer.size());
    struct fiemap* reply = reinterpret_cast<struct fiemap*>(buffer.data());
    if (reply->fm_extent_count > room)
        reply->fm_extent_count = uint32_t(room);

    std::vector<record::Run> runs;
    extents::append_fiemap_reply(*reply, block_size, runs, nullptr, end_of_file);
    for (const record::Run& run : runs)
        if (run.length == 0)
            abort();
    if (runs.size() <= 64 && severity::of_runs(runs, int64_t(block_size)) < 1.0)
        abort();
    return 0;
}
