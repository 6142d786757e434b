// SPDX-License-Identifier: GPL-2.0-or-later
#include "sources/ext4-image-scan.h"

#include "kernel/extent-reader.h"
#include "record/severity.h"
#include "sources/record-handover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

extern "C" {
#include <et/com_err.h>
}
#include <ext2fs/ext2fs.h>
#include <ext2fs/ext3_extents.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

namespace ext4_image_scan {

namespace {

using namespace metadata_records;

// Inode table blocks read at once: 1 MiB, where the default of 8 blocks
// costs a read call per 128 inodes.
constexpr int kInodeScanBlocks = 256;
// Threads reading inode tables unless told otherwise.
constexpr unsigned kDefaultThreads = 4;

// What the walk needs of one inode.
struct InodeInfo {
    uint32_t mode = 0;
    uint32_t flags = 0;
    uint16_t links = 0;
    uint64_t size = 0;
    std::vector<record::Run> runs; // handed on, and dropped, when the walk meets the only name
    double severity = 1.0;
    bool measured = false; // a directory or regular file in use
    bool visited = false;
};

struct Entry {
    uint32_t hash = 0;
    uint32_t minor_hash = 0;
    ext2_ino_t ino = 0;
    std::string name;
};

struct Image {
    ext2_filsys fs = nullptr;
    ~Image()
    {
        if (fs != nullptr)
            ext2fs_close_free(&fs);
    }
};

std::string text_of(errcode_t err)
{
    static const bool registered = [] {
        initialize_ext2_error_table();
        return true;
    }();
    (void)registered;
    return error_message(err);
}

bool valid_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

using Pieces = std::vector<struct fiemap_extent>;

// A piece of `blocks` file system blocks as FIEMAP reports it, in bytes.
void add_piece(Pieces& pieces, uint64_t bs, uint64_t logical, uint64_t physical, uint64_t blocks, bool unwritten)
{
    struct fiemap_extent piece;
    std::memset(&piece, 0, sizeof piece);
    piece.fe_logical = logical * bs;
    piece.fe_physical = physical * bs;
    piece.fe_length = blocks * bs;
    piece.fe_flags = unwritten ? FIEMAP_EXTENT_UNWRITTEN : 0;
    pieces.push_back(piece);
}

struct BlockContext {
    Pieces* pieces;
    uint64_t block_size;
};

int collect_block(ext2_filsys, blk64_t* block, e2_blkcnt_t logical, blk64_t, int, void* data)
{
    BlockContext* context = static_cast<BlockContext*>(data);
    add_piece(*context->pieces, context->block_size, uint64_t(logical), *block, 1, false);
    return 0;
}

// The pieces of an extent tree held whole in the inode (depth 0: up to four
// extents, as most files have), read straight from it; false when the tree
// reaches into blocks of its own or its header is not a valid leaf header,
// for libext2fs to read and check.
bool pieces_in_inode(ext2_filsys fs, const ext2_inode* inode, Pieces* pieces)
{
    const unsigned char* root = reinterpret_cast<const unsigned char*>(inode->i_block);
    auto u16 = [root](size_t at) { return uint32_t(root[at]) | uint32_t(root[at + 1]) << 8; };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    const size_t kHeader = 12, kEntry = 12, kRootEntries = 4;
    const uint32_t entries = u16(2);
    if (u16(0) != EXT3_EXT_MAGIC || u16(6) != 0 || entries > kRootEntries || u16(4) > kRootEntries)
        return false;
    const size_t before = pieces->size();
    for (uint32_t i = 0; i < entries; ++i) {
        const size_t at = kHeader + i * kEntry;
        uint32_t length = u16(at + 4);
        const bool unwritten = length > EXT_INIT_MAX_LEN;
        if (unwritten)
            length -= EXT_INIT_MAX_LEN;
        const uint64_t start = uint64_t(u16(at + 6)) << 32 | u32(at + 8);
        if (length == 0 || start + length > ext2fs_blocks_count(fs->super)) {
            pieces->resize(before);
            return false;
        }
        add_piece(*pieces, fs->blocksize, u32(at), start, length, unwritten);
    }
    return true;
}

// The pieces FIEMAP reports for the inode's blocks.
errcode_t pieces_of(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode, Pieces* pieces)
{
    if (!(inode->i_flags & EXT4_EXTENTS_FL)) {
        BlockContext context{pieces, fs->blocksize};
        return ext2fs_block_iterate3(fs, ino, BLOCK_FLAG_DATA_ONLY | BLOCK_FLAG_READ_ONLY, nullptr, collect_block,
                                     &context);
    }
    if (pieces_in_inode(fs, inode, pieces))
        return 0;
    ext2_extent_handle_t handle;
    errcode_t err = ext2fs_extent_open2(fs, ino, inode, &handle);
    if (err)
        return err;
    ext2fs_extent extent;
    for (int op = EXT2_EXTENT_ROOT;; op = EXT2_EXTENT_NEXT_LEAF) {
        err = ext2fs_extent_get(handle, op, &extent);
        if (err)
            break;
        if ((extent.e_flags & EXT2_EXTENT_FLAGS_LEAF) && extent.e_len > 0)
            add_piece(*pieces, fs->blocksize, extent.e_lblk, extent.e_pblk, extent.e_len,
                      extent.e_flags & EXT2_EXTENT_FLAGS_UNINIT);
    }
    ext2fs_extent_free(handle);
    return err == EXT2_ET_EXTENT_NO_NEXT || err == EXT2_ET_NO_CURRENT_NODE ? 0 : err;
}

// The runs FIEMAP reports for the inode, in file system blocks.
errcode_t runs_of(ext2_filsys fs, ext2_ino_t ino, ext2_inode* inode, InodeInfo* info)
{
    const uint64_t bs = fs->blocksize;
    if (inode->i_flags & EXT4_INLINE_DATA_FL) {
        size_t capacity = 0;
        errcode_t err = ext2fs_inline_data_size(fs, ino, &capacity);
        if (err)
            return err;
        uint64_t length = std::min<uint64_t>(capacity, info->size);
        // Inline data has no position of its own, as the per-file reader
        // records it: one piece on no block.
        if (length > 0)
            info->runs.push_back({0, (length - 1) / bs + 1, record::inline_data});
        return 0;
    }
    thread_local Pieces pieces;
    pieces.clear();
    errcode_t err = pieces_of(fs, ino, inode, &pieces);
    // A directory's blocks are all its own, as the per-file reader has them.
    const uint64_t end_of_file = LINUX_S_ISREG(inode->i_mode) ? info->size : UINT64_MAX;
    if (!err)
        info->runs = runs_as_reported(pieces, bs, info->size, end_of_file);
    return err;
}

bool open_image(const std::string& source, Image* image, std::string* message)
{
    errcode_t err = ext2fs_open2(source.c_str(), nullptr, EXT2_FLAG_64BITS, 0, 0, unix_io_manager, &image->fs);
    if (err) {
        image->fs = nullptr;
        *message = source + ": not an ext2/3/4 file system: " + text_of(err);
        return false;
    }
    ext2_super_block* sb = image->fs->super;
    if (ext2fs_has_feature_journal_needs_recovery(sb))
        *message = source + ": the journal holds changes not yet written to the file system";
    else if (ext2fs_has_feature_casefold(sb) || ext2fs_has_feature_encrypt(sb))
        *message = source + ": names are folded or encrypted, as only the kernel reads them";
    return message->empty();
}

// Reads one block group's inode table into `inodes`: each inode in use that
// the walk may meet, with its runs. The done-group callback ends the scan
// before it reads the next group's table.
errcode_t stop_after_group(ext2_filsys, ext2_inode_scan, dgrp_t, void*) { return EXT2_ET_CANCEL_REQUESTED; }

bool read_group(ext2_filsys fs, dgrp_t group, std::vector<InodeInfo>& inodes, std::string* error)
{
    ext2_inode_scan scan;
    errcode_t err = ext2fs_open_inode_scan(fs, kInodeScanBlocks, &scan);
    if (err) {
        *error = "inode tables: " + text_of(err);
        return false;
    }
    std::unique_ptr<std::remove_pointer_t<ext2_inode_scan>, void (*)(ext2_inode_scan)> closer(
        scan, ext2fs_close_inode_scan);
    ext2fs_inode_scan_flags(scan, EXT2_SF_SKIP_MISSING_ITABLE | EXT2_SF_DO_LAZY, 0);
    ext2fs_set_inode_callback(scan, stop_after_group, nullptr);
    err = ext2fs_inode_scan_goto_blockgroup(scan, int(group));
    if (err) {
        *error = "inode table of group " + std::to_string(group) + ": " + text_of(err);
        return false;
    }
    std::vector<char> buffer(EXT2_INODE_SIZE(fs->super));
    ext2_inode* inode = reinterpret_cast<ext2_inode*>(buffer.data());
    for (;;) {
        ext2_ino_t ino;
        err = ext2fs_get_next_inode_full(scan, &ino, inode, int(buffer.size()));
        if (err == EXT2_ET_BAD_BLOCK_IN_INODE_TABLE)
            continue;
        if (err == EXT2_ET_CANCEL_REQUESTED || (!err && ino == 0))
            return true;
        if (err) {
            *error = "inode tables: " + text_of(err);
            return false;
        }
        if (ino >= inodes.size() || inode->i_links_count == 0 ||
            (!LINUX_S_ISDIR(inode->i_mode) && !LINUX_S_ISREG(inode->i_mode)))
            continue;
        InodeInfo& info = inodes[ino];
        info.mode = inode->i_mode;
        info.flags = inode->i_flags;
        info.links = inode->i_links_count;
        info.size = EXT2_I_SIZE(inode);
        info.measured = true;
        err = runs_of(fs, ino, inode, &info);
        if (err) {
            *error = "inode " + std::to_string(ino) + ": " + text_of(err);
            return false;
        }
        info.severity = severity::of_runs(info.runs, int64_t(fs->blocksize));
    }
}

// The inode tables, read on threads of their own a block group at a time,
// lowest groups first, each thread through its own libext2fs handle (they
// are not safe to share); the walk waits only for the group of the inode it
// meets. An inode's runs are dropped once the walk has handed them on.
class InodeTables {
public:
    InodeTables(const std::string& source, ext2_filsys fs, unsigned threads,
                const std::function<void(uint32_t)>& before_group)
        : before_group_(before_group), inodes_(size_t(fs->super->s_inodes_count) + 1), groups_(fs->group_desc_count),
          per_group_(fs->super->s_inodes_per_group), ready_(new std::atomic<bool>[groups_])
    {
        for (dgrp_t g = 0; g < groups_; ++g)
            ready_[g].store(false, std::memory_order_relaxed);
        threads = std::max(1u, std::min<unsigned>(threads, groups_));
        for (unsigned t = 0; t < threads; ++t)
            readers_.emplace_back([this, source] { read_groups(source); });
    }
    ~InodeTables() { stop(); }

