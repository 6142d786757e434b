// SPDX-License-Identifier: GPL-2.0-or-later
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

std::string kind_flags(const Clusters::f_info& record)
{
    uint8_t kinds = 0;
    for (const Clusters::tuple& run : record.extents)
        kinds |= run.kind;
    // A file of holes only has no run to carry the mark.
    const bool sparse = (kinds & Clusters::after_hole) || (record.extents.empty() && record.size > 0 && !record.is_dir);
    std::string flags;
    if (kinds & Clusters::compressed)
        flags += 'C';
    if (kinds & Clusters::shared)
        flags += 'S';
    if (sparse)
        flags += 'H';
    if (kinds & Clusters::unwritten)
        flags += 'P';
    if (kinds & Clusters::inline_data)
        flags += 'I';
    if (kinds & Clusters::unplaced)
        flags += 'D';
    return flags;
}

const char* toolkit_button_label(const char* label)
{
    return g_dpgettext2("gtk30", "Stock label", label);
}

} // namespace util
