// The viewer's scan through the privileged helper without the window: the
// helper started as a child (no launcher), its stream decoded into the
// engine's file list as "Open as administrator..." does. Timed as a process
// against bench/scan's engine_walk, the in-process scan of the same tree.
//
// usage: helper_walk <helper> <root>
#include "view/clusters.h"
#include "scan/helper-scan.h"

#include <cstdio>

int main(int argc, char* argv[])
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: helper_walk <helper> <root>\n");
        return 2;
    }
    Clusters engine;
    const HelperScanResult result = scan_into_engine({"", argv[1]}, argv[2], engine);
    if (!result.began || !result.message.empty()) {
        std::fprintf(stderr, "helper_walk: %s\n", result.message.c_str());
        return 1;
    }
    return 0;
}
