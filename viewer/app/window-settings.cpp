// SPDX-License-Identifier: GPL-2.0-or-later
#include "app/window-settings.h"

#include "export/new-file.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace {

// Keeps the window's size and split in a key file below the configuration directory, and holds the
// file helpers that loading and saving rest on. Loading goes through read_small_file into a
// GKeyFile, and values outside their ranges give way to the struct's defaults. Saving builds the
// whole text in memory first, then opens the directory through open_own_dir and passes the
// descriptor on, so the file is named relative to that directory.
constexpr const char* kDirName = "shardlens";
constexpr const char* kFileName = "window.ini";
constexpr const char* kGroup = "window";

// Far more than the three keys the window writes take; a larger file is
// not the window's, and is not read into memory.
constexpr size_t kMostBytes = 64 * 1024;

} // namespace

namespace ownfile {

int open_own_dir(const std::string& config_dir)
{
    if (g_mkdir_with_parents(config_dir.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    const std::string dir = config_dir + "/" + kDirName;
    // EEXIST also comes back when something other than a directory has this name; the open below
    // turns that down with O_DIRECTORY and O_NOFOLLOW.
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool read_small_file(const std::string& path, std::string& text, size_t most_bytes)
{
    // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before fstat can tell
    // what it is.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // Asked of the open descriptor, not of the path, so the check and the reads below concern the
    // same file.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= most_bytes;
    // Read to one byte past the limit: the file may have grown since.
    text.assign(ok ? most_bytes + 1 : 0, '\0');
    size_t length = 0;
    while (ok && length < text.size()) {
        const ssize_t got = read(fd, &text[length], text.size() - length);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            ok = got == 0;
            break;
        }
        length += size_t(got);
    }
    close(fd);
    text.resize(length);
    return ok && length <= most_bytes;
}

} // namespace ownfile

namespace {

int integer_or(GKeyFile* file, const char* key, int fallback)
{
    GError* error = nullptr;
    // A failed lookup also returns 0, so only the error tells a missing or malformed key from a
    // stored 0.
    const int value = g_key_file_get_integer(file, kGroup, key, &error);
    if (error) {
        g_error_free(error);
        return fallback;
    }
    return value;
}

} // namespace

std::string WindowSettings::file_in(const std::string& config_dir)
{
    return config_dir + "/" + kDirName + "/" + kFileName;
}

WindowSettings WindowSettings::load(const std::string& config_dir)
{
    WindowSettings settings;
    GKeyFile* file = g_key_file_new();
    const std::string path = file_in(config_dir);
    // Only a small plain file of the user's is read; anything else keeps
    // the defaults.
    std::string text;
    if (ownfile::read_small_file(path, text, kMostBytes) &&
        g_key_file_load_from_data(file, text.data(), text.size(), G_KEY_FILE_NONE, nullptr)) {
        // Width and height are taken together or not at all: 1000 by 100 leaves both at 0. The
        // split is judged by itself, and since 0 is a valid split, its fallback is -1.
        const int width = integer_or(file, "width", 0);
        const int height = integer_or(file, "height", 0);
        const int split = integer_or(file, "split", -1);
        // Sizes from a hand-edited file are taken only within reason.
        if (width >= 200 && width <= 16384 && height >= 150 && height <= 16384) {
            settings.width = width;
            settings.height = height;
        }
        if (split >= 0 && split <= 16384)
            settings.split = split;
    }
    g_key_file_free(file);
    return settings;
}

bool WindowSettings::save(const std::string& config_dir) const
{
    GKeyFile* file = g_key_file_new();
    g_key_file_set_integer(file, kGroup, "width", width);
    g_key_file_set_integer(file, kGroup, "height", height);
    g_key_file_set_integer(file, kGroup, "split", split);
    gsize length = 0;
    gchar* text = g_key_file_to_data(file, &length, nullptr);
    g_key_file_free(file);

    bool ok = false;
    const int dir_fd = ownfile::open_own_dir(config_dir);
    if (dir_fd >= 0) {
        ok = newfile::replace(dir_fd, kFileName, 0600,
                              [&](int fd) { return newfile::write_all(fd, text, length); });
        // close may change errno, which the message below still has to report.
        const int error = errno;
        close(dir_fd);
        errno = error;
    }
    g_free(text);
    if (!ok)
        std::cerr << "shardlens: cannot save the window's size in " << file_in(config_dir) << ": "
                  << std::strerror(errno) << std::endl;
    return ok;
}
