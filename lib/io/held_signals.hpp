// SIGINT, SIGTERM and SIGHUP held on the calling thread while an object of
// this class lives; a signal that came meanwhile is handled once it ends.
// What must not be cut in two is done under it: a run's outputs put in
// place, the set-up of the host runtime.
#pragma once
#include <pthread.h>
#include <signal.h>

namespace korvo::io {

class HeldSignals {
public:
    HeldSignals() {
        sigset_t held;
        sigemptyset(&held);
        for (int s : {SIGINT, SIGTERM, SIGHUP})
            sigaddset(&held, s);
        pthread_sigmask(SIG_BLOCK, &held, &before_);
    }
    ~HeldSignals() { pthread_sigmask(SIG_SETMASK, &before_, nullptr); }
    HeldSignals(const HeldSignals &) = delete;
    HeldSignals &operator=(const HeldSignals &) = delete;

private:
    sigset_t before_;
};

}  // namespace korvo::io
