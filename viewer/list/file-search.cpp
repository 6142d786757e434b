// SPDX-License-Identifier: GPL-2.0-or-later
#include "list/file-search.h"

#include <glib.h>

#include <algorithm>
#include <cctype>
#include <memory>

namespace {

bool is_ascii(const std::string& text)
{
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass
    // as ASCII.
    return std::all_of(text.begin(), text.end(), [](char c) { return (unsigned char)c < 0x80; });
}

char ascii_lower(char c)
{
    // Changes only A to Z and ignores the locale, so it agrees with what fold() does to ASCII
    // text.
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// The part of `path` a search looks at: below the root, so the root's own
// path does not match every entry.
std::string::size_type searched_from(const std::string& path, const std::string& root)
{
    // With root "/data", the search in "/data/a" starts at position 5, at "/a"; a path that does
    // not start with the root is searched whole.
    if (root.empty() || path.compare(0, root.size(), root) != 0)
        return 0;
    return root.size();
}

} // namespace

std::string FileSearch::fold(const std::string& text)
{
    if (is_ascii(text)) {
        std::string lower(text);
        std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
        return lower;
    }
    if (!g_utf8_validate(text.data(), gssize(text.size()), nullptr))
        return text; // raw bytes of no encoding: matched as they are
    std::unique_ptr<gchar, decltype(&g_free)> folded(g_utf8_casefold(text.data(), gssize(text.size())), g_free);
    return folded.get();
}

// The text must already have gone through fold(), as only the path is folded here; from must not
// exceed the path's length.
bool FileSearch::matches(const std::string& path, const std::string& folded, std::string::size_type from)
{
    if (is_ascii(path)) {
        // No copy per record: most paths are ASCII, and this runs on all.
        auto hit = std::search(path.begin() + std::string::difference_type(from), path.end(), folded.begin(),
                               folded.end(), [](char a, char b) { return ascii_lower(a) == b; });
        // An empty text is found at the start, which is also the end when nothing lies below the
        // root, so it needs its own test.
        return hit != path.end() || folded.empty();
    }
    return fold(path.substr(from)).find(folded) != std::string::npos;
}

void FileSearch::start(const std::string& text, const std::string& searched_root)
{
    typed = text;
    folded = fold(text);
    root = searched_root;
    found.clear();
    next = 0;
    // An empty text ends the search at once with no results, rather than matching every record.
    ended = text.empty();
}

bool FileSearch::step(const std::vector<Clusters::f_info>& files, size_t count)
{
    return look_at(files, count);
}

bool FileSearch::step(const Clusters::FilesLock& files, size_t count)
{
    return look_at(files, count);
}

template <typename Records>
bool FileSearch::look_at(const Records& files, size_t count)
{
    if (ended)
        return false;
    const size_t end = std::min(files.size(), next + count);
    // The position carries over between calls, so each step resumes where the last one stopped,
    // and full results stop it in mid-slice.
    for (; next < end && found.size() < kMaxResults; ++next) {
        const std::string& path = files[next].name;
        if (matches(path, folded, searched_from(path, root)))
            found.push_back(int(next));
    }
    // Once set, this holds until start() is called again, so records appended later are not
    // searched.
    ended = next >= files.size() || found.size() >= kMaxResults;
    return !ended;
}
