// SPDX-License-Identifier: GPL-2.0-or-later
// shardlens: draws the device of a file system as a grid of clusters.
#include "scan/helper-scan.h"
#include "viewer-application.h"

int main(int argc, char* argv[])
{
    return run_viewer(argc, argv, installed_helper_command());
}
