// SPDX-License-Identifier: GPL-2.0-or-later
// An environment variable set for a scope: a test's own, or one a child
// process it starts inherits.
#pragma once

#include <cstdlib>
#include <string>

namespace testsupport {

// Sets `name` to `value` and restores what it was when it goes out of scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name)
    {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_)
            old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv()
    {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    bool had_;
    std::string old_;
};

} // namespace testsupport
