#include "util.h"

#include <glib.h>

#include <sstream>

namespace util {

namespace {

struct Unit {
    unsigned long long from; // smallest byte count shown in this unit
    double scale;            // exact power of two
    const char* suffix;
};

constexpr Unit kUnits[] = {
    {1ULL << 40, 1.0 / (1ULL << 40), " TiB"},
    {1ULL << 30, 1.0 / (1ULL << 30), " GiB"},
    {1ULL << 20, 1.0 / (1ULL << 20), " MiB"},
    {1ULL << 10, 1.0 / (1ULL << 10), " kiB"},
};

} // namespace

std::string format_filesize(unsigned long long bytes)
{
    // A fresh stream picks up the global locale as it is right now, so a
    // locale change between two calls shows at the next one.
    std::ostringstream out;
    if (bytes < 1024) {
        out << bytes << " B";
        return out.str();
    }
    out.setf(std::ios::fixed, std::ios::floatfield);
    out.precision(1);
    // The unit is chosen on the raw count and never revised after rounding,
    // which is why 2^20 - 1 bytes read "1024.0 kiB".
    for (const Unit& unit : kUnits) {
        if (bytes >= unit.from) {
            out << static_cast<double>(bytes) * unit.scale << unit.suffix;
            break;
        }
    }
    return out.str();
}

Glib::ustring display_name(const std::string& path)
{
    gchar* shown = g_filename_display_name(path.c_str());
    Glib::ustring text(shown);
    g_free(shown);
    return text;
}

} // namespace util
