#pragma once
// When the PipeWire node tries to reach the server again, and which failures it reports.
// Each failure (no server, a lost connection, a node the server refused) waits twice as long
// as the one before, from 100 ms up to 5 s; the server's socket appearing starts again from
// the shortest wait. An episode runs from a success to the next: only its first failure is
// reported, so a server that stays away or keeps refusing costs one log line.
// Thread: one thread (the node's loop).

#include <chrono>

namespace corvane::cmio::outputs {

class RetryPolicy {
  public:
    static constexpr std::chrono::milliseconds kFirstDelay{100};
    static constexpr std::chrono::milliseconds kLongestDelay{5000};

    struct Next {
        std::chrono::milliseconds delay;
        bool report;  // the first failure of its episode
    };
    // An attempt failed, or what it set up was lost: when to try again.
    [[nodiscard]] Next failed();
    // The server's socket appeared: the next failure waits the shortest time again.
    void socketAppeared();
    // The server took the node.
    void succeeded();

  private:
    std::chrono::milliseconds delay_{0};
    bool reported_ = false;
};

}  // namespace corvane::cmio::outputs
