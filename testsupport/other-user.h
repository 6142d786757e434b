// SPDX-License-Identifier: GPL-2.0-or-later
// A second user of the system, made for one test and removed after it: the
// someone else who names files and plants links in trees that root lists.
#pragma once

#include <string>

namespace testsupport {

class OtherUser {
public:
    OtherUser();  // useradd; ok() says whether it worked
    ~OtherUser(); // userdel
    OtherUser(const OtherUser&) = delete;
    OtherUser& operator=(const OtherUser&) = delete;

    bool ok() const { return !name_.empty(); }
    const std::string& name() const { return name_; }
    // Runs `command` through /bin/sh as this user; its exit status.
    int run(const std::string& command) const;
    // Gives `path` to this user; false when chown failed.
    bool give(const std::string& path) const;
    // Makes, as this user, the file `name` (any bytes but '/' and NUL) in
    // `dir`, holding one byte; false when that failed.
    bool make_file(const std::string& dir, const std::string& name) const;
    // A copy of `program` that this user may run, in a directory of its own
    // under /tmp: the build tree may lie where only its owner can enter (a
    // private home, a clone in a mode 0700 directory). The sanitizer
    // builds' suppression files are copied there too, for run() to name.
    // Empty when no copy could be made. Removed with the user.
    std::string reachable_copy(const std::string& program);

private:
    bool make_programs_dir();

    std::string name_;
    std::string programs_dir_;
    std::string sanitizer_options_; // NAME=value words for env(1), naming the copies
};

// Lets other users reach the top of a file system mounted at `mountpoint`
// by the fixtures, whose directory above it is root's alone.
bool let_others_in(const std::string& mountpoint);

} // namespace testsupport
