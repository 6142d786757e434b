// SPDX-License-Identifier: GPL-2.0-or-later
// The locale the viewer's numbers are written in.
#pragma once

#include <locale>

// Numeric punctuation of the environment's locale with a plain space as
// thousands separator; everything else stays the locale's own.
class numpunct_spacets : public std::numpunct_byname<char> {
public:
    // A reference count of 0: the locale it is installed in owns it.
    numpunct_spacets() : std::numpunct_byname<char>("", 0) {}

protected:
    ~numpunct_spacets() override = default;
    char do_thousands_sep() const override { return ' '; }
};

// The environment's locale for every stream, with a no-break space
// separator replaced by a plain one. A locale the environment names but the
// system lacks leaves the streams in the classic locale.
void install_number_locale();
