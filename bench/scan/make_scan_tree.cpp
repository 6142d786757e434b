// Builds the benchmark tree <base>/tree: 100 directories of 1000 files of
// mixed sizes (a tenth empty, most a few KiB, a few up to 256 KiB), some of
// them written in turn with a flush after each chunk so they lie in many
// pieces; and <base>/tiny/one, a one-file tree for memory baselines.
//
// usage: make_scan_tree <base>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

const int kDirectories = 100;
const int kFilesPerDirectory = 1000;
const int kInterleavedDirectoryEvery = 5; // these directories get 4 split files
const size_t kChunk = 16 << 10;
const size_t kSplitFileSize = 256 << 10;

std::vector<char> pattern(size_t bytes)
{
    std::vector<char> data(bytes);
    for (size_t i = 0; i < bytes; ++i)
        data[i] = char('a' + i % 23);
    return data;
}

uint32_t next_random(uint32_t* state)
{
    *state = *state * 1664525u + 1013904223u;
    return *state >> 8;
}

size_t size_for(uint32_t* state)
{
    uint32_t kind = next_random(state) % 100;
    if (kind < 10)
        return 0;
    if (kind < 70)
        return 1 + next_random(state) % (8 << 10);
    if (kind < 96)
        return (8 << 10) + next_random(state) % (24 << 10);
    return (64 << 10) + next_random(state) % (192 << 10);
}

bool write_file(const std::string& path, const std::vector<char>& data, size_t bytes)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    bool ok = bytes == 0 || write(fd, data.data(), bytes) == ssize_t(bytes);
    return close(fd) == 0 && ok;
}

// Appends to both files in turn, flushing each chunk, so their blocks alternate.
bool write_split_pair(const std::string& a, const std::string& b, const std::vector<char>& data)
{
    int fds[2] = {open(a.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644),
                  open(b.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)};
    bool ok = fds[0] >= 0 && fds[1] >= 0;
    for (size_t done = 0; ok && done < kSplitFileSize; done += kChunk)
        for (int fd : fds)
            ok = ok && write(fd, data.data(), kChunk) == ssize_t(kChunk) && fdatasync(fd) == 0;
    for (int fd : fds)
        if (fd >= 0)
            close(fd);
    return ok;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_scan_tree <base>\n");
        return 2;
    }
    const std::string base = argv[1];
    const std::string root = base + "/tree";
    const std::vector<char> data = pattern(256 << 10);
    uint32_t state = 12345;
    bool ok = mkdir(root.c_str(), 0755) == 0 && mkdir((base + "/tiny").c_str(), 0755) == 0 &&
              write_file(base + "/tiny/one", data, 4096);
    for (int d = 0; ok && d < kDirectories; ++d) {
        char dir_name[16];
        std::snprintf(dir_name, sizeof dir_name, "/d%02d", d);
        const std::string dir = root + dir_name;
        ok = mkdir(dir.c_str(), 0755) == 0;
        int first = 0;
        if (ok && d % kInterleavedDirectoryEvery == 0) {
            ok = write_split_pair(dir + "/f000", dir + "/f001", data) &&
                 write_split_pair(dir + "/f002", dir + "/f003", data);
            first = 4;
        }
        for (int f = first; ok && f < kFilesPerDirectory; ++f) {
            char file_name[16];
            std::snprintf(file_name, sizeof file_name, "/f%03d", f);
            ok = write_file(dir + file_name, data, size_for(&state));
        }
    }
    if (!ok) {
        std::perror("make_scan_tree");
        return 1;
    }
    return 0;
}
