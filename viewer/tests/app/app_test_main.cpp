// SPDX-License-Identifier: GPL-2.0-or-later
// Test entry for the widget and window tests: CTest runs them under a
// virtual X server.
#include "app_test_main.h"

#include "loopfs.h"
#include "toolkit.h"

#include <gtest/gtest.h>
#include <gtkmm.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

int warnings_seen = 0;

GLogWriterOutput count_warnings(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer data)
{
    if (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL))
        ++warnings_seen;
    return g_log_writer_default(level, fields, n_fields, data);
}

} // namespace

int toolkit_warnings_seen()
{
    return warnings_seen;
}

void run_pending_events()
{
    while (Glib::MainContext::get_default()->pending())
        Glib::MainContext::get_default()->iteration(false);
}

std::string make_temp_dir(const char* purpose)
{
    std::string pattern = std::string("/tmp/shardlens-app-") + purpose + "-XXXXXX";
    if (!mkdtemp(&pattern[0]))
        throw std::runtime_error("cannot make a directory " + pattern + ": " + std::strerror(errno));
    return pattern;
}

int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    const char* display = getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        fprintf(stderr, "no display: run this under xvfb-run -a\n");
        fflush(stderr);
        return 1;
    }
    // No accessibility bus here; without this the bridge warns at start.
    setenv("NO_AT_BRIDGE", "1", 1);
    // Windows remember their size under the configuration directory: one
    // of this run's own, set before anything reads and keeps the path.
    std::string config;
    try {
        config = make_temp_dir("config");
    } catch (const std::runtime_error& error) {
        fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    // And the figures of past scans under the state directory.
    setenv("XDG_STATE_HOME", (config + "/state").c_str(), 1);
    g_log_set_writer_func(count_warnings, nullptr, nullptr);
    // The C library's locale stays "C", so texts do not depend on the
    // environment the tests run in; the locale tests set their own.
    if (!start_toolkit(argc, argv, ToolkitLocale::KeepC)) {
        fprintf(stderr, "cannot open display %s\n", display);
        return 1;
    }
    const int status = RUN_ALL_TESTS();
    testsupport::run_command("rm -rf " + testsupport::shell_quote(config));
    return status;
}
