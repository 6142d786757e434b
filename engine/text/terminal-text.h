// SPDX-License-Identifier: GPL-2.0-or-later
// Names made safe to show on a terminal. A file name is bytes of anyone's
// choosing; written raw to a terminal, its control characters recolour,
// retitle or clear the screen, and a newline splits one row into two.
// Escaped, every name is one line of visible text that reads back to the
// same bytes; a stream that is not a terminal gets the bytes unchanged.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

class TerminalText {
public:
    // Escapes when `stream` is a terminal, for the character set of the
    // environment's locale; passes names through unchanged otherwise.
    static TerminalText for_stream(FILE* stream);

    TerminalText(bool escaping, bool utf8) : escaping_(escaping), utf8_(utf8) {}

    bool escaping() const { return escaping_; }

    // `name` as it is to be written: escaped or exactly as given.
    std::string operator()(std::string_view name) const
    {
        return escaping_ ? escape(name, utf8_) : std::string(name);
    }

    // C0 controls, DEL and backslash become \a \b \t \n \v \f \r \\ or \xHH;
    // bytes that are not part of valid UTF-8, and each byte of a C1 control
    // (U+0080 to U+009F), become \xHH. Other characters stay as they are.
    // When `utf8` is false (a terminal of single-byte characters, where
    // bytes 0x80 to 0x9F are themselves controls) every byte from 0x80 up
    // is escaped.
    static std::string escape(std::string_view bytes, bool utf8);

    // Length of the well-formed UTF-8 sequence that `bytes` starts with (no
    // overlong form, no surrogate, nothing above U+10FFFF), its code point
    // in `*code`; 0 when `bytes` starts with anything else.
    static size_t utf8_sequence(std::string_view bytes, uint32_t* code);

private:
    bool escaping_;
    bool utf8_;
};
