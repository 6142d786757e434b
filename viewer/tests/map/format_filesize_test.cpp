// SPDX-License-Identifier: GPL-2.0-or-later
// Byte counts as texts with binary units, in the locale in force at the call.
#include "util.h"

#include <gtest/gtest.h>

#include <locale>
#include <stdexcept>

namespace {

struct SizeCase {
    unsigned long long bytes;
    const char* text;
};

// Boundaries of every unit, the rounding of exact ties to the even digit and
// the largest value, which overflows TiB rather than inventing a unit.
constexpr SizeCase kCLocaleCases[] = {
    {0, "0 B"},
    {1, "1 B"},
    {1023, "1023 B"},
    {1024, "1.0 kiB"},
    {1075, "1.0 kiB"},
    {1076, "1.1 kiB"},
    {1280, "1.2 kiB"},
    {1536, "1.5 kiB"},
    {1792, "1.8 kiB"},
    {4096, "4.0 kiB"},
    {1048575, "1024.0 kiB"},
    {1048576, "1.0 MiB"},
    {10485760, "10.0 MiB"},
    {123456789, "117.7 MiB"},
    {1073741823, "1024.0 MiB"},
    {1073741824, "1.0 GiB"},
    {4294967296, "4.0 GiB"},
    {1099511627775, "1024.0 GiB"},
    {1099511627776, "1.0 TiB"},
    {18446744073709551615ULL, "16777216.0 TiB"},
};

// Installs a process-wide locale for one test and puts the old one back.
class GlobalLocale {
public:
    GlobalLocale() : saved_(std::locale()) {}
    ~GlobalLocale() { std::locale::global(saved_); }
    // False when the system does not have the locale.
    bool set(const char* name)
    {
        try {
            std::locale::global(std::locale(name));
            return true;
        } catch (const std::runtime_error&) {
            return false;
        }
    }
    void set(const std::locale& locale) { std::locale::global(locale); }

private:
    std::locale saved_;
};

#define SET_LOCALE_OR_SKIP(guard, name)                                            \
    do {                                                                           \
        if (!(guard).set(name))                                                    \
            GTEST_SKIP() << "locale " << (name) << " is not installed here "       \
                         << "(tools/make-test-locales generates it)";             \
    } while (0)

// A plain space as thousands separator, as the viewer installs for locales
// that separate with a no-break space.
class SpaceSeparator : public std::numpunct<char> {
protected:
    char do_thousands_sep() const override { return ' '; }
    std::string do_grouping() const override { return "\3"; }
};

} // namespace

TEST(FormatFilesize, CLocaleTable)
{
    GlobalLocale guard;
    guard.set(std::locale::classic());
    for (const SizeCase& c : kCLocaleCases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(util::format_filesize(c.bytes), c.text);
    }
}

// Grouping and separators come from the locale, the suffixes never change.
TEST(FormatFilesize, LocalePunctuation)
{
    struct LocaleCase {
        const char* locale;
        unsigned long long bytes;
        const char* text;
    };
    const LocaleCase cases[] = {
        {"en_US.UTF-8", 1023, "1,023 B"},
        {"en_US.UTF-8", 1048575, "1,024.0 kiB"},
        {"en_US.UTF-8", 1536, "1.5 kiB"},
        {"de_DE.UTF-8", 1536, "1,5 kiB"},
        {"de_DE.UTF-8", 1048575, "1.024,0 kiB"},
    };
    for (const LocaleCase& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + std::to_string(c.bytes));
        GlobalLocale guard;
        SET_LOCALE_OR_SKIP(guard, c.locale);
        EXPECT_EQ(util::format_filesize(c.bytes), c.text);
    }
}

TEST(FormatFilesize, PlainSpaceSeparator)
{
    GlobalLocale guard;
    guard.set(std::locale(std::locale::classic(), new SpaceSeparator));
    EXPECT_EQ(util::format_filesize(1023), "1 023 B");
    EXPECT_EQ(util::format_filesize(1048575), "1 024.0 kiB");
}

// Each call sees the locale in force when it runs, not one cached earlier.
TEST(FormatFilesize, LocaleChangeBetweenCalls)
{
    GlobalLocale guard;
    guard.set(std::locale::classic());
    EXPECT_EQ(util::format_filesize(1048575), "1024.0 kiB");
    SET_LOCALE_OR_SKIP(guard, "de_DE.UTF-8");
    EXPECT_EQ(util::format_filesize(1048575), "1.024,0 kiB");
    guard.set(std::locale::classic());
    EXPECT_EQ(util::format_filesize(1048575), "1024.0 kiB");
}
