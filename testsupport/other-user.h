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

private:
    std::string name_;
};

// A printf(1) format that writes exactly the bytes of `text`, each as an
// octal escape: any file name can be made from a shell with it.
std::string printf_format(const std::string& text);

} // namespace testsupport
