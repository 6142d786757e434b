// SPDX-License-Identifier: GPL-2.0-or-later
// FS_IOC_GETFSMAP, call after call: the reverse mapping of a file system
// (who owns each extent of its devices) between two keys, one reply at a
// time, with the checks that keep a misbehaving kernel from running the
// caller in circles. Nothing here prints.
#pragma once

#include <linux/fsmap.h>

#include <cstdint>
#include <functional>
#include <string>

namespace getfsmap {

enum class End {
    done,        // the last record was handed over
    stopped,     // the caller's `take` asked to stop
    call_failed, // the ioctl failed: errno and `*error` say why
    malformed,   // a reply broke the interface's rules: `*error` says how
};

// The keys of the first and of the last record there can be.
struct fsmap lowest_key();
struct fsmap highest_key();

// Hands each reply of GETFSMAP on `fd` for the records from `low` to
// `high` (keys as the ioctl takes them), at most `per_call` records a
// call, to `take` with the number of records it holds, until the kernel
// marks the last record, a reply is empty, or `take` returns false.
using Take = std::function<bool(const fsmap_head& reply, uint32_t records)>;
End each_reply(int fd, const struct fsmap& low, const struct fsmap& high, uint32_t per_call, const Take& take,
               std::string* error);

} // namespace getfsmap
