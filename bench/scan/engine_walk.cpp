// SPDX-License-Identifier: GPL-2.0-or-later
// The engine's walk alone, without the database: the scan's time minus this
// is what storing the rows costs.
//
// usage: engine_walk <root>
#include "view/clusters.h"

#include <cstdio>

int main(int argc, char* argv[])
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: engine_walk <root>\n");
        return 2;
    }
    Clusters engine;
    engine.collect_fragments(argv[1]);
    return 0;
}
