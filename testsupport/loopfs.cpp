// SPDX-License-Identifier: GPL-2.0-or-later
#include "loopfs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>

namespace testsupport {

namespace {

// Sets up throwaway file systems, fills them with files of chosen extent layouts and reads the
// layouts back through filefrag. The LoopFs constructor goes from temporary directory and image
// through mkfs and losetup to the mount, stopping at the first failure; tmpfs is mounted without
// an image. The destructor undoes what was reached, going by `mounted_`, `device_` and the stored
// paths. Tools run through the shell, with paths quoted by shell_quote. Several file writers end
// in finish, which syncs, closes and reports errno, so the blocks are allocated before a layout is
// read.
bool set_error(std::string* error, const std::string& text)
{
    if (error) *error = text;
    return false;
}

// Reads errno when called, so a caller that cleans up first has to save and restore it, as finish
// does.
bool set_errno_error(std::string* error, const std::string& what, const std::string& path)
{
    return set_error(error, what + " " + path + ": " + std::strerror(errno));
}

// `tool` goes into the shell command unquoted, so it must be a plain command name.
bool tool_exists(const std::string& tool)
{
    return run_command("command -v " + tool + " >/dev/null") == 0;
}

std::string temp_base()
{
    const char* tmpdir = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset.
    return tmpdir && *tmpdir ? tmpdir : "/tmp";
}

// Strips only the end; leading blanks stay. Text of nothing but blanks becomes empty.
std::string trim(const std::string& text)
{
    size_t end = text.find_last_not_of(" \t\r\n");
    return end == std::string::npos ? std::string() : text.substr(0, end + 1);
}

// Runs `cmd` up to `tries` times, pausing between tries: unmounting and
// detaching can briefly fail while a FUSE daemon or udev still holds on.
bool run_with_retries(const std::string& cmd, int tries, std::string* output)
{
    for (int i = 0; i < tries; ++i) {
        if (run_command(cmd, output) == 0) return true;
        // Also sleeps after the last failed try, so 20 tries add about two seconds of waiting.
        // `output` ends up with the last try's text, because run_command clears it each time.
        usleep(100 * 1000);
    }
    return false;
}

// An empty result means the type is unknown. The first word must be the tool's name, because
// fs_unavailable_reason cuts it off to look the tool up; "true" lets tmpfs, which needs no
// formatting, pass that check.
std::string mkfs_command(const std::string& fstype)
{
    if (fstype == "ext4") return "mkfs.ext4 -q -F";
    if (fstype == "xfs") return "mkfs.xfs -q -f";
    if (fstype == "btrfs") return "mkfs.btrfs -q -f";
    if (fstype == "ntfs") return "mkntfs -q -F -f";
    if (fstype == "tmpfs") return "true";
    return "";
}

// A block-sized buffer of recognisable, incompressible-enough content.
std::vector<char> pattern(size_t bytes, unsigned seed)
{
    std::vector<char> data(bytes);
    uint32_t x = seed * 2654435761u + 1;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        // The top byte is used because the low bits of such a generator repeat after short
        // periods. The same seed gives the same bytes each time.
        c = char(x >> 24);
    }
    return data;
}

bool write_all(int fd, const char* data, size_t bytes)
{
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. On false,
    // errno is still that of the failed write.
    while (bytes > 0) {
        ssize_t n = write(fd, data, bytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        bytes -= size_t(n);
    }
    return true;
}

bool pwrite_all(int fd, const char* data, size_t bytes, off_t offset)
{
    while (bytes > 0) {
        ssize_t n = pwrite(fd, data, bytes, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        bytes -= size_t(n);
        // pwrite leaves the file position alone, so the offset has to be advanced by hand.
        offset += n;
    }
    return true;
}

// Closes `fd`; on the error path keeps the errno of the failure.
bool finish(int fd, bool good, std::string* error, const std::string& what, const std::string& path)
{
    if (!good) {
        int saved = errno;
        close(fd);
        errno = saved;
        return set_errno_error(error, what, path);
    }
    // File systems may put off allocating blocks until write-back. Syncing here settles the layout
    // before filefrag looks at it, and brings out late write errors.
    if (fsync(fd) != 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return set_errno_error(error, "fsync", path);
    }
    if (close(fd) != 0) return set_errno_error(error, "close", path);
    return true;
}

// Empties a file that already exists. Returns -1 with errno set on failure, and the caller owns
// the descriptor.
int create_file(const std::string& path, int extra_flags = 0)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extra_flags, 0644);
}

} // namespace

