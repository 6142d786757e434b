// Runs a program with a pseudo-terminal as its standard streams, as when a
// user types the command: isatty() is true for it.
#pragma once

#include <string>

namespace testsupport {

// Runs `cmd` through /bin/sh on a new pseudo-terminal, with the terminal's
// output processing off so `out` holds exactly the bytes the program wrote
// (no newline turned into CR LF). Standard error goes to the terminal too
// unless `cmd` redirects it. Returns the exit status, -1 when it could not
// run or was killed.
int run_on_terminal(const std::string& cmd, std::string* out);

} // namespace testsupport
