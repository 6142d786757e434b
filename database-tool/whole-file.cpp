// SPDX-License-Identifier: GPL-2.0-or-later
#include "whole-file.h"
#include "signals-held.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The most of the target's name the temporary name repeats, so that it
// stays within NAME_MAX.
const size_t kKeptNameBytes = 200;

const int kCleanedSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXCPU, SIGXFSZ};
const size_t kSignalCount = sizeof kCleanedSignals / sizeof kCleanedSignals[0];

// The file a signal must remove before the process ends, for the handler,
// which may only make async-signal-safe calls: no std::string there.
volatile sig_atomic_t g_pending_dir_fd = -1;
char g_pending_name[256];
struct sigaction g_previous[kSignalCount]; // what each signal did before

void remove_pending_and_pass_on(int signal)
{
    if (g_pending_dir_fd >= 0)
        unlinkat(g_pending_dir_fd, g_pending_name, 0);
    // The signal does what it did before once this returns: ends the
    // process, or runs a handler installed earlier (which may have a file
    // of its own to remove).
    for (size_t i = 0; i < kSignalCount; ++i)
        if (kCleanedSignals[i] == signal)
            sigaction(signal, &g_previous[i], nullptr);
    raise(signal);
}

// Once per process. A signal the caller ignores stays ignored.
void install_signal_cleanup()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    for (size_t i = 0; i < kSignalCount; ++i) {
        if (sigaction(kCleanedSignals[i], nullptr, &g_previous[i]) != 0 || g_previous[i].sa_handler == SIG_IGN)
            continue;
        struct sigaction action = {};
        action.sa_handler = remove_pending_and_pass_on;
        sigemptyset(&action.sa_mask);
        sigaction(kCleanedSignals[i], &action, nullptr);
    }
}

void set_pending(int dir_fd, const std::string& name)
{
    std::memcpy(g_pending_name, name.c_str(), name.size() + 1); // shorter than the buffer by kKeptNameBytes
    g_pending_dir_fd = dir_fd;
}

void clear_pending()
{
    g_pending_dir_fd = -1;
}

std::string random_hex()
{
    unsigned char bytes[9]; // 72 bits: no one guesses the name before it exists
    if (!fill_random(bytes, sizeof bytes))
        return std::string();
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

mode_t mode_for(int dir_fd, WholeFile::Readers readers)
{
    if (readers == WholeFile::Readers::anyone)
        return 0644;
    struct stat dir;
    return fstat(dir_fd, &dir) == 0 && dir.st_uid == geteuid() ? 0644 : 0600;
}

bool fail(std::string* error, const std::string& what)
{
    *error = what + ": " + std::strerror(errno);
    return false;
}

} // namespace

bool fill_random(unsigned char* bytes, size_t count)
{
    size_t got = 0;
    while (got < count) {
        const ssize_t n = getrandom(bytes + got, count - got, 0);
        if (n < 0 && errno != EINTR)
            return false;
        got += n > 0 ? size_t(n) : 0;
    }
    return true;
}

bool write_all(int fd, const std::string& text)
{
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR)
            return false;
        done += n > 0 ? size_t(n) : 0;
    }
    return true;
}

WholeFile::~WholeFile()
{
    discard();
}

bool WholeFile::create(const std::string& path, Readers readers, std::string* error)
{
    discard();
    install_signal_cleanup();
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    name_ = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name_.empty() || name_ == "." || name_ == "..") {
        errno = EISDIR;
        *error = "not a file name: " + path;
        return false;
    }
    dir_fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0)
        return fail(error, "opening the directory");
    const mode_t mode = mode_for(dir_fd_, readers);
    for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
        const std::string random = random_hex();
        if (random.empty())
            return fail(error, "choosing a name");
        const std::string candidate = "." + name_.substr(0, kKeptNameBytes) + "." + random + ".tmp";
        SignalsHeld held;
        fd_ = openat(dir_fd_, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd_ >= 0) {
            temporary_ = candidate;
            set_pending(dir_fd_, temporary_);
        } else if (errno != EEXIST) {
            return fail(error, "creating the new file");
        }
    }
    if (fd_ < 0)
        return fail(error, "creating the new file");
    return true;
}

bool WholeFile::publish(std::string* error)
{
    // A full disk often shows only at the sync or the close.
    const bool synced = fsync(fd_) == 0;
    const int closed = close(fd_);
    fd_ = -1;
    if (!synced || closed != 0) {
        fail(error, "writing the new file");
        discard();
        return false;
    }
    {
        // rename replaces whatever entry bears the name, a link included,
        // without following it.
        SignalsHeld held;
        if (renameat(dir_fd_, temporary_.c_str(), dir_fd_, name_.c_str()) != 0) {
            fail(error, "renaming the new file");
            discard();
            return false;
        }
        clear_pending();
        temporary_.clear();
    }
    fsync(dir_fd_); // the rename itself; the content is whole either way
    discard();      // closes the directory
    return true;
}

void WholeFile::discard()
{
    const int kept_errno = errno;
    if (fd_ >= 0)
        close(fd_);
    if (!temporary_.empty()) {
        SignalsHeld held;
        unlinkat(dir_fd_, temporary_.c_str(), 0);
        clear_pending();
    }
    if (dir_fd_ >= 0)
        close(dir_fd_);
    fd_ = dir_fd_ = -1;
    temporary_.clear();
    errno = kept_errno;
}
