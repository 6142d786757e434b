// SPDX-License-Identifier: GPL-2.0-or-later
// One metadata scan of a tree, timed as a process like the floor it is
// compared with: the btrfs tree search of a mounted subvolume, or the ext4
// reader of an image file or device.
//
// usage: metadata_scan btrfs ROOT [THREADS]
//        metadata_scan ext4 SOURCE [THREADS]
// Prints "records N extents M" on standard output; status 1 when the scan
// did not run to its end.
#include "sources/btrfs-scan.h"
#include "sources/ext4-image-scan.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char* argv[])
{
    if (argc < 3 || (strcmp(argv[1], "btrfs") != 0 && strcmp(argv[1], "ext4") != 0)) {
        fprintf(stderr, "usage: %s btrfs ROOT [THREADS] | ext4 SOURCE [THREADS]\n", argv[0]);
        return 2;
    }
    const unsigned threads = argc > 3 ? unsigned(atoi(argv[3])) : 0;
    unsigned long records = 0, extents = 0;
    auto count = [&](record::Record&& record) {
        ++records;
        extents += record.extents.size();
        return true;
    };
    std::string message;
    metadata_records::Outcome outcome;
    if (strcmp(argv[1], "btrfs") == 0) {
        btrfs_scan::Options options;
        options.threads = threads;
        outcome = btrfs_scan::scan(argv[2], options, count, &message);
    } else {
        ext4_image_scan::Options options;
        options.threads = threads;
        outcome = ext4_image_scan::scan(argv[2], options, count, &message);
    }
    if (outcome != metadata_records::Outcome::done) {
        fprintf(stderr, "metadata_scan: %s\n", message.c_str());
        return 1;
    }
    printf("records %lu extents %lu\n", records, extents);
    return 0;
}