    // The inode `ino`, once its group is read; null with `*error` set when
    // its group could not be read.
    InodeInfo* at(ext2_ino_t ino, std::string* error)
    {
        const dgrp_t group = (ino - 1) / per_group_;
        if (ino == 0 || ino >= inodes_.size() || group >= groups_) {
            *error = "inode " + std::to_string(ino) + " lies outside the inode tables";
            return nullptr;
        }
        if (!ready_[group].load(std::memory_order_acquire)) {
            std::unique_lock<std::mutex> hold(mutex_);
            read_.wait(hold, [&] { return ready_[group].load(std::memory_order_relaxed) || !error_.empty(); });
            if (!ready_[group].load(std::memory_order_relaxed)) {
                *error = error_;
                return nullptr;
            }
        }
        return &inodes_[ino];
    }

    // Ends the reading; true when every group was read, else `*error` says
    // what failed.
    bool stop(std::string* error = nullptr)
    {
        quit_.store(true);
        for (std::thread& reader : readers_)
            reader.join();
        readers_.clear();
        std::lock_guard<std::mutex> hold(mutex_);
        if (error != nullptr)
            *error = error_;
        return error_.empty();
    }
    // Reads every group still unread; true when all were read.
    bool finish(std::string* error)
    {
        for (std::thread& reader : readers_)
            reader.join();
        readers_.clear();
        return stop(error);
    }

private:
    void read_groups(const std::string& source)
    {
        Image image;
        std::string error;
        if (!open_image(source, &image, &error))
            return fail(error);
        for (dgrp_t group; !quit_.load() && (group = next_.fetch_add(1)) < groups_;) {
            if (before_group_)
                before_group_(group);
            if (!read_group(image.fs, group, inodes_, &error))
                return fail(error);
            std::lock_guard<std::mutex> hold(mutex_);
            ready_[group].store(true, std::memory_order_release);
            read_.notify_all();
        }
    }
    void fail(const std::string& error)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (error_.empty())
            error_ = error;
        quit_.store(true);
        read_.notify_all();
    }

