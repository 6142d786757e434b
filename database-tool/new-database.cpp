// SPDX-License-Identifier: GPL-2.0-or-later
#include "new-database.h"
#include "signals-held.h"
#include "whole-file.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace {

const char kInfix[] = ".new-";  // between the database's name and the random part
const size_t kRandomChars = 12; // 71 bits: no one guesses the name before it exists

// The file a signal must remove before the process ends, for the handler,
// which may only make async-signal-safe calls: no std::string there.
volatile sig_atomic_t g_pending_dir_fd = -1;
char g_pending_name[256];

const int kCleanedSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXCPU, SIGXFSZ};

void remove_pending_and_die(int signal)
{
    if (g_pending_dir_fd >= 0)
        unlinkat(g_pending_dir_fd, g_pending_name, 0);
    raise(signal); // SA_RESETHAND restored the default action; it ends the process on return
}

// Once per process. A signal the caller ignores stays ignored, as it was.
void install_signal_cleanup()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    for (int signal : kCleanedSignals) {
        struct sigaction old_action;
        if (sigaction(signal, nullptr, &old_action) != 0 || old_action.sa_handler != SIG_DFL)
            continue;
        struct sigaction action = {};
        action.sa_handler = remove_pending_and_die;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
}

void set_pending(int dir_fd, const std::string& name)
{
    if (name.size() >= sizeof g_pending_name)
        return;
    std::memcpy(g_pending_name, name.c_str(), name.size() + 1);
    g_pending_dir_fd = dir_fd;
}

void clear_pending() { g_pending_dir_fd = -1; }

std::string random_part()
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    unsigned char bytes[kRandomChars];
    if (!fill_random(bytes, sizeof bytes))
        return "";
    std::string part;
    for (unsigned char byte : bytes)
        part += kAlphabet[byte % (sizeof kAlphabet - 1)];
    return part;
}

bool is_temporary_name(const std::string& entry, const std::string& prefix)
{
    return entry.size() == prefix.size() + kRandomChars && entry.compare(0, prefix.size(), prefix) == 0;
}

// A file an earlier scan left when it was killed: ours, with no other name
// (so never a file someone linked here), and locked by no scan still
// running. Opened read-only and without following a link, so whatever
// stands under the name now is only looked at.
bool is_stale(int dir_fd, const char* entry)
{
    struct stat by_name, opened;
    if (fstatat(dir_fd, entry, &by_name, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(by_name.st_mode) ||
        by_name.st_nlink != 1 || by_name.st_uid != geteuid())
        return false;
    int fd = openat(dir_fd, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool stale = fstat(fd, &opened) == 0 && opened.st_dev == by_name.st_dev && opened.st_ino == by_name.st_ino &&
                 flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    return stale;
}

// Removes what scans killed outright (SIGKILL, a power cut) left beside the
// database, so such files do not pile up.
void remove_stale_files(int dir_fd, const std::string& prefix)
{
    int list_fd = dup(dir_fd);
    DIR* dir = list_fd >= 0 ? fdopendir(list_fd) : nullptr;
    if (!dir) {
        if (list_fd >= 0)
            close(list_fd);
        return;
    }
    while (const dirent* entry = readdir(dir))
        if (is_temporary_name(entry->d_name, prefix) && is_stale(dir_fd, entry->d_name))
            unlinkat(dir_fd, entry->d_name, 0);
    closedir(dir);
}

// 0600 in a directory someone else owns: the database lists every path the
// scan saw. In one's own directory, what the database had, else the umask's.
mode_t new_file_mode(int dir_fd, const char* name)
{
    struct stat dir, old;
    if (fstat(dir_fd, &dir) != 0 || dir.st_uid != geteuid())
        return 0600;
    if (fstatat(dir_fd, name, &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode) && old.st_uid == geteuid())
        return old.st_mode & 0777;
    const mode_t mask = umask(0);
    umask(mask);
    return 0644 & ~mask;
}

std::string failure(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

} // namespace

NewDatabase::~NewDatabase()
{
    discard();
}

bool NewDatabase::create(const char* name, std::string* error)
{
    install_signal_cleanup();
    name_ = name;
    dir_fd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd_ < 0)
        return (*error = failure("opening the directory"), false);
    const std::string prefix = name_ + kInfix;
    remove_stale_files(dir_fd_, prefix);
    const mode_t mode = new_file_mode(dir_fd_, name);
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        const std::string candidate = prefix + random_part();
        if (candidate.size() == prefix.size())
            return (*error = failure("choosing a name"), false);
        SignalsHeld held;
        fd_ = openat(dir_fd_, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ >= 0) {
            temporary_name_ = candidate;
            set_pending(dir_fd_, temporary_name_);
        } else if (errno != EEXIST) {
            return (*error = failure("creating the new database"), false);
        }
    }
    if (fd_ < 0)
        return (*error = "creating the new database: no free name", false);
    // Held until the process ends: a later scan sees the file is in use.
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0 || fchmod(fd_, mode) != 0) {
        *error = failure("preparing the new database");
        discard();
        return false;
    }
    return true;
}

bool NewDatabase::publish(std::string* error)
{
    if (fsync(fd_) != 0)
        return (*error = failure("writing the new database"), false);
    {
        SignalsHeld held;
        if (renameat(dir_fd_, temporary_name_.c_str(), dir_fd_, name_.c_str()) != 0)
            return (*error = failure("renaming the new database"), false);
        clear_pending();
        temporary_name_.clear();
    }
    fsync(dir_fd_); // the rename itself; the data is safe either way
    return true;
}

void NewDatabase::discard()
{
    if (fd_ >= 0 && !temporary_name_.empty()) {
        SignalsHeld held;
        unlinkat(dir_fd_, temporary_name_.c_str(), 0);
        clear_pending();
        temporary_name_.clear();
    }
    if (fd_ >= 0)
        close(fd_);
    if (dir_fd_ >= 0)
        close(dir_fd_);
    fd_ = dir_fd_ = -1;
}
