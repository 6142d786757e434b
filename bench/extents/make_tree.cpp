// SPDX-License-Identifier: GPL-2.0-or-later
// Builds the benchmark's tree: `count` regular files in directories of
// 1000, sizes spread like a home directory's (many small files, a few large
// ones), one in a hundred fragmented by interleaved appends. Only the first
// 4 KiB of a file is written; the rest is preallocated, which the extent
// ioctl reports just the same and which keeps the image small and quick to
// build.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint32_t next_random(uint32_t* state)
{
    *state = *state * 1103515245u + 12345u;
    return *state >> 8;
}

uint64_t pick_size(uint32_t* state)
{
    uint32_t kind = next_random(state) % 100;
    uint32_t r = next_random(state);
    if (kind < 10) return 0;
    if (kind < 80) return 1 + r % (16 << 10);
    if (kind < 98) return (16 << 10) + r % (112 << 10);
    return (128 << 10) + r % (2 << 20);
}

bool fail(const std::string& what)
{
    fprintf(stderr, "make_tree: %s: %s\n", what.c_str(), strerror(errno));
    return false;
}

bool write_file(const std::string& path, uint64_t size, const std::vector<char>& data)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail("create " + path);
    size_t head = size < 4096 ? size_t(size) : 4096;
    bool good = write(fd, data.data(), head) == ssize_t(head);
    if (good && size > head) good = fallocate(fd, 0, off_t(head), off_t(size - head)) == 0;
    if (!good) fail("write " + path);
    close(fd);
    return good;
}

// Two files appended in turn with an fsync after every chunk, so neither
// lies in one piece.
bool write_interleaved(const std::string& a, const std::string& b, uint32_t* state,
                       const std::vector<char>& data)
{
    int fds[2] = {open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644),
                  open(b.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644)};
    bool good = fds[0] >= 0 && fds[1] >= 0;
    for (int chunk = 0; good && chunk < 8; ++chunk) {
        for (int fd : fds) {
            size_t bytes = size_t(8 << 10) * (1 + next_random(state) % 8);
            good = good && write(fd, data.data(), bytes) == ssize_t(bytes) && fsync(fd) == 0;
        }
    }
    if (!good) fail("interleave " + a);
    for (int fd : fds)
        if (fd >= 0) close(fd);
    return good;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 3) {
        fprintf(stderr, "usage: %s root count\n", argv[0]);
        return 2;
    }
    const std::string root = argv[1];
    const long count = atol(argv[2]);
    std::vector<char> data(64 << 10, 'x');
    uint32_t state = 20261222;
    for (long i = 0; i < count; ++i) {
        char dir[32], name[32];
        snprintf(dir, sizeof dir, "/d%04ld", i / 1000);
        if (i % 1000 == 0 && mkdir((root + dir).c_str(), 0755) != 0 && errno != EEXIST)
            return fail(root + dir), 1;
        snprintf(name, sizeof name, "/f%06ld", i);
        std::string path = root + dir + name;
        bool good;
        if (i % 100 == 0 && i + 1 < count) {
            snprintf(name, sizeof name, "/f%06ld", i + 1);
            good = write_interleaved(path, root + dir + name, &state, data);
            ++i;
        } else {
            good = write_file(path, pick_size(&state), data);
        }
        if (!good) return 1;
        if ((i + 1) % 20000 == 0) fprintf(stderr, "make_tree: %ld files\n", i + 1);
    }
    sync();
    return 0;
}