    const std::function<void(uint32_t)> before_group_;
    std::vector<InodeInfo> inodes_; // each slot written by the thread reading its group, before it is ready
    const dgrp_t groups_;
    const uint32_t per_group_;
    std::unique_ptr<std::atomic<bool>[]> ready_;
    std::atomic<dgrp_t> next_{0};
    std::atomic<bool> quit_{false};
    std::mutex mutex_;
    std::condition_variable read_;
    std::string error_;
    std::vector<std::thread> readers_;
};

struct DirContext {
    std::vector<Entry>* entries;
    ext2_ino_t inode_count;
    bool malformed = false;
};

int collect_entry(ext2_ino_t, int kind, ext2_dir_entry* dirent, int, int, char*, void* data)
{
    DirContext* context = static_cast<DirContext*>(data);
    if (kind == DIRENT_DOT_FILE || kind == DIRENT_DOT_DOT_FILE)
        return 0;
    Entry entry;
    entry.ino = dirent->inode;
    entry.name.assign(dirent->name, size_t(ext2fs_dirent_name_len(dirent)));
    // Directories kept inline report their parent as an ordinary entry.
    if (entry.name == "..")
        return 0;
    if (entry.ino == 0 || entry.ino > context->inode_count || !valid_name(entry.name)) {
        context->malformed = true;
        return DIRENT_ABORT;
    }
    context->entries->push_back(std::move(entry));
    return 0;
}

// The hash variant the kernel's readdir sorts the directory by.
int hash_version_of(ext2_filsys fs, ext2_ino_t dir, const InodeInfo& info)
{
    int version = fs->super->s_def_hash_version;
    if (info.flags & EXT2_INDEX_FL) {
        blk64_t physical = 0;
        std::vector<char> block(fs->blocksize);
        if (ext2fs_bmap2(fs, dir, nullptr, nullptr, 0, 0, nullptr, &physical) == 0 && physical != 0 &&
            io_channel_read_blk64(fs->io, physical, 1, block.data()) == 0) {
            const ext2_dx_root_info* root = reinterpret_cast<const ext2_dx_root_info*>(block.data() + 24);
            version = root->hash_version;
        }
    }
    if (version <= EXT2_HASH_TEA && (fs->super->s_flags & EXT2_FLAGS_UNSIGNED_HASH))
        version += 3;
    return version;
}

// The directory's entries in the kernel's readdir order: with hashed
// directories (dir_index) ext4 hands out every directory it may index, one
// block long or indexed, in hash order; others go in block order.
bool entries_of(ext2_filsys fs, ext2_ino_t dir, const InodeInfo& info, std::vector<Entry>* entries,
                std::string* error)
{
    DirContext context{entries, fs->super->s_inodes_count};
    // The inline flag is for directories held in their inode only: on a
    // block directory it makes the iteration fail.
    const int flags = (info.flags & EXT4_INLINE_DATA_FL) ? DIRENT_FLAG_INCLUDE_INLINE_DATA : 0;
    errcode_t err = ext2fs_dir_iterate2(fs, dir, flags, nullptr, collect_entry, &context);
    if (context.malformed) {
        *error = "directory inode " + std::to_string(dir) + " holds a malformed entry";
        return false;
    }
    if (err) {
        *error = "directory inode " + std::to_string(dir) + ": " + text_of(err);
        return false;
    }
    const bool hashed = ext2fs_has_feature_dir_index(fs->super) &&
                        ((info.flags & EXT2_INDEX_FL) || info.size == fs->blocksize ||
                         (info.flags & EXT4_INLINE_DATA_FL));
    if (!hashed)
        return true;
    const int version = hash_version_of(fs, dir, info);
    for (Entry& e : *entries) {
        ext2_dirhash_t hash = 0, minor = 0;
        ext2fs_dirhash2(version, e.name.data(), int(e.name.size()), nullptr, 0,
                        fs->super->s_hash_seed, &hash, &minor);
        e.hash = hash;
        e.minor_hash = minor;
    }
    std::stable_sort(entries->begin(), entries->end(), [](const Entry& a, const Entry& b) {
        return a.hash != b.hash ? a.hash < b.hash : a.minor_hash < b.minor_hash;
    });
    return true;
}

// A directory the walk is in: its entries, and how much of the walk's one
// path buffer names it, so that a deep tree holds its path once rather than
// once per level.
struct Frame {
    std::vector<Entry> entries;
    size_t prefix_length = 0;
    size_t next = 0;
};

// Preorder from `root`, each directory read when the walk reaches it.
// False on a malformed directory (`*error` says which) or when the consumer
// ended the scan (`*ended` set).
bool walk(ext2_filsys fs, InodeTables& inodes, ext2_ino_t root, const std::string& root_name,
          const Deliver& deliver, bool* ended, std::string* error)
{
    std::vector<Frame> stack;
    // The prefix of the directory on top of the stack, and of each below
    // it up to its frame's length: every deeper prefix extends the one
    // above it.
    std::string prefix;
    auto visit = [&](ext2_ino_t ino, const std::string& name) {
        InodeInfo* found = inodes.at(ino, error);
        if (found == nullptr)
            return false;
        InodeInfo& info = *found;
        if (!info.measured)
            return true;
        // A file of several names is met once per name; a directory is
        // entered once.
        const bool dir = LINUX_S_ISDIR(info.mode);
        const bool last_meeting = dir ? !info.visited : info.links <= 1;
        std::vector<record::Run> runs = last_meeting ? std::move(info.runs) : info.runs;
        if (!deliver(make_record(name, std::move(runs), info.severity, dir, info.size))) {
            *ended = true;
            return false;
        }
        if (!dir)
            return true;
        if (info.visited) {
            *error = "directory inode " + std::to_string(ino) + " is entered twice";
            return false;
        }
        info.visited = true;
        Frame frame;
        prefix = entry_prefix(name);
        frame.prefix_length = prefix.size();
        if (!entries_of(fs, ino, info, &frame.entries, error))
            return false;
        stack.push_back(std::move(frame));
        return true;
    };
    if (!visit(root, root_name))
        return false;
    while (!stack.empty()) {
        Frame& frame = stack.back();
        if (frame.next == frame.entries.size()) {
            stack.pop_back();
            continue;
        }
        const Entry& entry = frame.entries[frame.next++];
        prefix.resize(frame.prefix_length);
        std::string name = prefix + entry.name;
        if (!visit(entry.ino, name))
            return false;
    }
    return true;
}

} // namespace

