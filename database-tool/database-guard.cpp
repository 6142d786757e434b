// SPDX-License-Identifier: GPL-2.0-or-later
#include "database-guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <sqlite3.h>

namespace {

using OpenCall = int (*)(const char*, int, int);
using StatCall = int (*)(const char*, struct stat*);
using FullPathnameCall = int (*)(sqlite3_vfs*, const char*, int, char*);

std::string g_name;            // the database's file name, relative
OpenCall g_real_open = nullptr; // the unix VFS's own open()
StatCall g_real_stat = nullptr;
FullPathnameCall g_real_full_pathname = nullptr;
std::string g_served_token;    // the new database's stand-in name
int g_served_fd = -1;
sqlite3_vfs g_vfs;             // the unix VFS but for the path it resolves
bool g_refusal_reported = false;

const char* const kCompanions[] = {"", "-journal", "-wal", "-shm"};

bool is_guarded(const char* path)
{
    if (std::strncmp(path, g_name.c_str(), g_name.size()) != 0)
        return false;
    for (const char* suffix : kCompanions)
        if (std::strcmp(path + g_name.size(), suffix) == 0)
            return true;
    return false;
}

void report_refusal(const char* path, const char* why)
{
    // SQLite retries a failed open read-only; one line is enough.
    if (g_refusal_reported)
        return;
    g_refusal_reported = true;
    std::fprintf(stderr, "error: refusing to use %s: %s\n", path, why);
    std::fflush(stderr);
}

// Why the file `st` describes must not be used as the database, or nullptr.
const char* unsafe_reason(const struct stat& st)
{
    if (S_ISLNK(st.st_mode))
        return "it is a symbolic link";
    if (!S_ISREG(st.st_mode))
        return "it is not a regular file";
    if (st.st_nlink != 1)
        return "it has more than one hard link";
    if (st.st_uid != geteuid())
        return "it belongs to another user";
    return nullptr;
}

// Creates `path` if nothing has the name, else opens what is there (and
// says so in `*existed`); never through a link. O_NONBLOCK keeps a FIFO
// planted under the name from stalling the open; it means nothing to the
// regular file we keep.
int open_without_following(const char* path, int flags, int mode, bool* existed)
{
    const int plain = (flags & ~(O_CREAT | O_EXCL)) | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    for (int attempt = 0; attempt < 3; ++attempt) { // the name may come and go meanwhile
        *existed = false;
        if (flags & O_CREAT) {
            int fd = open(path, plain | O_CREAT | O_EXCL, mode);
            if (fd >= 0 || errno != EEXIST)
                return fd;
        }
        *existed = true;
        int fd = open(path, plain);
        if (fd >= 0 || errno != ENOENT || !(flags & O_CREAT))
            return fd;
    }
    return -1;
}

// The WAL and its shared memory, which SQLite writes even to read.
bool keeps_wal_state(const char* path)
{
    const char* suffix = path + g_name.size();
    return std::strcmp(suffix, "-wal") == 0 || std::strcmp(suffix, "-shm") == 0;
}

// Whether anyone else may put names into the working directory. There,
// what an open found under a name may have been linked in by them and
// unlinked again before fstat looked, so its one link proves nothing.
bool others_may_write_here()
{
    struct stat st;
    return stat(".", &st) != 0 || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

int guarded_open(const char* path, int flags, int mode)
{
    if (!g_served_token.empty() && g_served_token == path)
        return fcntl(g_served_fd, F_DUPFD_CLOEXEC, 3); // SQLite keeps 0 to 2 free
    if (!is_guarded(path))
        return g_real_open(path, flags, mode);
    bool existed = false;
    int fd = open_without_following(path, flags, mode, &existed);
    if (fd < 0) {
        if (errno == ELOOP)
            report_refusal(path, "it is a symbolic link");
        return -1;
    }
    // Only reading the database is ever done through a name; but SQLite
    // writes a WAL database's shared memory even to read it, and would
    // trust what it reads there. Neither may be one that was already there
    // where others can write.
    if (existed && keeps_wal_state(path) && others_may_write_here()) {
        close(fd);
        report_refusal(path, "it was there before, in a directory others may write to");
        errno = EPERM;
        return -1;
    }
    struct stat st;
    const bool examined = fstat(fd, &st) == 0;
    if (examined && S_ISDIR(st.st_mode)) { // a read-only open would take it
        close(fd);
        errno = EISDIR;
        return -1;
    }
    if (const char* why = examined ? unsafe_reason(st) : "it cannot be examined") {
        close(fd);
        report_refusal(path, why);
        errno = EPERM;
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// The new database is asked about by its stand-in name, to learn whether
// it moved; it is the descriptor's file whatever has which name.
int guarded_stat(const char* path, struct stat* st)
{
    if (!g_served_token.empty() && g_served_token == path)
        return fstat(g_served_fd, st);
    return g_real_stat(path, st);
}

// Root's SQLite gives a journal it creates the owner of the database's
// name at that moment; whoever controls the directory controls that name.
// Nothing here ever needs a file of ours to change hands.
int no_fchown(int, uid_t, gid_t)
{
    return 0;
}

// The unix VFS would make the name absolute from getcwd(); a directory on
// that path renamed and replaced by a link during a long scan would then
// send the journal elsewhere. Kept relative, the name is resolved against
// the working directory itself.
int keep_relative(sqlite3_vfs* vfs, const char* name, int size, char* out)
{
    if (g_name != name && g_served_token != name)
        return g_real_full_pathname(vfs, name, size, out);
    const size_t length = std::strlen(name);
    if (length >= size_t(size))
        return SQLITE_CANTOPEN;
    std::memcpy(out, name, length + 1);
    return SQLITE_OK;
}

bool replace_call(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call)
{
    return vfs->xSetSystemCall(vfs, name, call) == SQLITE_OK;
}

} // namespace

bool guard_database_files(const char* name)
{
    sqlite3_vfs* unix_vfs = sqlite3_vfs_find("unix");
    if (!unix_vfs || unix_vfs->iVersion < 3 || !unix_vfs->xSetSystemCall)
        return false;
    g_name = name;
    if (!g_real_open) {
        g_real_open = reinterpret_cast<OpenCall>(unix_vfs->xGetSystemCall(unix_vfs, "open"));
        g_real_stat = reinterpret_cast<StatCall>(unix_vfs->xGetSystemCall(unix_vfs, "stat"));
        if (!g_real_open || !g_real_stat ||
            !replace_call(unix_vfs, "open", reinterpret_cast<sqlite3_syscall_ptr>(guarded_open)) ||
            !replace_call(unix_vfs, "stat", reinterpret_cast<sqlite3_syscall_ptr>(guarded_stat)) ||
            !replace_call(unix_vfs, "fchown", reinterpret_cast<sqlite3_syscall_ptr>(no_fchown)))
            return false;
        g_real_full_pathname = unix_vfs->xFullPathname;
        g_vfs = *unix_vfs;
        g_vfs.zName = "unix-guarded";
        g_vfs.xFullPathname = keep_relative;
    }
    return sqlite3_vfs_register(&g_vfs, 1) == SQLITE_OK;
}

bool serve_new_database(int fd, std::string* token)
{
    if (!g_real_open)
        return false;
    // Under /proc/self/fd the name is the descriptor's file even to a call
    // that bypassed the guard, and nothing can be created beside it.
    g_served_fd = fd;
    g_served_token = "/proc/self/fd/" + std::to_string(fd);
    *token = g_served_token;
    return true;
}

bool companions_unplanted(const char* name)
{
    for (const char* suffix : kCompanions) {
        if (!*suffix)
            continue;
        const std::string companion = std::string(name) + suffix;
        struct stat st;
        if (fstatat(AT_FDCWD, companion.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // absent, or nothing SQLite could reach either
        if (const char* why = unsafe_reason(st)) {
            report_refusal(companion.c_str(), why);
            return false;
        }
    }
    return true;
}
