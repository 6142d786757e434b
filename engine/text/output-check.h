// SPDX-License-Identifier: GPL-2.0-or-later
// The last word on standard output: whether everything a program printed
// reached it. A full disk or a closed descriptor loses output silently
// unless the program looks before it exits.
#pragma once

// Flushes and closes standard output. True when every write reached it, or
// when it is a pipe whose reader has gone away (the reader wanted no more;
// no reason to complain). Otherwise says "<label>: can't write to standard
// output (<reason>)" on standard error and returns false, for the program
// to exit non-zero. Call it once, as the program ends.
bool standard_output_written(const char* label);
