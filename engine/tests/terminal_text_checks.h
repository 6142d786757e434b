// SPDX-License-Identifier: GPL-2.0-or-later
// What any escaped name must be, checked against GLib's own UTF-8 reader:
// visible text only, and the original bytes when read back. Shared by the
// unit tests and the fuzz target.
#pragma once

#include "text/terminal-text.h"

#include <glib.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace terminal_text_checks {

inline int hex_value(char digit)
{
    if (digit >= '0' && digit <= '9')
        return digit - '0';
    if (digit >= 'a' && digit <= 'f')
        return digit - 'a' + 10;
    return -1;
}

// The bytes `escaped` stands for; false when it holds a malformed escape.
inline bool unescape(std::string_view escaped, std::string* bytes)
{
    static const std::string_view kLetters = "abtnvfr\\", kBytes = "\a\b\t\n\v\f\r\\";
    for (size_t i = 0; i < escaped.size(); ++i) {
        if (escaped[i] != '\\') {
            *bytes += escaped[i];
            continue;
        }
        if (++i == escaped.size())
            return false;
        size_t letter = kLetters.find(escaped[i]);
        if (letter != std::string_view::npos) {
            *bytes += kBytes[letter];
        } else if (escaped[i] == 'x' && i + 2 < escaped.size() && hex_value(escaped[i + 1]) >= 0 &&
                   hex_value(escaped[i + 2]) >= 0) {
            *bytes += char(hex_value(escaped[i + 1]) * 16 + hex_value(escaped[i + 2]));
            i += 2;
        } else {
            return false;
        }
    }
    return true;
}

// Empty when `escaped` is a sound escape of `input`, else what is wrong.
inline std::string fault(std::string_view input, std::string_view escaped, bool utf8)
{
    for (unsigned char byte : escaped)
        if (byte < 0x20 || byte == 0x7f || (!utf8 && byte >= 0x80))
            return "a control or non-ASCII byte is left";
    if (!g_utf8_validate(escaped.data(), gssize(escaped.size()), nullptr))
        return "not valid UTF-8";
    for (const char* p = escaped.data(); p < escaped.data() + escaped.size(); p = g_utf8_next_char(p)) {
        gunichar c = g_utf8_get_char(p);
        if (c >= 0x80 && c <= 0x9f)
            return "a C1 control is left";
    }
    std::string back;
    if (!unescape(escaped, &back))
        return "an escape that does not read back";
    if (back != input)
        return "reads back to other bytes";
    return "";
}

inline std::string fault(std::string_view input, bool utf8)
{
    return fault(input, TerminalText::escape(input, utf8), utf8);
}

} // namespace terminal_text_checks
