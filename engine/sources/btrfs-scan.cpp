// SPDX-License-Identifier: GPL-2.0-or-later
#include "sources/btrfs-scan.h"

#include "kernel/extent-reader.h"

#include "kernel/btrfs-tree-search.h"
#include "kernel/mount-table.h"
#include "scan/in-parallel.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <linux/fiemap.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>
#include <unordered_set>

namespace btrfs_scan {

namespace {

using btrfs_items::DirEntry;
using btrfs_items::FileExtent;
using btrfs_items::Inode;
using namespace metadata_records;

// Past eight readers the search calls stop getting faster on this kind of
// machine; more slices than threads keep them all busy to the end.
constexpr unsigned kMaxDefaultThreads = 8;
constexpr unsigned kSlicesPerThread = 8;
// Reply space of each reader's search calls: a slice's items come in a few
// replies.
constexpr size_t kSliceReplyBytes = size_t(256) << 10;

constexpr uint64_t kFirstInode = 256;

// An inode as the walk needs it: kind, size, entries, and for a file its
// pieces, then its record's runs and severity.
struct ScanInode {
    uint64_t ino = 0;
    uint32_t mode = 0;
    uint64_t size = 0;
    std::vector<DirEntry> entries;
    std::vector<FileExtent> extents;
    std::vector<record::Run> runs;
    double severity = 1.0;
    bool visited = false;
};

struct Tree {
    std::vector<ScanInode> inodes; // ascending inode number
    uint64_t block_size = 0;
};

unsigned default_threads()
{
    unsigned n = std::thread::hardware_concurrency();
    return std::clamp(n, 1u, kMaxDefaultThreads);
}

ScanInode prepare(Inode&& inode)
{
    ScanInode out;
    out.ino = inode.ino;
    out.mode = inode.mode;
    out.size = inode.size;
    out.entries = std::move(inode.entries);
    if (S_ISREG(inode.mode))
        out.extents = std::move(inode.extents);
    return out;
}

// The data extents the files point to, each with the generation of the
// leaf that holds the piece pointing to it.
std::vector<btrfs_shared::Reference> references_of(const Tree& tree)
{
    std::vector<btrfs_shared::Reference> references;
    for (const ScanInode& inode : tree.inodes)
        for (const FileExtent& e : inode.extents)
            if (!e.is_inline() && !e.is_hole())
                references.push_back({e.disk_bytenr, std::max(e.generation, e.leaf_generation), inode.ino, e.file_offset});
    return references;
}

// Every file's runs and severity, shared pieces marked as FIEMAP marks them.
bool make_runs(int fd, Tree& tree, unsigned threads, std::string* error)
{
    btrfs_shared::SharedExtents shared;
    if (!shared.read(fd, references_of(tree), threads, error))
        return false;
    scan::in_parallel(tree.inodes.size(), threads, [&](size_t i) {
        ScanInode& inode = tree.inodes[i];
        if (!S_ISREG(inode.mode))
            return;
        inode.runs = fiemap_runs(inode.extents, tree.block_size, inode.size, &shared);
        inode.severity = severity_of(inode.runs, tree.block_size);
        std::vector<FileExtent>().swap(inode.extents);
    });
    return true;
}

struct SliceResult {
    std::vector<ScanInode> inodes;
    std::string error;
};

// Reads inodes [first, last] and keeps what their records are made of.
SliceResult read_slice(int fd, uint64_t first, uint64_t last, btrfs_search::SearchBuffer& buffer)
{
    btrfs_items::Slice slice;
    slice.min_objectid = first;
    slice.max_objectid = last;
    SliceResult result;
    if (btrfs_search::search_range(fd, 0, {first, 0, 0}, {last, 255, UINT64_MAX}, buffer, &slice,
                                   &result.error) != 0)
        return result;
    result.inodes.reserve(slice.inodes.size());
    for (Inode& inode : slice.inodes)
        if (inode.has_item)
            result.inodes.push_back(prepare(std::move(inode)));
    return result;
}

// Reads the subvolume's inodes up to `top`, slices of the range handed out
// to `threads` readers as they come free.
bool read_tree(int fd, uint64_t top, unsigned threads, Tree* tree,
               std::string* error)
{
    const uint64_t span = top - kFirstInode + 1;
    const uint64_t slices = std::min<uint64_t>(uint64_t(threads) * kSlicesPerThread, span);
    const uint64_t width = (span + slices - 1) / slices;
    std::vector<SliceResult> results(slices);
    scan::in_parallel(
        slices, threads, [] { return btrfs_search::SearchBuffer(kSliceReplyBytes); },
        [&](btrfs_search::SearchBuffer& buffer, size_t i) {
            const uint64_t first = kFirstInode + i * width;
            const uint64_t last = std::min(top, first + width - 1);
            results[i] = read_slice(fd, first, last, buffer);
        });

    for (SliceResult& result : results) {
        if (!result.error.empty()) {
            *error = result.error;
            return false;
        }
        for (ScanInode& inode : result.inodes)
            tree->inodes.push_back(std::move(inode));
    }
    return true;
}

ScanInode* find_inode(Tree& tree, uint64_t ino)
{
    auto it = std::lower_bound(tree.inodes.begin(), tree.inodes.end(), ino,
                               [](const ScanInode& inode, uint64_t n) { return inode.ino < n; });
    return it != tree.inodes.end() && it->ino == ino ? &*it : nullptr;
}

// The record of an inode the tree answered for; false when the per-file
// walk would make none. FIEMAP has nothing to say of a btrfs directory, and
// the engine's block-by-block fallback answers only for an empty one.
bool record_of(const ScanInode& inode, const std::string& path, record::Record* record)
{
    const bool dir = S_ISDIR(inode.mode);
    if (!S_ISREG(inode.mode) && !dir)
        return false;
    *record = make_record(path, dir ? std::vector<record::Run>() : inode.runs, dir ? 1.0 : inode.severity, dir,
                          inode.size);
    return true;
}

struct WalkContext {
    Tree& tree;
    scan::Territory territory;
    std::unordered_set<std::string> mount_points; // relative to the root
    size_t root_prefix_length;
    const Deliver& deliver;
};

struct Frame {
    const ScanInode* dir;
    std::string prefix;
    size_t next = 0;
};

// Whether every directory reached from `root` is reached once: a second
// name for a directory (the tree allows none) would make the walk go in
// circles. Checked before anything is delivered, so a malformed tree
// delivers nothing.
bool directories_form_a_tree(Tree& tree, ScanInode* root, std::string* error)
{
    std::vector<std::pair<const ScanInode*, size_t>> stack = {{root, 0}};
    root->visited = true;
    while (!stack.empty()) {
        auto& [dir, next] = stack.back();
        if (next == dir->entries.size()) {
            stack.pop_back();
            continue;
        }
        const DirEntry& entry = dir->entries[next++];
        ScanInode* child = entry.subvolume ? nullptr : find_inode(tree, entry.child);
        if (child == nullptr || !S_ISDIR(child->mode))
            continue;
        if (child->visited) {
            *error = "directory inode " + std::to_string(child->ino) + " is entered twice";
            return false;
        }
        child->visited = true;
        stack.push_back({child, 0});
    }
    return true;
}

bool is_mount_point(const WalkContext& context, const std::string& path)
{
    return !context.mount_points.empty() &&
           context.mount_points.count(path.substr(context.root_prefix_length)) > 0;
}

// Preorder over the tree's directories from the root, entries in index
// order: the order in which btrfs's readdir hands them out. Mount points
// are left out, as the walk stays on its mount; entries the tree does not
// answer for go through the per-file pipeline. False when the consumer
// ended the scan.
bool walk_tree(WalkContext& context, const ScanInode* root, const std::string& root_path)
{
    std::vector<Frame> stack;
    auto visit = [&](const ScanInode* inode, const std::string& path) {
        record::Record record;
        if (record_of(*inode, path, &record) && !context.deliver(std::move(record)))
            return false;
        if (S_ISDIR(inode->mode))
            stack.push_back({inode, entry_prefix(path)});
        return true;
    };
    if (!visit(root, root_path))
        return false;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.dir->entries.size()) {
            stack.pop_back();
            continue;
        }
        const DirEntry& entry = frame.dir->entries[frame.next++];
        std::string path = frame.prefix + entry.name;
        if (is_mount_point(context, path))
            continue;
        const ScanInode* child = entry.subvolume ? nullptr : find_inode(context.tree, entry.child);
        if (!(child ? visit(child, path) : per_file_walk(path, context.territory, context.deliver)))
            return false;
    }
    return true;
}

