// Test entry for the map tests that need a display: CTest runs them under a
// virtual X server.
#include <gtest/gtest.h>
#include <gtkmm.h>

#include <cstdio>

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    // Leave the C library's locale at "C" so that texts do not depend on the
    // environment the tests run in.
    gtk_disable_setlocale();
    if (!gtk_init_check(&argc, &argv)) {
        fprintf(stderr, "no display: run this under xvfb-run -a\n");
        fflush(stderr);
        return 1;
    }
    Gtk::Main kit(argc, argv, false);
    return RUN_ALL_TESTS();
}
