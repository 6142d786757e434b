// SPDX-License-Identifier: GPL-2.0-or-later
// Every signal blocked while an object of it lives, so that a name recorded
// for a signal handler to clean up and the file on disk change together.
#pragma once

#include <pthread.h>
#include <signal.h>

class SignalsHeld {
public:
    SignalsHeld()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &saved_);
    }
    ~SignalsHeld() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
    SignalsHeld(const SignalsHeld&) = delete;
    SignalsHeld& operator=(const SignalsHeld&) = delete;

private:
    sigset_t saved_;
};
