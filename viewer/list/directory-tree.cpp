// SPDX-License-Identifier: GPL-2.0-or-later
#include "list/directory-tree.h"

#include <algorithm>
#include <utility>

namespace {

// The directory part of `path`, whose last "/" is at `slash`.
std::string parent_of(const std::string& path, std::string::size_type slash)
{
    // For "/a" the cut would leave an empty string, so the root directory is named outright;
    // "/a/b" gives "/a".
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

} // namespace

void DirectoryTree::Totals::add(const Clusters::f_info& record)
{
    ++entries;
    // A directory counts as an entry but adds neither bytes nor fragmented files.
    if (record.is_dir)
        return;
    // A negative size counts as zero; converted as it is, it would become a huge unsigned number
    // and spoil every total above it.
    const uint64_t size = uint64_t(std::max<int64_t>(record.size, 0));
    bytes += size;
    if (record.fragmented) {
        ++fragmented_files;
        fragmented_bytes += size;
    }
}

void DirectoryTree::Totals::add(const Totals& other)
{
    entries += other.entries;
    bytes += other.bytes;
    fragmented_files += other.fragmented_files;
    fragmented_bytes += other.fragmented_bytes;
}

DirectoryTree::DirectoryTree(const std::string& root_path) : root(root_path)
{
    // The walk names entries below "/" as "/name" and below "/a/" as "/a/name".
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    if (root.empty())
        root = "/";
    // The first node gets index 0, which is kRoot, and its path goes into by_path, where the climb
    // in directory() ends.
    add_node(root, kNoParent, root);
}

// Nodes refer to each other by index because push_back may move the whole vector; a reference to a
// node must not be kept across this call.
uint32_t DirectoryTree::add_node(std::string name, uint32_t parent, const std::string& path)
{
    const uint32_t index = uint32_t(nodes.size());
    nodes.push_back(Node{std::move(name), parent, {}, {}, -1, {}, {}});
    if (parent != kNoParent)
        nodes[parent].children.push_back(index);
    by_path.emplace(path, index);
    return index;
}

bool DirectoryTree::inside_root(const std::string& path) const
{
    // With root "/a", "/a/b" is inside, while "/ab" and "/a" itself are not. A root of "/" already
    // ends in the separator, so the next character need not be one.
    return path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
           (root.back() == '/' || path[root.size()] == '/');
}

uint32_t DirectoryTree::directory(const std::string& path)
{
    const auto known = by_path.find(path);
    if (known != by_path.end())
        return known->second;
    if (!inside_root(path))
        return add_node(path, kRoot, path); // hung below the root whole
    // Inside the root, the parent is the root or again inside it.
    const std::string::size_type slash = path.rfind('/');
    // Recursion makes missing ancestors from the top down: for "/r/a/b" under "/r" it finds "/r",
    // adds "a", then "b". Each step shortens the path, and the root is always known, so it ends.
    const uint32_t parent = directory(parent_of(path, slash));
    return add_node(path.substr(slash + 1), parent, path);
}

void DirectoryTree::add(const std::vector<Clusters::f_info>& records, size_t first, size_t count)
{
    take_in(records, first, count);
}

void DirectoryTree::add(const Clusters::FilesLock& records, size_t first, size_t count)
{
    take_in(records, first, count);
}

template <typename Records>
void DirectoryTree::take_in(const Records& records, size_t first, size_t count)
{
    // The last slice may be shorter than count, and a start past the end takes in nothing.
    const size_t end = std::min(records.size(), first + count);
    for (size_t i = first; i < end; ++i) {
        const Clusters::f_info& record = records[i];
        if (record.name == root) {
            nodes[kRoot].record = int64_t(i); // its own, not an entry in it
            continue;
        }
        const std::string::size_type slash = record.name.rfind('/');
        uint32_t parent = kRoot; // names of no directory
        if (slash != std::string::npos)
            parent = directory(parent_of(record.name, slash));
        // The directory may already have a node because an entry below it came first; then only
        // its record number is filled in. The record itself is still listed and counted in the
        // parent.
        if (record.is_dir && inside_root(record.name))
            nodes[directory(record.name)].record = int64_t(i); // listed even when empty
        nodes[parent].records.push_back(uint32_t(i));
        nodes[parent].own.add(record);
        // The climb starts at the parent itself, so subtree totals include the direct entries, and
        // the root's cover every entry taken in. Passing the same records twice would count them
        // twice.
        for (uint32_t up = parent; up != kNoParent; up = nodes[up].parent)
            nodes[up].subtree.add(record);
    }
    taken = std::max(taken, end);
}

std::string DirectoryTree::path_of(uint32_t index) const
{
    std::vector<const std::string*> parts;
    for (uint32_t at = index; at != kNoParent && at != kRoot; at = nodes[at].parent) {
        parts.push_back(&nodes[at].name);
        // A name with a leading "/" is a full path from outside the root, so joining it to the
        // root would give a wrong path.
        if (nodes[at].parent == kRoot && !nodes[at].name.empty() && nodes[at].name[0] == '/')
            return nodes[at].name; // hung below the root whole
    }
    std::string path = root;
    for (auto part = parts.rbegin(); part != parts.rend(); ++part) {
        if (path.empty() || path.back() != '/')
            path += '/';
        path += **part;
    }
    return path;
}

std::vector<int> DirectoryTree::subtree_records(uint32_t index) const
{
    std::vector<int> found;
    // Only the starting directory's record is added by hand: those of the directories below it are
    // already among their parents' records.
    if (nodes[index].record >= 0)
        found.push_back(int(nodes[index].record)); // its own blocks hold its listing
    // A list of pending nodes replaces recursion, so deep trees cost no call stack. The result
    // follows this walk and is not sorted by record number.
    std::vector<uint32_t> pending{index};
    while (!pending.empty()) {
        const Node& at = nodes[pending.back()];
        pending.pop_back();
        found.insert(found.end(), at.records.begin(), at.records.end());
        pending.insert(pending.end(), at.children.begin(), at.children.end());
    }
    return found;
}
