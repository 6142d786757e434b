// SPDX-License-Identifier: GPL-2.0-or-later
// Fuzz target: any bytes as a file name, escaped for a UTF-8 terminal and
// for a terminal of single-byte characters. An escape that leaves a control
// character, is not valid UTF-8 or does not read back to the name aborts.
#include "text/terminal-text.h"

#include "terminal_text_checks.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    for (bool utf8 : {true, false}) {
        const std::string fault = terminal_text_checks::fault(name, utf8);
        if (!fault.empty()) {
            std::fprintf(stderr, "escape for %s terminal: %s\n", utf8 ? "a UTF-8" : "a single-byte",
                         fault.c_str());
            std::abort();
        }
    }
    return 0;
}