std::string unsafe_reason(const std::string& source, const mount_table::Table& table,
                          const std::string& block_class)
{
    const mount_table::Mount* writable = mount_table::writable_mount_over(table, source, block_class);
    if (writable == nullptr)
        return "";
    const std::string number =
        std::to_string(major(writable->device)) + ":" + std::to_string(minor(writable->device));
    struct stat st;
    const bool twin = stat(source.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev != writable->device;
    return source + " is mounted read-write (device " + number + (twin ? ", a loop device of the same image" : "") +
           "): reading it behind the kernel's back could see half-written metadata";
}

Outcome scan(const std::string& source, const Options& options,
             const Deliver& deliver, std::string* message)
{
    mount_table::Table table;
    std::string table_error;
    if (!mount_table::read(options.mountinfo, &table, &table_error)) {
        *message = options.mountinfo + ": " + table_error + ": whether " + source +
                   " is mounted read-write is not known";
        return Outcome::not_applicable;
    }
    std::string unsafe = unsafe_reason(source, table, options.block_class);
    if (!unsafe.empty()) {
        *message = unsafe;
        return Outcome::not_applicable;
    }
    Image image;
    if (!open_image(source, &image, message))
        return Outcome::not_applicable;
    ext2_filsys fs = image.fs;
    ext2_ino_t root = 0;
    errcode_t err = ext2fs_namei(fs, EXT2_ROOT_INO, EXT2_ROOT_INO, options.inside.c_str(), &root);
    if (err) {
        *message = source + ":" + options.inside + ": " + text_of(err);
        return Outcome::not_applicable;
    }
    InodeTables inodes(source, fs, options.threads ? options.threads : kDefaultThreads, options.before_group);
    const std::string& name_root = options.name_root.empty() ? source : options.name_root;
    std::string error;
    const Outcome outcome = handed_over(
        [&](const Deliver& hand_on) {
            bool ended = false;
            if (!walk(fs, inodes, root, name_root, hand_on, &ended, &error))
                return ended ? Outcome::ended : Outcome::failed;
            // An inode table the walk did not need fails the scan too, as a
            // file system whose metadata cannot be read whole.
            return inodes.finish(&error) ? Outcome::done : Outcome::failed;
        },
        deliver);
    if (outcome == Outcome::failed)
        *message = source + ": the file system's metadata cannot be read: " + error;
    return outcome;
}

} // namespace ext4_image_scan
