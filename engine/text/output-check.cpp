// SPDX-License-Identifier: GPL-2.0-or-later
#include "text/output-check.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// A pipe with no reader left. An earlier failed write leaves no errno
// behind, so this is asked of the descriptor itself.
bool reader_gone()
{
    struct stat st;
    if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode))
        return false;
    pollfd out = {STDOUT_FILENO, POLLOUT, 0};
    return poll(&out, 1, 0) == 1 && (out.revents & POLLERR);
}

} // namespace

bool standard_output_written(const char* label)
{
    errno = 0;
    const bool flush_failed = std::fflush(stdout) != 0;
    int reason = flush_failed ? errno : 0;
    bool failed = flush_failed || std::ferror(stdout);
    const bool unread = failed && reason == 0 && reader_gone(); // asked while the descriptor is open
    if (std::fclose(stdout) != 0 && !failed) {
        failed = true;
        reason = errno;
    }
    if (!failed || reason == EPIPE || unread)
        return true;
    if (reason == 0)
        std::fprintf(stderr, "%s: can't write to standard output\n", label);
    else
        std::fprintf(stderr, "%s: can't write to standard output (%s)\n", label, std::strerror(reason));
    std::fflush(stderr);
    return false;
}