// popen hands over a single stream, so standard error goes through a temporary file that is read
// once the command has ended. Unlike in run_command, both strings must be given. The result is the
// exit status, or -1 when the command could not be started or did not exit normally.
int run_process(const std::string& cmd, std::string* out, std::string* err)
{
    char name[] = "/tmp/run-process-stderr-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0) return -1;
    // Only the name is needed, as the shell opens the file again for the redirection.
    close(fd);
    out->clear();
    err->clear();
    // The parentheses make the redirections cover the whole of `cmd`, even a list or a pipeline.
    // Input from /dev/null gives a tool that prompts an end of file instead of a wait.
    std::string full = "( " + cmd + " ) 2>" + shell_quote(name) + " </dev/null";
    int status = -1;
    if (FILE* pipe = popen(full.c_str(), "r")) {
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out->append(buffer, n);
        int raw = pclose(pipe);
        if (raw != -1 && WIFEXITED(raw)) status = WEXITSTATUS(raw);
    }
    if (FILE* in = std::fopen(name, "r")) {
        char buffer[4096];
        for (size_t n; (n = fread(buffer, 1, sizeof buffer, in)) > 0;) err->append(buffer, n);
        std::fclose(in);
    }
    unlink(name);
    return status;
}

// Mixes standard error into the output, in contrast to run_process. Returns the exit status, or -1
// when the command could not be started or was ended by a signal.
int run_command(const std::string& cmd, std::string* output)
{
    if (output) output->clear();
    std::string full = "( " + cmd + " ) 2>&1";
    FILE* pipe = popen(full.c_str(), "r");
    if (!pipe) return -1;
    char buffer[4096];
    size_t n;
    // The pipe is drained even when nobody wants the output; otherwise a talkative command could
    // block on a full pipe or die writing to a closed one.
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        if (output) output->append(buffer, n);
    int status = pclose(pipe);
    if (status == -1 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

std::string shell_quote(const std::string& text)
{
    std::string quoted = "'";
    for (char c : text) {
        // Nothing can be escaped inside single quotes, so a quote closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

std::string loop_unavailable_reason()
{
    // Worked out once per process and then kept, so a loop device that is freed or used up later
    // does not change the answer.
    static const std::string reason = [] {
        if (geteuid() != 0)
            return std::string("needs root to loop-mount file system images (uid is ") +
                   std::to_string(geteuid()) + ")";
        if (!tool_exists("losetup")) return std::string("losetup (util-linux) is not installed");
        std::string output;
        if (run_command("losetup --find", &output) != 0)
            return "no free loop device: " + trim(output);
        if (!tool_exists("mkfs.ext4")) return std::string("mkfs.ext4 (e2fsprogs) is not installed");
        return std::string();
    }();
    return reason;
}

std::string fs_unavailable_reason(const std::string& fstype)
{
    std::string reason = loop_unavailable_reason();
    if (!reason.empty()) return reason;
    std::string mkfs = mkfs_command(fstype);
    if (mkfs.empty()) return "unknown file system type " + fstype;
    // "mkfs.xfs -q -f" gives "mkfs.xfs".
    std::string tool = mkfs.substr(0, mkfs.find(' '));
    if (!tool_exists(tool)) return tool + " is not installed";
    // ntfs is mounted through FUSE, which takes both the mount program and access to the device
    // node.
    if (fstype == "ntfs") {
        if (!tool_exists("ntfs-3g")) return "ntfs-3g is not installed";
        if (access("/dev/fuse", R_OK | W_OK) != 0) return "/dev/fuse is not available";
    }
    return std::string();
}

// A failed step is recorded through fail and ends the setup early, so the object exists either way
// and its members show how far it got. If even mkdtemp fails, all the paths are still empty and
// the destructor removes nothing.
LoopFs::LoopFs(const std::string& fstype, unsigned size_mib, const std::string& mkfs_options)
    : fstype_(fstype)
{
    std::string pattern_dir = temp_base() + "/loopfs-" + fstype + "-XXXXXX";
    // mkdtemp replaces the X's in place, so it needs a writable buffer with its own terminator.
    std::vector<char> name(pattern_dir.begin(), pattern_dir.end());
    name.push_back('\0');
    if (!mkdtemp(name.data())) {
        fail("mkdtemp " + pattern_dir, std::strerror(errno));
        return;
    }
    dir_ = name.data();
    image_ = dir_ + "/image.img";
    mountpoint_ = dir_ + "/mnt";

    if (mkdir(mountpoint_.c_str(), 0755) != 0) {
        fail("mkdir " + mountpoint_, std::strerror(errno));
        return;
    }
    if (fstype_ == "tmpfs") {
        // An empty `image_` tells the destructor that there is no image file to remove.
        image_.clear();
        mount_tmpfs(size_mib);
        return;
    }
    int fd = open(image_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // The image starts out sparse: 512 MiB gives a file size of 536870912 bytes, but space is
    // taken only as blocks are written.
    if (fd < 0 || ftruncate(fd, off_t(size_mib) << 20) != 0) {
        fail("creating " + image_, std::strerror(errno));
        if (fd >= 0) close(fd);
        return;
    }
    close(fd);
    if (format(mkfs_options) && attach()) mount();
}

// The order matters: a mounted file system keeps its loop device busy, and the directories must be
// empty before rmdir takes them. As rmdir does not descend, a mount that could not be undone keeps
// its contents.
LoopFs::~LoopFs()
{
    if (mounted_) umount_mountpoint();
    detach();
    if (!image_.empty()) unlink(image_.c_str());
    if (!mountpoint_.empty()) rmdir(mountpoint_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
}

std::string LoopFs::path(const std::string& name) const
{
    return mountpoint_ + "/" + name;
}

bool LoopFs::remount_readonly()
{
    std::string output;
    if (!mounted_) return false;
    return run_command("mount -o remount,ro " + shell_quote(mountpoint_), &output) == 0 ||
           fail("remount read-only", output);
}

// Refused for tmpfs, whose contents would vanish with the unmount. For the other types the loop
// device stays attached, so mount can use `device_` again.
bool LoopFs::remount()
{
    if (!mounted_ || fstype_ == "tmpfs") return false;
    return umount_mountpoint() && mount();
}

// Can be called again, since an unmounted file system and an empty `device_` are both skipped.
// After a failed umount it returns false and leaves the device attached, even when the lazy
// fallback has cleared `mounted_`.
bool LoopFs::unmount()
{
    if (mounted_ && !umount_mountpoint()) return false;
    detach();
    return true;
}

// Always returns false, so that callers can chain it after a failed command.
bool LoopFs::fail(const std::string& what, const std::string& output)
{
    std::string text = fstype_ + " image: " + what + " failed";
    std::string detail = trim(output);
    if (!detail.empty()) text += ": " + detail;
    // Keeps the first failure, since later ones may merely follow from it.
    if (error_.empty()) error_ = text;
    return false;
}

bool LoopFs::format(const std::string& mkfs_options)
{
    std::string mkfs = mkfs_command(fstype_);
    if (mkfs.empty()) return fail("choosing mkfs", "unknown type");
    std::string output;
    std::string options = mkfs_options;
    // mkfs.ext4 may choose smaller blocks for a small image, so 4096 is set unless the options
    // contain "-b" anywhere.
    if (fstype_ == "ext4" && options.find("-b") == std::string::npos) options = "-b 4096 " + options;
    std::string cmd = mkfs + " " + options + " " + shell_quote(image_);
    return run_command(cmd, &output) == 0 || fail(cmd, output);
}

bool LoopFs::attach()
{
    std::string output;
    // --find --show attaches exactly our image to a free device and tells
    // which one, so teardown never touches another test's device.
    if (run_command("losetup --find --show " + shell_quote(image_), &output) != 0)
        return fail("losetup", output);
    device_ = trim(output);
    // 9 is the length of "/dev/loop". Any other answer is cleared from `device_`, so that detach
    // does not act on it.
    if (device_.compare(0, 9, "/dev/loop") != 0) {
        std::string got = device_;
        device_.clear();
        return fail("losetup", "unexpected answer " + got);
    }
    return true;
}

bool LoopFs::mount()
{
    std::string output;
    std::string cmd = fstype_ == "ntfs"
        ? "ntfs-3g " + shell_quote(device_) + " " + shell_quote(mountpoint_)
        : "mount -t " + fstype_ + " " + shell_quote(device_) + " " + shell_quote(mountpoint_);
    if (run_command(cmd, &output) != 0) return fail(cmd, output);
    mounted_ = true;
    return true;
}

bool LoopFs::mount_tmpfs(unsigned size_mib)
{
    std::string output;
    std::string cmd = "mount -t tmpfs -o size=" + std::to_string(size_mib) + "m tmpfs " +
                      shell_quote(mountpoint_);
    if (run_command(cmd, &output) != 0) return fail(cmd, output);
    mounted_ = true;
    return true;
}

bool LoopFs::umount_mountpoint()
{
    std::string output;
    std::string target = shell_quote(mountpoint_);
    if (run_with_retries("umount " + target, 20, &output)) {
        mounted_ = false;
        return true;
    }
    fail("umount", output);
    // Still busy: detach it lazily so that nothing stays mounted behind us.
    if (run_command("umount -l " + target) == 0) mounted_ = false;
    return false;
}

void LoopFs::detach()
{
    // Empty means that nothing is attached. The name is cleared below even when losetup fails, so
    // each attached device gets one round of tries.
    if (device_.empty()) return;
    std::string output;
    if (!run_with_retries("losetup -d " + shell_quote(device_), 20, &output))
        fail("losetup -d " + device_, output);
    device_.clear();
}

std::ostream& operator<<(std::ostream& out, const Run& run)
{
    return out << "{logical " << run.logical << ", physical " << run.physical << ", length "
               << run.length << "}";
}

std::vector<Run> filefrag_runs(const std::string& path, unsigned block_size, std::string* error)
{
    std::vector<Run> runs;
    std::string output;
    // -e prints extent lines also when filefrag has to fall back to FIBMAP.
    std::string cmd = "filefrag -v -e -b" + std::to_string(block_size) + " " + shell_quote(path);
    if (run_command(cmd, &output) != 0) {
        set_error(error, cmd + ": " + trim(output));
        return runs;
    }
    // Tells a file without extents, for which filefrag prints a count line such as "0 extents
    // found", from output that could not be understood. Only the latter sets `error`; both return
    // an empty list.
    bool saw_count = false;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        unsigned index;
        uint64_t logical_first, logical_last, physical_first, physical_last, length;
        // Extent lines start with a number, headings do not, so six converted values pick them
        // out. "0: 0.. 255: 34816.. 35071: 256:" gives logical 0, physical 34816 and, from the
        // inclusive range, length 256.
        if (std::sscanf(line.c_str(), "%u:%" SCNu64 "..%" SCNu64 ":%" SCNu64 "..%" SCNu64 ":%" SCNu64 ":",
                        &index, &logical_first, &logical_last, &physical_first, &physical_last,
                        &length) == 6) {
            if (line.find("inline") != std::string::npos) {
                // Data stored in the metadata is listed in bytes.
                uint64_t bytes = physical_last - physical_first + 1;
                // Rounds up to whole blocks: a range 0..999 is 1000 bytes, and 999 / 4096 + 1
                // makes 1 block.
                runs.push_back({logical_first / block_size, physical_first / block_size,
                                (bytes - 1) / block_size + 1});
            } else {
                // The length column drops a partial last block; the range does not.
                runs.push_back({logical_first, physical_first, physical_last - physical_first + 1});
            }
            // An extent without flags ends with its length ("8:").
            const size_t last_word = line.find_last_of(' ');
            if (last_word != std::string::npos && line.back() != ':')
                runs.back().flags = line.substr(last_word + 1);
        } else if (line.find(" found") != std::string::npos &&
                   (line.find(" extent") != std::string::npos)) {
            saw_count = true;
        }
    }
    if (runs.empty() && !saw_count) set_error(error, cmd + " printed no extents: " + trim(output));
    return runs;
}

// Compares only neighbours in the list, and only their physical places. {physical 100, length 8}
// followed by {physical 108, length 4} becomes one run of 12, which keeps the logical start and
// flags of the first. After a join over a hole, logical blocks can no longer be worked out from
// the run.
std::vector<Run> merge_touching(const std::vector<Run>& runs)
{
    std::vector<Run> merged;
    for (const Run& run : runs) {
        if (!merged.empty() && merged.back().physical + merged.back().length == run.physical)
            merged.back().length += run.length;
        else
            merged.push_back(run);
    }
    return merged;
}

bool write_empty(const std::string& path, std::string* error)
{
    int fd = create_file(path);
    if (fd < 0) return set_errno_error(error, "create", path);
    return finish(fd, true, error, "write", path);
}

bool write_contiguous(const std::string& path, uint64_t bytes, std::string* error)
{
    int fd = create_file(path);
    if (fd < 0) return set_errno_error(error, "create", path);
    const std::vector<char> data = pattern(1 << 20, 1);
    bool good = true;
    // The same 1 MiB of pattern is repeated and the last piece cut to fit: 2.5 MiB is written as
    // 1, 1 and 0.5 MiB.
    for (uint64_t left = bytes; good && left > 0;) {
        size_t n = size_t(std::min<uint64_t>(left, data.size()));
        good = write_all(fd, data.data(), n);
        left -= n;
    }
    return finish(fd, good, error, "write", path);
}

bool write_interleaved(const std::vector<std::string>& paths, uint64_t bytes_each, std::string* error)
{
    std::vector<int> fds;
    bool good = true;
    for (const std::string& path : paths) {
        int fd = create_file(path, O_APPEND);
        if (fd < 0) {
            set_errno_error(error, "create", path);
            good = false;
            // The files opened so far are still closed at the end; `good` being false skips the
            // writing.
            break;
        }
        fds.push_back(fd);
    }
    // 64 KiB is the largest chunk used below, 8 KiB times 8, so no write reads past this buffer.
    const std::vector<char> data = pattern(64 << 10, 2);
    std::vector<uint64_t> written(fds.size(), 0);
    for (unsigned round = 0; good; ++round) {
        bool any = false;
        for (size_t i = 0; good && i < fds.size(); ++i) {
            if (written[i] >= bytes_each) continue;
            // Chunk sizes step through 8..64 KiB so no two files keep in step.
            uint64_t chunk = uint64_t(8 << 10) * (1 + (round * 3 + i * 5) % 8);
            // In round 0 the first three files get 8, 48 and 24 KiB. The last chunk of a file is
            // cut to what is left.
            size_t n = size_t(std::min(chunk, bytes_each - written[i]));
            // Syncing after each append makes the file system allocate that chunk before the next
            // file asks for its own. Without it, each file could be gathered in memory and laid
            // down in one piece.
            good = write_all(fds[i], data.data(), n) && fsync(fds[i]) == 0;
            if (!good) set_errno_error(error, "append", paths[i]);
            written[i] += n;
            any = true;
        }
        if (!any) break;
    }
    // Closes each descriptor even after a failure, but reports a close error only if nothing
    // failed before.
    for (int fd : fds)
        if (close(fd) != 0 && good) good = set_errno_error(error, "close", "interleaved file");
    return good;
}

bool write_separate_pieces(const std::string& path, unsigned pieces, unsigned block_size,
                           std::string* error)
{
    // Zero needs its own way out, because 0 * 2 - 1 would wrap around to a huge unsigned count.
    if (pieces == 0) return write_empty(path, error);
    // 3 pieces take 5 blocks: 0, 2 and 4 stay while 1 and 3 are freed.
    uint64_t blocks = uint64_t(pieces) * 2 - 1;
    if (!write_contiguous(path, blocks * block_size, error)) return false;
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return set_errno_error(error, "open", path);
    bool good = true;
    // Freeing every second block leaves the others where they are, so no two
    // remaining pieces touch on the device.
    for (uint64_t b = 1; good && b < blocks; b += 2)
        good = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(b * block_size),
                         off_t(block_size)) == 0;
    return finish(fd, good, error, "punch hole in", path);
}

bool write_split_preallocated(const std::string& path, unsigned blocks, unsigned stride,
                              unsigned block_size, std::string* error)
{
    int fd = create_file(path);
    if (fd < 0) return set_errno_error(error, "create", path);
    // Reserves the blocks as unwritten. Writing single blocks into them then splits the extents
    // into written and unwritten ones, though the places on the device may still adjoin.
    bool good = fallocate(fd, 0, 0, off_t(uint64_t(blocks) * block_size)) == 0;
    if (!good) return finish(fd, good, error, "fallocate", path);
    const std::vector<char> data = pattern(block_size, 3);
    // `stride` must not be 0, or the loop would stay at block 0. With 4800 blocks and a stride of
    // 16, 300 blocks are written.
    for (uint64_t b = 0; good && b < blocks; b += stride)
        good = pwrite_all(fd, data.data(), block_size, off_t(b * block_size));
    return finish(fd, good, error, "write", path);
}

bool punch_hole(const std::string& path, uint64_t offset, uint64_t length, std::string* error)
{
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return set_errno_error(error, "open", path);
    // Linux accepts PUNCH_HOLE only together with KEEP_SIZE, so the file's length stays the same
    // even if the hole reaches its end.
    bool good = fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, off_t(offset),
                          off_t(length)) == 0;
    return finish(fd, good, error, "punch hole in", path);
}

// Fills the file system with small files until space runs out, deletes every second one and writes
// `path` into the gaps. The other fillers stay behind to keep the gaps apart, so the file system
// remains nearly full.
bool write_into_holes(const std::string& dir, const std::string& path, uint64_t piece_bytes,
                      uint64_t bytes, std::string* error)
{
    const std::vector<char> data = pattern(size_t(piece_bytes), 5);
    std::vector<std::string> pieces;
    for (unsigned i = 0; i < (1u << 20); ++i) {
        std::string piece = dir + "/hole-filler-" + std::to_string(i);
        int fd = create_file(piece);
        if (fd < 0) {
            if (errno == ENOSPC) break;
            return set_errno_error(error, "create", piece);
        }
        // The sync makes each filler take its blocks now, so a lack of space shows up at the piece
        // that caused it.
        bool written = write_all(fd, data.data(), data.size()) && fsync(fd) == 0;
        int saved = errno;
        if (close(fd) != 0 && written) {
            written = false;
            saved = errno;
        }
        if (!written) {
            // Removes the incomplete piece, which is not in `pieces` and would otherwise be left
            // over. Running out of space is the expected end of the loop.
            unlink(piece.c_str());
            if (saved == ENOSPC) break;
            errno = saved;
            return set_errno_error(error, "write", piece);
        }
        pieces.push_back(piece);
    }
    for (size_t i = 0; i < pieces.size(); i += 2)
        if (unlink(pieces[i].c_str()) != 0) return set_errno_error(error, "unlink", pieces[i]);
    // Commits the deletions, so the freed blocks can be used by the write that follows.
    sync();
    return write_contiguous(path, bytes, error);
}

bool write_sparse(const std::string& path, uint64_t hole_before, uint64_t data_bytes,
                  uint64_t hole_after, std::string* error)
{
    int fd = create_file(path);
    if (fd < 0) return set_errno_error(error, "create", path);
    const std::vector<char> data = pattern(1 << 20, 4);
    bool good = true;
    for (uint64_t done = 0; good && done < data_bytes;) {
        size_t n = size_t(std::min<uint64_t>(data_bytes - done, data.size()));
        good = pwrite_all(fd, data.data(), n, off_t(hole_before + done));
        done += n;
    }
    // The leading hole comes from writing at an offset; the trailing one comes from extending the
    // length without writing.
    if (good) good = ftruncate(fd, off_t(hole_before + data_bytes + hole_after)) == 0;
    return finish(fd, good, error, "write", path);
}

bool write_shapes(const std::string& dir, unsigned block_size, std::vector<ShapedFile>* files,
                  std::string* error)
{
    files->clear();
    // The writer runs as an argument, before this body, so errno is still what it left behind;
    // finish restores it after closing. A shape the file system does not support is left out of
    // `files` and counts as success, though `error` may hold the writer's message, so callers must
    // go by the return value.
    auto add = [&](const std::string& name, const std::string& shape, bool written) {
        std::string path = dir + "/" + name;
        if (written) {
            files->push_back({path, shape});
            return true;
        }
        if (errno != EOPNOTSUPP) return false;
        unlink(path.c_str()); // the file system cannot make this shape
        return true;
    };
    std::string a = dir + "/interleaved-a", b = dir + "/interleaved-b", c = dir + "/interleaved-c";
    if (!add("empty", "empty", write_empty(dir + "/empty", error))) return false;
    if (!add("one-piece", "one-piece", write_contiguous(dir + "/one-piece", 1 << 20, error)))
        return false;
    if (!add("tiny", "tiny", write_contiguous(dir + "/tiny", 1000, error))) return false;
    // Makes three files at once, so it goes around `add`, and any failure here ends the whole set.
    if (!write_interleaved({a, b, c}, 2 << 20, error)) return false;
    for (const std::string& path : {a, b, c}) files->push_back({path, "interleaved"});
    if (!add("sparse", "sparse", write_sparse(dir + "/sparse", 1 << 20, 256 << 10, 1 << 20, error)))
        return false;
    if (!add("split-extents", "split-extents",
             write_split_preallocated(dir + "/split-extents", 4800, 16, block_size, error)))
        return false;
    // Last: the blocks it frees would split whatever is allocated after it.
    return add("separate-pieces", "separate-pieces",
               write_separate_pieces(dir + "/separate-pieces", 300, block_size, error));
}

} // namespace testsupport
