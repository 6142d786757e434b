// SPDX-License-Identifier: GPL-2.0-or-later
// Makes a tree of many small files quickly, for measuring how the scan
// scales with the tree: `count` files in directories of 1000, each with
// 0 to 8 KiB of data, no fsync (the caller syncs once).
//
// usage: make_many <dir> <count>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char* argv[])
{
    if (argc != 3) {
        fprintf(stderr, "usage: make_many <dir> <count>\n");
        return 2;
    }
    const std::string root = argv[1];
    const unsigned long count = strtoul(argv[2], nullptr, 10);
    static char data[8192];
    memset(data, 'x', sizeof data);
    int dir = -1;
    for (unsigned long i = 0; i < count; ++i) {
        if (i % 1000 == 0) {
            if (dir >= 0)
                close(dir);
            const std::string name = root + "/d" + std::to_string(i / 1000);
            if (mkdir(name.c_str(), 0755) != 0 || (dir = open(name.c_str(), O_RDONLY | O_DIRECTORY)) < 0) {
                fprintf(stderr, "make_many: %s: %s\n", name.c_str(), strerror(errno));
                return 1;
            }
        }
        const std::string name = "f" + std::to_string(i);
        int fd = openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        const size_t bytes = (i * 2654435761u) % sizeof data;
        if (fd < 0 || write(fd, data, bytes) != ssize_t(bytes)) {
            fprintf(stderr, "make_many: %s: %s\n", name.c_str(), strerror(errno));
            return 1;
        }
        close(fd);
    }
    if (dir >= 0)
        close(dir);
    return 0;
}
