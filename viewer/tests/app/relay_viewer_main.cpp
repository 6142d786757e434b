// shardlens for the administrator scan's end-to-end test: the program as
// shipped, except that "Open as administrator..." runs the test's stand-in
// for pkexec, which asks the test (running as root) to start the helper.
// Built in the test tree only and never installed.
#include "viewer-application.h"

int main(int argc, char* argv[])
{
    return run_viewer(argc, argv, {RELAY_LAUNCHER, SCAN_HELPER_PROGRAM});
}
