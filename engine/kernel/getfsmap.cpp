// SPDX-License-Identifier: GPL-2.0-or-later
#include "kernel/getfsmap.h"

#include <sys/ioctl.h>

#include <cerrno>
#include <cstring>
#include <tuple>
#include <vector>

namespace getfsmap {

namespace {

// The next call starts after `last`: it must lie beyond the key the call
// started from, or a kernel repeating itself would keep the reader here.
bool advances(const struct fsmap& last, const struct fsmap& low)
{
    // Compared field by field, device first: device 2 at physical 0 lies beyond device 1 at
    // physical 4096. An equal key does not count as an advance.
    return std::tie(last.fmr_device, last.fmr_physical, last.fmr_owner, last.fmr_offset) >
           std::tie(low.fmr_device, low.fmr_physical, low.fmr_owner, low.fmr_offset);
}

} // namespace

struct fsmap lowest_key()
{
    struct fsmap key;
    std::memset(&key, 0, sizeof key);
    return key;
}

struct fsmap highest_key()
{
    struct fsmap key;
    std::memset(&key, 0, sizeof key);
    key.fmr_device = ~0u;
    key.fmr_flags = ~0u;
    key.fmr_physical = key.fmr_owner = key.fmr_offset = ~uint64_t(0);
    return key;
}

End each_reply(int fd, const struct fsmap& low, const struct fsmap& high, uint32_t per_call, const Take& take,
               std::string* error)
{
    // One buffer serves every call, holding the header and `per_call` records, so the keys stay in
    // place between calls.
    std::vector<char> storage(fsmap_sizeof(per_call));
    auto* head = reinterpret_cast<fsmap_head*>(storage.data());
    head->fmh_keys[0] = low;
    head->fmh_keys[1] = high;
    for (;;) {
        head->fmh_count = per_call;
        head->fmh_entries = 0;
        if (ioctl(fd, FS_IOC_GETFSMAP, head) < 0) {
            // Saved first, since building the message may change errno, which the caller reads
            // too.
            const int err = errno;
            *error = std::string("FS_IOC_GETFSMAP: ") + std::strerror(err);
            errno = err;
            return End::call_failed;
        }
        const uint32_t entries = head->fmh_entries;
        // Checked before `take` or the index below touches the records, because the buffer ends
        // after `per_call` of them.
        if (entries > per_call) {
            *error = "FS_IOC_GETFSMAP returned more records than asked for";
            return End::malformed;
        }
        if (entries == 0)
            return End::done;
        if (!take(*head, entries))
            return End::stopped;
        const struct fsmap& last = head->fmh_recs[entries - 1];
        if (last.fmr_flags & FMR_OF_LAST)
            return End::done;
        // `fmh_keys[0]` is still the key this call started from; on the first round that is `low`.
        if (!advances(last, head->fmh_keys[0])) {
            *error = "FS_IOC_GETFSMAP did not advance";
            return End::malformed;
        }
        // Copies the last record into the low key, found through `fmh_entries`, so it must run
        // before the loop resets that count.
        fsmap_advance(head);
    }
}

} // namespace getfsmap
