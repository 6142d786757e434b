#include "window-settings.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace {

constexpr const char* kDirName = "shardlens";
constexpr const char* kFileName = "window.ini";
constexpr const char* kGroup = "window";

// Opens the program's own directory under `config_dir`, making it (private
// to the user) when it is missing; a link in its place is refused.
int open_own_dir(const std::string& config_dir)
{
    if (g_mkdir_with_parents(config_dir.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    const std::string dir = config_dir + "/" + kDirName;
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        return -1;
    return open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool write_all(int fd, const char* data, size_t length)
{
    while (length > 0) {
        const ssize_t done = write(fd, data, length);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return false;
        data += done;
        length -= size_t(done);
    }
    return true;
}

// A name for the new file that no one can have planted in advance: random,
// and created with O_EXCL, which fails on anything already there, links too.
int create_temp(int dir_fd, std::string& name)
{
    for (int attempt = 0; attempt < 16; ++attempt) {
        name = std::string(".") + kFileName + "." + std::to_string(g_random_int()) + ".tmp";
        const int fd = openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    return -1;
}

bool write_file(int dir_fd, const std::string& text)
{
    std::string temp;
    const int fd = create_temp(dir_fd, temp);
    if (fd < 0)
        return false;
    bool ok = write_all(fd, text.data(), text.size()) && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    // rename replaces whatever entry bears the name, a link included,
    // without looking at what it points to.
    if (ok)
        ok = renameat(dir_fd, temp.c_str(), dir_fd, kFileName) == 0;
    if (!ok) {
        const int error = errno;
        unlinkat(dir_fd, temp.c_str(), 0);
        errno = error;
    }
    return ok;
}

int integer_or(GKeyFile* file, const char* key, int fallback)
{
    GError* error = nullptr;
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
    // Only a plain file of the user's is read; anything else keeps defaults.
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr)) {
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
    const int dir_fd = open_own_dir(config_dir);
    if (dir_fd >= 0) {
        ok = write_file(dir_fd, std::string(text, length));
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
