#pragma once
// One host per user. The first ostrel holds an exclusive lock on ostrel.lock and listens on
// ostrel.sock, both in the user's runtime folder ($XDG_RUNTIME_DIR/<bundle id>/, 0700; the
// socket 0600). A later ostrel, desktop or headless, finds the lock taken, asks the running
// one over the socket to reopen (open or raise its preview window), and ends. The lock is
// the kernel's (flock), so it goes with a crashed process: a stale socket file never blocks
// a new start, which replaces it.
// Thread: claimInstance on any thread; InstanceServer's requests are handled on the queue
// given to serve().

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "platform/base/unique_fd.h"
#include "platform/dispatch/queue.h"

namespace corvane {

inline constexpr const char* kInstanceLockName = "ostrel.lock";
inline constexpr const char* kInstanceSocketName = "ostrel.sock";

// Serves the reopen requests of later starts until destroyed.
class InstanceServer {
  public:
    InstanceServer(UniqueFd lock, UniqueFd listener);
    ~InstanceServer();
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;

    // Each request runs `onReopen` on `queue` with the activation token the later start was
    // given (XDG_ACTIVATION_TOKEN or DESKTOP_STARTUP_ID, empty when none); the later start
    // is answered once the job has been queued. Call once.
    void serve(std::shared_ptr<dispatch::Queue> queue,
               std::function<void(const std::string& activationToken)> onReopen);

  private:
    void loop();

    UniqueFd lock_;
    UniqueFd listener_;
    UniqueFd stop_;  // an eventfd that ends the loop
    std::shared_ptr<dispatch::Queue> queue_;
    std::function<void(const std::string&)> onReopen_;
    std::thread thread_;
};

struct InstanceClaim {
    enum class Result {
        first,       // this process is the instance; `server` listens
        handedOver,  // a running instance was asked to reopen; this process should end
        noAnswer,    // an instance holds the lock but does not answer; end with the message
        unavailable  // no runtime folder or it cannot be used: run without a single instance
    };
    Result result = Result::unavailable;
    std::unique_ptr<InstanceServer> server;
    std::string message;  // for the user: what happened
};

// Claims the instance in `folder` (made with mode 0700 when missing).
[[nodiscard]] InstanceClaim claimInstance(const std::string& folder,
                                          const std::string& activationToken);

}  // namespace corvane
