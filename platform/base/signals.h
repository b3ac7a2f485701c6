#pragma once
// The programs take their signals on one waiting thread (sigwait): the signals are blocked
// before any other thread starts, and every thread started later inherits the mask.
// Thread: call on the main thread before starting others.

#include <pthread.h>
#include <signal.h>

#include <initializer_list>

namespace corvane {

// Blocks `signals` in the calling thread; the set to hand to sigwait.
inline sigset_t blockForWaiting(std::initializer_list<int> signals) {
    sigset_t set;
    sigemptyset(&set);
    for (int signal : signals) {
        sigaddset(&set, signal);
    }
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

}  // namespace corvane
