// SPDX-License-Identifier: GPL-2.0-or-later
// A file that takes the place of another only once it is complete, so a
// reader finds either the earlier file or the whole new one.
#pragma once

#include <string>

// Written beside the target under a name no one can predict (created
// exclusively, never through a link), made durable and renamed over the
// target. Until then it is removed again when anything fails, when the
// object goes, and when SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGXCPU
// or SIGXFSZ ends the process; only SIGKILL or a crash can leave it behind,
// as a hidden name ending in ".tmp". One at a time per process.
class WholeFile {
public:
    // Who may read the new file, before the umask.
    enum class Readers {
        anyone,                     // 0644
        owner_in_others_directory,  // 0600 where the directory is not the caller's, else 0644
    };

    WholeFile() = default;
    ~WholeFile();
    WholeFile(const WholeFile&) = delete;
    WholeFile& operator=(const WholeFile&) = delete;

    // False, with errno and the step that failed in `*error`, when the new
    // file cannot be made.
    bool create(const std::string& path, Readers readers, std::string* error);
    int fd() const { return fd_; }
    // Makes the content durable and renames it over the target; false, with
    // errno and the reason in `*error`, when it cannot (the new file is gone).
    bool publish(std::string* error);
    // Removes the new file; errno is kept.
    void discard();

private:
    int dir_fd_ = -1;
    int fd_ = -1;
    std::string name_;
    std::string temporary_;
};

// All of `text` to `fd`; false, with errno, when a write fails.
bool write_all(int fd, const std::string& text);

// Fills `bytes` from the kernel's random source, so a new file's name is
// not known before the file exists; false when the source fails.
bool fill_random(unsigned char* bytes, size_t count);
