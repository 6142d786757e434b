// SPDX-License-Identifier: GPL-2.0-or-later
// The scanned tree folded into its directories: for each one the entries,
// bytes, fragmented files and fragmented bytes directly in it and in all of
// its subtree. Built from the engine's records a slice at a time, so that a
// window can build it between frames; it knows nothing of the toolkit.
#pragma once

#include "view/clusters.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

class DirectoryTree {
public:
    // What a directory holds. Bytes count files only: a directory's own
    // size says how big its listing is, not how much data lies below it.
    struct Totals {
        uint64_t entries = 0;
        uint64_t bytes = 0;
        uint64_t fragmented_files = 0;
        uint64_t fragmented_bytes = 0;
        void add(const Clusters::f_info& record);
        void add(const Totals& other);
    };
    struct Node {
        std::string name;   // the last part of its path; the root's whole path
        uint32_t parent;    // kNoParent for the root
        std::vector<uint32_t> children;
        std::vector<uint32_t> records; // indices of the entries directly in it
        int64_t record = -1;           // the directory's own record, if scanned
        Totals own, subtree;
    };
    static constexpr uint32_t kNoParent = UINT32_MAX;
    static constexpr uint32_t kRoot = 0;

    // A tree of the scan of `root` (a path as the walk names it) with no
    // records taken in yet.
    explicit DirectoryTree(const std::string& root = std::string());

    // Takes in records first .. first + count - 1 of `records`, which are
    // the walk's next ones; paths outside the root hang below it whole.
    void add(const std::vector<Clusters::f_info>& records, size_t first, size_t count);
    // The same from the engine's records, held while they are read.
    void add(const Clusters::FilesLock& records, size_t first, size_t count);
    // How many records have been taken in.
    size_t records_taken() const { return taken; }

    const Node& node(uint32_t index) const { return nodes[index]; }
    size_t size() const { return nodes.size(); }
    const std::string& root_path() const { return root; }
    // The directory's path, rebuilt from the names up to the root.
    std::string path_of(uint32_t index) const;
    // The directory's own record and every record in it and all below it.
    std::vector<int> subtree_records(uint32_t index) const;

private:
    template <typename Records>
    void take_in(const Records& records, size_t first, size_t count);
    bool inside_root(const std::string& path) const;
    // The node of directory `path`, made with its missing ancestors.
    uint32_t directory(const std::string& path);
    uint32_t add_node(std::string name, uint32_t parent, const std::string& path);

    std::string root;
    std::vector<Node> nodes;
    std::unordered_map<std::string, uint32_t> by_path;
    size_t taken = 0;
};
