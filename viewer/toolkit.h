// SPDX-License-Identifier: GPL-2.0-or-later
// Starting the toolkit before any window is made: for the program, ahead of
// its application, and for the tests and benchmarks that drive windows
// themselves.
#pragma once

// Whether the C library takes the environment's locale.
enum class ToolkitLocale { FromEnvironment, KeepC };

// Opens the display and readies the toolkit's C++ wrappers, taking the
// toolkit's own options (--display, ...) out of the arguments; false when
// no display opens.
bool start_toolkit(int& argc, char**& argv, ToolkitLocale locale);
