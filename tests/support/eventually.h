#pragma once
// Waiting in a test for what another thread does, always with a deadline: a test that
// reaches it fails instead of hanging.
// Thread: any thread.

#include <chrono>
#include <thread>

namespace corvane::testing {

inline constexpr std::chrono::seconds kWaitDeadline{20};

// Until `done()` holds (checked between yields), at most `deadline`; whether it did.
template <class Predicate>
[[nodiscard]] bool eventually(Predicate done,
                              std::chrono::steady_clock::duration deadline = kWaitDeadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

}  // namespace corvane::testing