bool fail(std::string* message, const std::string& text, Outcome* outcome, Outcome value)
{
    *message = text;
    *outcome = value;
    return false;
}

// Opens `root` for the scan when the fast path can read it.
bool open_root(const std::string& root, int* fd, struct stat64* status, std::string* message,
               Outcome* outcome)
{
    // A link given as the root is followed, as the walk follows it.
    if (stat64(root.c_str(), status) != 0 || !S_ISDIR(status->st_mode))
        return fail(message, root + ": not a directory", outcome, Outcome::not_applicable);
    *fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (*fd < 0)
        return fail(message, root + ": " + strerror(errno), outcome, Outcome::not_applicable);
    struct statfs64 fs;
    if (fstatfs64(*fd, &fs) != 0 || fs.f_type != BTRFS_SUPER_MAGIC)
        return fail(message, root + ": not on btrfs", outcome, Outcome::not_applicable);
    if (status->st_blksize <= 0 || status->st_blksize > INT_MAX)
        return fail(message, root + ": no block size", outcome, Outcome::not_applicable);
    return true;
}

} // namespace

std::vector<record::Run> fiemap_runs(const std::vector<FileExtent>& extents, uint64_t block_size,
                                     uint64_t end_of_file, const btrfs_shared::SharedExtents* shared)
{
    // The extents as FIEMAP would report them, decoded by the per-file
    // reader's own decoder with the on-disk lengths the items tell.
    std::vector<struct fiemap_extent> reported;
    extents::OnDiskExtents on_disk;
    for (const FileExtent& e : extents) {
        if (e.is_hole())
            continue;
        struct fiemap_extent out;
        std::memset(&out, 0, sizeof out);
        out.fe_logical = e.file_offset;
        out.fe_length = e.num_bytes;
        if (e.is_inline()) {
            // The kernel rounds the inline piece's end up to a sector.
            uint64_t end = e.file_offset + e.num_bytes;
            out.fe_length = (end + block_size - 1) / block_size * block_size - e.file_offset;
            out.fe_flags = FIEMAP_EXTENT_DATA_INLINE | FIEMAP_EXTENT_NOT_ALIGNED;
        } else if (e.compression != 0) {
            out.fe_physical = e.disk_bytenr;
            out.fe_flags = FIEMAP_EXTENT_ENCODED;
            on_disk.push_back({e.disk_bytenr, e.disk_num_bytes});
        } else {
            out.fe_physical = e.disk_bytenr + e.extent_offset;
            if (e.kind == btrfs_items::ExtentKind::prealloc)
                out.fe_flags = FIEMAP_EXTENT_UNWRITTEN;
        }
        if (!e.is_inline() && shared != nullptr && shared->is_shared(e.disk_bytenr))
            out.fe_flags |= FIEMAP_EXTENT_SHARED;
        reported.push_back(out);
    }
    extents::sort_on_disk(on_disk);
    // With no end known, no hole is taken to end the file either.
    const uint64_t size = end_of_file == UINT64_MAX ? 0 : end_of_file;
    return runs_as_reported(reported, block_size, size, end_of_file, &on_disk);
}

