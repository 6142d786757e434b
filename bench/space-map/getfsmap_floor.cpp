// The least any reader of the space map must do: the same FS_IOC_GETFSMAP
// calls with the same room per call, records thrown away. Prints the
// record count.
//
// usage: getfsmap_floor <path>
#include <fcntl.h>
#include <linux/fsmap.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: getfsmap_floor <path>\n");
        return 2;
    }
    int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::perror(argv[1]);
        return 1;
    }
    const unsigned room = 1024; // as the engine asks
    std::vector<char> storage(fsmap_sizeof(room));
    auto* head = reinterpret_cast<fsmap_head*>(storage.data());
    head->fmh_keys[1].fmr_device = ~0u;
    head->fmh_keys[1].fmr_flags = ~0u;
    head->fmh_keys[1].fmr_physical = head->fmh_keys[1].fmr_owner = head->fmh_keys[1].fmr_offset = ~0ull;
    unsigned long long records = 0;
    for (;;) {
        head->fmh_count = room;
        if (ioctl(fd, FS_IOC_GETFSMAP, head) != 0) {
            std::perror("FS_IOC_GETFSMAP");
            return 1;
        }
        if (head->fmh_entries == 0) break;
        records += head->fmh_entries;
        if (head->fmh_recs[head->fmh_entries - 1].fmr_flags & FMR_OF_LAST) break;
        fsmap_advance(head);
    }
    std::printf("records %llu\n", records);
    close(fd);
    return 0;
}
