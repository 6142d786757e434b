// SPDX-License-Identifier: GPL-2.0-or-later
#include "save-scan.h"

#include "scan-report.h"
#include "scan/scan.h"
#include "stream/saved-scan.h"
#include "text/terminal-text.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

const int kOk = 0;
const int kFailed = 1;
const int kMissingArgument = 2;

// The most of the target's name the temporary name repeats, so that it
// stays within NAME_MAX.
const size_t kKeptNameBytes = 200;

void report_error(const std::string& message)
{
    std::fprintf(stderr, "error: %s\n", message.c_str());
    std::fflush(stderr);
}

std::string quoted(FILE* stream, const std::string& path)
{
    return "\"" + TerminalText::for_stream(stream)(path) + "\"";
}

std::string random_hex()
{
    unsigned char bytes[9]; // 72 bits: no one guesses the name before it exists
    size_t got = 0;
    while (got < sizeof bytes) {
        const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno != EINTR)
            return std::string();
        got += n > 0 ? size_t(n) : 0;
    }
    static const char kDigits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char byte : bytes) {
        hex += kDigits[byte >> 4];
        hex += kDigits[byte & 15];
    }
    return hex;
}

// The file a save writes: created exclusively beside the target under a
// name no one can predict, never through a link, and renamed over the
// target once complete; removed again when anything fails.
class NewSavedFile {
public:
    NewSavedFile() = default;
    ~NewSavedFile() { discard(); }
    NewSavedFile(const NewSavedFile&) = delete;
    NewSavedFile& operator=(const NewSavedFile&) = delete;

    // False, with errno, when the file cannot be made.
    bool create(const std::string& path)
    {
        const size_t slash = path.rfind('/');
        const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        name_ = slash == std::string::npos ? path : path.substr(slash + 1);
        if (name_.empty() || name_ == "." || name_ == "..") {
            errno = EISDIR;
            return false;
        }
        dir_fd_ = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir_fd_ < 0)
            return false;
        // The saved scan lists every path the walk saw: in a directory of
        // someone else's, for this user's eyes only.
        struct stat dir_status;
        const mode_t mode = fstat(dir_fd_, &dir_status) == 0 && dir_status.st_uid == geteuid() ? 0644 : 0600;
        for (int attempt = 0; attempt < 16 && fd_ < 0; ++attempt) {
            const std::string random = random_hex();
            if (random.empty())
                return false;
            temporary_ = "." + name_.substr(0, kKeptNameBytes) + "." + random + ".tmp";
            fd_ = openat(dir_fd_, temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd_ < 0 && errno != EEXIST)
                break;
        }
        if (fd_ < 0)
            temporary_.clear();
        return fd_ >= 0;
    }
    int fd() const { return fd_; }

    // Makes the content durable and renames it over the target; false, with
    // errno, when it cannot.
    bool publish()
    {
        // A full disk often shows only at the sync or the close.
        const bool synced = fsync(fd_) == 0;
        const int closed = close(fd_);
        fd_ = -1;
        if (!synced || closed != 0)
            return false;
        // rename replaces whatever entry bears the name, a link included,
        // without following it.
        if (renameat(dir_fd_, temporary_.c_str(), dir_fd_, name_.c_str()) != 0)
            return false;
        temporary_.clear();
        fsync(dir_fd_); // the rename itself; the data is safe either way
        return true;
    }

    void discard()
    {
        const int error = errno;
        if (fd_ >= 0)
            close(fd_);
        if (!temporary_.empty())
            unlinkat(dir_fd_, temporary_.c_str(), 0);
        if (dir_fd_ >= 0)
            close(dir_fd_);
        fd_ = dir_fd_ = -1;
        temporary_.clear();
        errno = error;
    }

private:
    int dir_fd_ = -1;
    int fd_ = -1;
    std::string name_;
    std::string temporary_;
};

// The options a scan takes from the environment; false, having said why,
// when a setting is not understood.
bool options_from_environment(scan::Options& options)
{
    std::string error;
    options.threads = scan::thread_count(&error);
    if (options.threads == 0 || !scan::reading_from_environment(&options.reading, &error)) {
        report_error(error);
        return false;
    }
    return true;
}

// Why the walk's records are not worth saving; empty when they are.
std::string walk_failure(const std::string& dir, const scan::Summary& summary, scan::Reading reading)
{
    if (reading == scan::Reading::metadata && summary.read_as.empty())
        return "SHARDLENS_SCAN=metadata, but the metadata cannot be read: " +
               TerminalText::for_stream(stderr)(summary.why_not_metadata);
    if (summary.outcome != scan::Outcome::failed)
        return std::string();
    if (!summary.why_not_metadata.empty())
        return TerminalText::for_stream(stderr)(summary.why_not_metadata);
    return "can't scan " + quoted(stderr, dir) + " (it could not be read)";
}

std::string cannot_save(const char* file)
{
    return "can't save the scan to " + quoted(stderr, file) + " (" + std::strerror(errno) + ")";
}

} // namespace

int command_save(const char* dir, const char* file)
{
    if (!dir || !file) {
        report_error(dir ? "no file specified" : "no path specified");
        return kMissingArgument;
    }
    scan::Options options;
    if (!options_from_environment(options))
        return kMissingArgument;
    struct stat status;
    if (stat(dir, &status) != 0) {
        report_error("can't scan " + quoted(stderr, dir) + " (" + std::strerror(errno) + ")");
        return kFailed;
    }
    NewSavedFile saved;
    if (!saved.create(file)) {
        report_error(cannot_save(file));
        return kFailed;
    }

    std::printf("scanning %s ... ", quoted(stdout, dir).c_str());
    std::fflush(stdout);
    scan_stream::Writer writer(saved.fd());
    bool written = false;
    const scan::Summary summary = scan_stream::write_scan(dir, writer, options, written);
    const std::string failure = walk_failure(dir, summary, options.reading);
    if (!failure.empty()) {
        std::printf("\n");
        report_error(failure);
        return kFailed;
    }
    scan::print_record_count(summary.records);
    std::printf("done.\nsaving the scan to %s ... ", quoted(stdout, file).c_str());
    std::fflush(stdout);
    report_walk_end(summary, options.reading);
    if (!written)
        errno = writer.error();
    if (!written || !saved.publish()) {
        std::printf("\n");
        report_error(cannot_save(file));
        return kFailed;
    }
    std::printf("done.\n");
    return kOk;
}
