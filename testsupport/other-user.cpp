// SPDX-License-Identifier: GPL-2.0-or-later
#include "other-user.h"

#include "loopfs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace testsupport {

namespace {

// A printf(1) format that writes exactly the bytes of `text`, each as an
// octal escape: any file name can be made from a shell with it.
std::string printf_format(const std::string& text)
{
    // Every byte becomes a backslash and three octal digits, so "a1" gives \141\061. The result
    // holds only backslashes and digits, which lets make_file put it between single quotes
    // whatever the name contains.
    std::string format;
    for (unsigned char byte : text) {
        char escape[8];
        // The width is fixed at three digits so that a digit following in the name cannot be read
        // as part of the escape.
        std::snprintf(escape, sizeof escape, "\\%03o", byte);
        format += escape;
    }
    return format;
}

} // namespace

// The process id keeps test processes running side by side from asking for the same account name.
OtherUser::OtherUser() : name_("stally" + std::to_string(getpid()))
{
    // An emptied name makes ok() false and also keeps the destructor from deleting an account this
    // object did not create.
    if (run_command("useradd --system --no-create-home --shell /usr/sbin/nologin " + name_) != 0)
        name_.clear();
}

OtherUser::~OtherUser()
{
    if (!programs_dir_.empty())
        run_command("rm -rf " + shell_quote(programs_dir_));
    if (!name_.empty())
        run_command("userdel " + name_);
}

// The directory, and the sanitizer options with their suppression files
// (which lie in the source tree) replaced by readable copies in it.
bool OtherUser::make_programs_dir()
{
    char pattern[] = "/tmp/shardlens-programs-XXXXXX";
    // mkdtemp creates the directory with mode 0700, which the other user could not enter, hence
    // the chmod.
    if (!mkdtemp(pattern) || chmod(pattern, 0755) != 0)
        return false;
    programs_dir_ = pattern;
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
        const char* value = std::getenv(name);
        if (!value || !*value)
            continue;
        std::string options, part;
        std::istringstream parts(value);
        // Options are separated by colons and only the suppressions part is rewritten:
        // "suppressions=/src/a.supp:x=1" in LSAN_OPTIONS becomes
        // "suppressions=<programs_dir_>/LSAN_OPTIONS.supp:x=1".
        while (std::getline(parts, part, ':')) {
            const std::string key = "suppressions=";
            if (part.compare(0, key.size(), key) == 0) {
                const std::string copy = programs_dir_ + "/" + name + ".supp";
                if (run_command("cp " + shell_quote(part.substr(key.size())) + " " + shell_quote(copy) +
                                " && chmod 0644 " + shell_quote(copy)) != 0)
                    return false;
                part = key + copy;
            }
            options += (options.empty() ? "" : ":") + part;
        }
        sanitizer_options_ += shell_quote(std::string(name) + "=" + options) + " ";
    }
    return true;
}

std::string OtherUser::reachable_copy(const std::string& program)
{
    if (programs_dir_.empty() && !make_programs_dir())
        return "";
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so a bare name is kept whole.
    const std::string copy = programs_dir_ + "/" + program.substr(program.rfind('/') + 1);
    const std::string quoted = shell_quote(copy);
    if (run_command("cp " + shell_quote(program) + " " + quoted + " && chmod 0755 " + quoted) != 0)
        return "";
    return copy;
}

int OtherUser::run(const std::string& command) const
{
    // Quoting makes `command` one word for the outer shell, so its own quotes and variables are
    // left to the inner sh.
    return run_command("runuser -u " + name_ + " -- env " + sanitizer_options_ + "sh -c " + shell_quote(command));
}

bool OtherUser::give(const std::string& path) const
{
    return run_command("chown " + name_ + ": " + shell_quote(path)) == 0;
}

bool OtherUser::make_file(const std::string& dir, const std::string& name) const
{
    return run("cd " + shell_quote(dir) + " && printf x > \"$(printf '" + printf_format(name) + "')\"") == 0;
}

bool let_others_in(const std::string& mountpoint)
{
    // Mode 0711 on the directory above lets others pass through without listing it.
    const std::string above = mountpoint.substr(0, mountpoint.rfind('/'));
    return chmod(above.c_str(), 0711) == 0 && chmod(mountpoint.c_str(), 0755) == 0;
}

} // namespace testsupport
