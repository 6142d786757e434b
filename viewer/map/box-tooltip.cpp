// SPDX-License-Identifier: GPL-2.0-or-later
#include "map/box-tooltip.h"

#include "i18n.h"
#include "record/severity.h"
#include "util.h"

#include <algorithm>

namespace {

// A record's index with its fragment count, counted once so that sorting need not go through the
// extents again.
struct Named {
    uint32_t index;
    size_t fragments;
};

// The line of one file: its name alone, as the box may hold files of many
// directories and the list below the map gives the rest.
Glib::ustring file_line(const Clusters::f_info& file, size_t fragments)
{
    // "a/b" gives "b"; a name with no slash, or one that ends in a slash such as "/", stays whole,
    // so the line never starts with an empty name.
    const std::string::size_type slash = file.name.rfind('/');
    const std::string name = slash == std::string::npos || slash + 1 == file.name.size()
                                 ? file.name
                                 : file.name.substr(slash + 1);
    const Glib::ustring count = Glib::ustring::compose(
        ngettext("%1 fragment", "%1 fragments", (unsigned long)fragments), std::to_string(fragments));
    // The word follows the record's own flag, not the count, so a file of several fragments can be
    // listed without it.
    if (file.fragmented)
        return Glib::ustring::compose(_("%1: %2, fragmented"), util::display_name(name), count);
    return Glib::ustring::compose(_("%1: %2"), util::display_name(name), count);
}

// Of any indexed list of records: a vector or the held store.
template <typename Records>
std::string files_text(const Records& files, const std::vector<uint32_t>& indices, size_t named)
{
    std::vector<Named> present;
    present.reserve(indices.size());
    size_t fragmented = 0;
    // Both totals cover every index that is in range, not just the files named later. An index
    // given twice is counted twice.
    for (uint32_t index : indices) {
        if (index >= files.size())
            continue;
        present.push_back({index, severity::fragment_count(files[index].extents)});
        fragmented += files[index].fragmented ? 1 : 0;
    }
    if (present.empty())
        return std::string();
    // The most fragmented first: they are what a user hovering looks for.
    const size_t shown = std::min(named, present.size());
    // Only the lines to be shown need an order. Equal counts fall back to the lower index, which
    // keeps the text the same from one call to the next: counts 3, 9 and 3 at indices 4, 7 and 2,
    // with two named, give 7 and then 2.
    std::partial_sort(present.begin(), present.begin() + shown, present.end(), [](const Named& a, const Named& b) {
        return a.fragments != b.fragments ? a.fragments > b.fragments : a.index < b.index;
    });
    Glib::ustring text;
    for (size_t i = 0; i < shown; ++i)
        text += "\n" + file_line(files[present[i].index], present[i].fragments);
    const size_t more = present.size() - shown;
    if (more > 0)
        text += "\n" + Glib::ustring::compose(ngettext("and %1 more", "and %1 more", (unsigned long)more),
                                              std::to_string(more));
    // This closing line is added in either case, so the text is not empty below even when no file
    // is named.
    if (fragmented == 0)
        text += "\n" + Glib::ustring(_("None of them is fragmented"));
    else
        text += "\n" + Glib::ustring::compose(ngettext("%1 of them is fragmented", "%1 of them are fragmented",
                                                       (unsigned long)fragmented),
                                              std::to_string(fragmented));
    // Each line was added with a newline before it; the first of them is dropped.
    return text.substr(1);
}

} // namespace

std::string box_files_text(const std::vector<Clusters::f_info>& files, const std::vector<uint32_t>& indices,
                           size_t named)
{
    return files_text(files, indices, named);
}

std::string box_files_text(const Clusters::FilesLock& files, const std::vector<uint32_t>& indices, size_t named)
{
    // The caller's lock stays held for the whole call, and the text returned holds copies, so it
    // may outlive the lock.
    return files_text(files, indices, named);
}
