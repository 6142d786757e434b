// shardlens for the administrator scan's end-to-end test: the program as
// shipped, except that "Open as administrator..." runs the test's stand-in
// for pkexec, which asks the test (running as root) to start the helper.
// Built in the test tree only and never installed.
#include "viewer-application.h"

// The stand-in lies in the directory the test shares with it, which the
// user the viewer runs as can reach wherever the build tree lies.
int main(int argc, char* argv[])
{
    const char* relay_dir = getenv("SHARDLENS_RELAY_DIR");
    const std::string launcher = std::string(relay_dir ? relay_dir : "/nonexistent") + "/relay-pkexec";
    return run_viewer(argc, argv, {launcher, SCAN_HELPER_PROGRAM});
}
