// SPDX-License-Identifier: GPL-2.0-or-later
// Reads the space map of the file system holding <path> <reps> times and
// prints its size and the median time of one read, so that process start-up
// does not hide what the read itself costs.
//
// usage: space_map_read <path> [reps]
#include "space-map/space-map.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char* argv[])
{
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: space_map_read <path> [reps]\n");
        return 2;
    }
    const int reps = argc == 3 ? std::max(1, std::atoi(argv[2])) : 1;
    std::vector<double> micros;
    size_t intervals = 0;
    for (int i = 0; i < reps; ++i) {
        auto start = std::chrono::steady_clock::now();
        SpaceMap map;
        std::string why;
        if (map.read(argv[1], &why) != SpaceMap::Status::ok) {
            std::fprintf(stderr, "space_map_read: %s\n", why.c_str());
            return 1;
        }
        micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
        intervals = map.intervals().size();
    }
    std::sort(micros.begin(), micros.end());
    std::printf("intervals %zu median_us %.0f\n", intervals, micros[micros.size() / 2]);
    return 0;
}
