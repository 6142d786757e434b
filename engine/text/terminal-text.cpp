// SPDX-License-Identifier: GPL-2.0-or-later
#include "text/terminal-text.h"

#include <langinfo.h>
#include <locale.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

// Whether the environment's locale (LC_ALL, LC_CTYPE, LANG) speaks UTF-8;
// asked without changing the process's own locale. A locale that is not
// installed counts as C, as it does for every program.
bool environment_is_utf8()
{
    locale_t locale = newlocale(LC_CTYPE_MASK, "", locale_t(0));
    if (locale == locale_t(0))
        return false;
    bool utf8 = std::strcmp(nl_langinfo_l(CODESET, locale), "UTF-8") == 0;
    freelocale(locale);
    return utf8;
}

void append_hex(std::string& out, unsigned char byte)
{
    static const char kDigits[] = "0123456789abcdef";
    out += "\\x";
    out += kDigits[byte >> 4];
    out += kDigits[byte & 0xf];
}

// The short escape of an ASCII control or backslash, or 0 for \xHH.
char short_escape(unsigned char byte)
{
    switch (byte) {
    case '\a': return 'a';
    case '\b': return 'b';
    case '\t': return 't';
    case '\n': return 'n';
    case '\v': return 'v';
    case '\f': return 'f';
    case '\r': return 'r';
    case '\\': return '\\';
    default: return 0;
    }
}

// The shape of a UTF-8 sequence by its first byte: its length, the
// payload bits of that byte and the smallest code point it may encode (to
// refuse overlong forms).
struct Lead {
    size_t length;
    uint32_t payload_mask;
    uint32_t min;
};

Lead lead_of(unsigned char byte)
{
    if (byte >= 0xc2 && byte <= 0xdf)
        return {2, 0x1f, 0x80};
    if (byte >= 0xe0 && byte <= 0xef)
        return {3, 0x0f, 0x800};
    if (byte >= 0xf0 && byte <= 0xf4)
        return {4, 0x07, 0x10000};
    return {0, 0, 0};
}

void append_ascii(std::string& out, unsigned char byte)
{
    if (byte >= 0x20 && byte != 0x7f && byte != '\\') {
        out += char(byte);
    } else if (char letter = short_escape(byte)) {
        out += '\\';
        out += letter;
    } else {
        append_hex(out, byte);
    }
}

} // namespace

TerminalText TerminalText::for_stream(FILE* stream)
{
    const bool terminal = isatty(fileno(stream)) == 1;
    return TerminalText(terminal, terminal && environment_is_utf8());
}

std::string TerminalText::escape(std::string_view bytes, bool utf8)
{
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        const unsigned char byte = bytes[0];
        uint32_t code = 0;
        const size_t length = byte < 0x80 || !utf8 ? 0 : utf8_sequence(bytes, &code);
        if (byte < 0x80) {
            append_ascii(out, byte);
        } else if (length == 0) {
            append_hex(out, byte);
        } else if (code <= 0x9f) { // C1: the two bytes, each visible
            append_hex(out, bytes[0]);
            append_hex(out, bytes[1]);
        } else {
            out.append(bytes.data(), length);
        }
        bytes.remove_prefix(length ? length : 1);
    }
    return out;
}

size_t TerminalText::utf8_sequence(std::string_view bytes, uint32_t* code)
{
    if (bytes.empty())
        return 0;
    const unsigned char first = bytes[0];
    const Lead lead = lead_of(first);
    if (lead.length == 0 || bytes.size() < lead.length)
        return 0;
    *code = first & lead.payload_mask;
    for (size_t i = 1; i < lead.length; ++i) {
        const unsigned char next = bytes[i];
        if ((next & 0xc0) != 0x80)
            return 0;
        *code = (*code << 6) | (next & 0x3f);
    }
    if (*code < lead.min || *code > 0x10ffff || (*code >= 0xd800 && *code <= 0xdfff))
        return 0;
    return lead.length;
}
