#include "other-user.h"

#include "loopfs.h"

#include <unistd.h>

#include <cstdio>

namespace testsupport {

OtherUser::OtherUser() : name_("stally" + std::to_string(getpid()))
{
    if (run_command("useradd --system --no-create-home --shell /usr/sbin/nologin " + name_) != 0)
        name_.clear();
}

OtherUser::~OtherUser()
{
    if (!name_.empty())
        run_command("userdel " + name_);
}

int OtherUser::run(const std::string& command) const
{
    return run_command("runuser -u " + name_ + " -- sh -c " + shell_quote(command));
}

bool OtherUser::give(const std::string& path) const
{
    return run_command("chown " + name_ + ": " + shell_quote(path)) == 0;
}

std::string printf_format(const std::string& text)
{
    std::string format;
    for (unsigned char byte : text) {
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\%03o", byte);
        format += escape;
    }
    return format;
}

} // namespace testsupport