Outcome scan(const std::string& root, const Options& options,
             const Deliver& deliver, std::string* message)
{
    Outcome outcome = Outcome::done;
    int fd = -1;
    struct stat64 root_status;
    if (!open_root(root, &fd, &root_status, message, &outcome)) {
        if (fd >= 0)
            close(fd);
        return outcome;
    }
    if (options.commit_first)
        syncfs(fd);

    Tree tree;
    tree.block_size = uint64_t(root_status.st_blksize);
    btrfs_search::SearchBuffer probe(4096);
    const int64_t top = btrfs_search::highest_inode(fd, probe);
    if (top < 0) {
        close(fd);
        const bool denied = top == -EPERM || top == -EACCES;
        *message = root + ": tree search: " + strerror(int(-top));
        return denied || top == -ENOTTY ? Outcome::not_applicable : Outcome::failed;
    }
    const unsigned threads = options.threads ? options.threads : default_threads();
    std::string error;
    bool read = top == 0 || (read_tree(fd, uint64_t(top), threads, &tree, &error) &&
                             make_runs(fd, tree, threads, &error));
    close(fd);
    if (!read) {
        *message = root + ": the subvolume's tree cannot be read: " + error;
        return Outcome::failed;
    }

    ScanInode* root_inode = find_inode(tree, root_status.st_ino);
    char* canonical = realpath(root.c_str(), nullptr);
    if (root_inode == nullptr || canonical == nullptr) {
        free(canonical);
        *message = root + ": the root is not in its subvolume's tree";
        return Outcome::not_applicable;
    }
    std::vector<std::string> mounts = options.mounts ? mount_table::points_below(*options.mounts, canonical)
                                                     : mount_table::points_below(options.mountinfo, canonical);
    free(canonical);

    if (!directories_form_a_tree(tree, root_inode, &error)) {
        *message = root + ": the subvolume's tree cannot be read: " + error;
        return Outcome::failed;
    }
    WalkContext context{tree, scan::territory_of(root),
                        std::unordered_set<std::string>(mounts.begin(), mounts.end()),
                        entry_prefix(root).size(), deliver};
    return walk_tree(context, root_inode, root) ? Outcome::done : Outcome::ended;
}

Outcome scan(const std::string& root, const Options& options,
             std::vector<record::Record>* records, std::string* message)
{
    return scan(root, options,
                [records](record::Record&& record) {
                    records->push_back(std::move(record));
                    return true;
                },
                message);
}

} // namespace btrfs_scan
