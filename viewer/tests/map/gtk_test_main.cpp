// SPDX-License-Identifier: GPL-2.0-or-later
// Test entry for the map tests that need a display: CTest runs them under a
// virtual X server.
#include "toolkit.h"

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    const char* display = getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        fprintf(stderr, "no display: run this under xvfb-run -a\n");
        fflush(stderr);
        return 1;
    }
    // Leave the C library's locale at "C" so that texts do not depend on the
    // environment the tests run in.
    if (!start_toolkit(argc, argv, ToolkitLocale::KeepC)) {
        fprintf(stderr, "cannot open display %s\n", display);
        return 1;
    }
    return RUN_ALL_TESTS();
}
