// SPDX-License-Identifier: GPL-2.0-or-later
#include "export/new-file.h"

#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include <cerrno>

namespace newfile {

namespace {

// A name for the new file that no one can have planted in advance: random,
// and created with O_EXCL, which fails on anything already there, links too.
int create_temp(int dir_fd, const std::string& target, mode_t mode, std::string& name)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        name = "." + target + "." + std::to_string(g_random_int()) + ".tmp";
        const int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

} // namespace

bool write_all(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t done = write(fd, data, length);
        if (done < 0 && errno == EINTR)
            continue;
        if (done < 0)
            return false;
        if (done == 0) {
            errno = EIO;
            return false;
        }
        data += done;
        length -= size_t(done);
    }
    return true;
}

bool replace(int dir_fd, const std::string& name, mode_t mode, const std::function<bool(int fd)>& fill)
{
    std::string temp;
    const int fd = create_temp(dir_fd, name, mode, temp);
    if (fd < 0)
        return false;
    // Full disks often show only at the sync or the close.
    bool ok = fill(fd) && fsync(fd) == 0;
    int error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    // rename replaces whatever entry bears the name, a link included,
    // without looking at what it points to.
    if (ok && renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        unlinkat(dir_fd, temp.c_str(), 0);
        errno = error;
    }
    return ok;
}

} // namespace newfile
