// SPDX-License-Identifier: GPL-2.0-or-later
// Names escaped for a terminal: the exact escapes for the controls that
// move, recolour or retitle a terminal and for bytes that are not UTF-8,
// text left alone, and the choice of escaping by stream and locale.
#include "text/terminal-text.h"

#include "scoped-env.h"
#include "terminal_text_checks.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::string_literals;

struct EscapeCase {
    std::string name;
    const char* utf8;  // shown on a UTF-8 terminal
    const char* ascii; // shown on a terminal of single-byte characters
};

const EscapeCase kEscapeCases[] = {
    {"", "", ""},
    {"plain name.txt", "plain name.txt", "plain name.txt"},
    {"esc\x1b[31mRED", "esc\\x1b[31mRED", "esc\\x1b[31mRED"},
    {"title\x1b]0;PWNED\x07", "title\\x1b]0;PWNED\\a", "title\\x1b]0;PWNED\\a"},
    {"clr\x1b[2J\x1b[H", "clr\\x1b[2J\\x1b[H", "clr\\x1b[2J\\x1b[H"},
    {"cr\rOVERWRITTEN", "cr\\rOVERWRITTEN", "cr\\rOVERWRITTEN"},
    {"two\nrows", "two\\nrows", "two\\nrows"},
    {"\a\b\t\n\v\f\r", "\\a\\b\\t\\n\\v\\f\\r", "\\a\\b\\t\\n\\v\\f\\r"},
    {"nul\0x"s, "nul\\x00x", "nul\\x00x"},
    {"\x01\x1f\x7f", "\\x01\\x1f\\x7f", "\\x01\\x1f\\x7f"},
    {"back\\slash", "back\\\\slash", "back\\\\slash"},
    {"\\x41", "\\\\x41", "\\\\x41"}, // not to be read back as "A"
    // Valid UTF-8 text stays on a UTF-8 terminal, down to U+00A0.
    {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xc2\xa0",
     "caf\\xc3\\xa9 \\xe2\\x82\\xac \\xf0\\x9f\\x98\\x80 \\xc2\\xa0"},
    // C1 controls, encoded and raw: CSI, NEL, the first and the last.
    {"\xc2\x9b" "31m \xc2\x85 \xc2\x80\xc2\x9f", "\\xc2\\x9b31m \\xc2\\x85 \\xc2\\x80\\xc2\\x9f",
     "\\xc2\\x9b31m \\xc2\\x85 \\xc2\\x80\\xc2\\x9f"},
    {"raw\x9b" "31m", "raw\\x9b31m", "raw\\x9b31m"},
    // Not UTF-8: stray bytes, overlong forms, surrogates, beyond U+10FFFF,
    // cut-off sequences.
    {"\xff\xfe", "\\xff\\xfe", "\\xff\\xfe"},
    {"\x80", "\\x80", "\\x80"},
    {"\xc0\xaf \xe0\x80\xaf", "\\xc0\\xaf \\xe0\\x80\\xaf", "\\xc0\\xaf \\xe0\\x80\\xaf"},
    {"\xed\xa0\x80", "\\xed\\xa0\\x80", "\\xed\\xa0\\x80"},
    {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80", "\\xf4\\x90\\x80\\x80"},
    {"\xe2\x82", "\\xe2\\x82", "\\xe2\\x82"},
    {"\xe2\x82" "a\xc3", "\\xe2\\x82a\\xc3", "\\xe2\\x82a\\xc3"},
    {"\xc3\xc3\xa9", "\\xc3\xc3\xa9", "\\xc3\\xc3\\xa9"},
};

// Each name's exact escape on both kinds of terminal, and each escape sound:
// visible text that reads back to the name.
TEST(TerminalText, EscapesControlsAndBrokenText)
{
    for (const EscapeCase& c : kEscapeCases) {
        SCOPED_TRACE(testing::PrintToString(c.name));
        EXPECT_EQ(TerminalText::escape(c.name, true), c.utf8);
        EXPECT_EQ(TerminalText::escape(c.name, false), c.ascii);
        EXPECT_EQ(terminal_text_checks::fault(c.name, true), "");
        EXPECT_EQ(terminal_text_checks::fault(c.name, false), "");
        EXPECT_EQ(TerminalText(false, true)(c.name), c.name); // not a terminal: unchanged
    }
}

// Every string of one and two bytes escapes soundly, on both kinds.
TEST(TerminalText, EveryShortStringEscapesSoundly)
{
    for (unsigned first = 0; first < 256; ++first) {
        for (int second = -1; second < 256; ++second) {
            std::string name(1, char(first));
            if (second >= 0)
                name += char(second);
            for (bool utf8 : {true, false}) {
                std::string fault = terminal_text_checks::fault(name, utf8);
                ASSERT_EQ(fault, "") << testing::PrintToString(name) << " utf8=" << utf8;
            }
        }
    }
}

using testsupport::ScopedEnv;

// A pipe or a file is never escaped; a terminal is, in the character set of
// the environment's locale.
TEST(TerminalText, EscapesOnlyForATerminal)
{
    int master = -1, slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    FILE* terminal = fdopen(slave, "w");
    FILE* piped = fdopen(pipe_ends[1], "w");
    FILE* file = std::tmpfile();
    ASSERT_TRUE(terminal && piped && file);
    struct Case {
        const char* locale;
        FILE* stream;
        bool escaping;
        const char* shown;
    };
    const Case kCases[] = {
        {"C.UTF-8", terminal, true, "caf\xc3\xa9\\x1b"},
        {"C", terminal, true, "caf\\xc3\\xa9\\x1b"},
        {"no_SUCH.UTF-8", terminal, true, "caf\\xc3\\xa9\\x1b"}, // a missing locale is C
        {"C.UTF-8", piped, false, "caf\xc3\xa9\x1b"},
        {"C.UTF-8", file, false, "caf\xc3\xa9\x1b"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.locale) + (c.escaping ? " terminal" : " not a terminal"));
        ScopedEnv locale("LC_ALL", c.locale);
        TerminalText shown = TerminalText::for_stream(c.stream);
        EXPECT_EQ(shown.escaping(), c.escaping);
        EXPECT_EQ(shown("caf\xc3\xa9\x1b"), c.shown);
    }
    std::fclose(terminal);
    std::fclose(piped);
    std::fclose(file);
    close(master);
    close(pipe_ends[0]);
}

} // namespace
