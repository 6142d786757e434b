// SPDX-License-Identifier: GPL-2.0-or-later
// Writing a file so that no reader sees half of it, nothing planted under
// its name is followed, and a failure leaves nothing behind: a new file of
// its own beside the target is filled and synced, then renamed over it.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

namespace newfile {

// All of `data` to `fd`, across short writes; false with errno on failure.
bool write_all(int fd, const char* data, size_t length);

// Puts a file filled by `fill` under `name` in the directory `dir_fd`,
// created with `mode` (less the umask). False, with errno, when anything
// fails: the new file is removed again and `name` keeps what it held.
bool replace(int dir_fd, const std::string& name, mode_t mode, const std::function<bool(int fd)>& fill);

} // namespace newfile
