// SPDX-License-Identifier: GPL-2.0-or-later
#include "number-locale.h"

#include <iostream>
#include <stdexcept>

namespace {

// The lead byte of U+00A0 in UTF-8: what a one-byte separator holds for a
// locale that groups digits with a no-break space. Alone it is not text.
constexpr unsigned char kNoBreakSpaceLead = 0xC2;

} // namespace

void install_number_locale()
{
    std::locale environment = std::locale::classic();
    try {
        environment = std::locale("");
    } catch (const std::runtime_error&) {
        std::cerr << "shardlens: the locale of the environment is not available; numbers use the C locale"
                  << std::endl;
    }
    char separator = std::use_facet<std::numpunct<char>>(environment).thousands_sep();
    if (static_cast<unsigned char>(separator) == kNoBreakSpaceLead)
        std::locale::global(std::locale(environment, new numpunct_spacets));
    else
        std::locale::global(environment);
}
