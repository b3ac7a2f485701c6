#pragma once
// One host per user. The first ostrel holds an exclusive lock on ostrel.lock and listens on
// ostrel.sock, both in the user's runtime folder ($XDG_RUNTIME_DIR/<bundle id>/, 0700; the
// socket 0600). A later ostrel, desktop or headless, finds the lock taken, sends the running
// one its request (its activation token and its command-line arguments, one line), prints
// the answer and ends with the status the answer gives. The lock is the kernel's (flock), so
// it goes with a crashed process: a stale socket file never blocks a new start, which
// replaces it. Anything else at the lock's place (a symbolic link, a folder) is refused:
// a second host must never run beside the first.
// Thread: claimInstance on any thread. InstanceServer serves its peers on a thread of its
// own, all at once (a peer that says nothing holds up no other); requests are handled on
// the queue given to serve().

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/host/instance_request.h"
#include "platform/base/unique_fd.h"
#include "platform/dispatch/queue.h"

namespace corvane {

inline constexpr const char* kInstanceLockName = "ostrel.lock";
inline constexpr const char* kInstanceSocketName = "ostrel.sock";

class InstanceServer {
  public:
    // Sends the answer to the peer that asked; callable from any thread, once.
    using Responder = std::function<void(InstanceReply)>;
    using RequestHandler = std::function<void(InstanceRequest, Responder)>;

    InstanceServer(UniqueFd lock, UniqueFd listener);
    ~InstanceServer();
    InstanceServer(const InstanceServer&) = delete;
    InstanceServer& operator=(const InstanceServer&) = delete;

    // Each well-formed request of a peer of this user runs `onRequest` on `queue`. A peer
    // that has not sent its line within a few seconds, or sends a malformed one, is dropped.
    // Call once.
    void serve(std::shared_ptr<dispatch::Queue> queue, RequestHandler onRequest);

    struct Shared;

  private:
    UniqueFd lock_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

struct InstanceClaim {
    enum class Result {
        first,       // this process is the instance; `server` listens
        handedOver,  // the running instance answered `reply`; this process should end
        noAnswer,    // an instance holds the lock but does not answer; end with the message
        refused,     // the lock's place holds something else; end with the message
        unavailable  // no runtime folder: run without a single instance
    };
    Result result = Result::unavailable;
    std::unique_ptr<InstanceServer> server;
    std::string message;  // for the user: what happened, and what to do where there is a fix
    InstanceReply reply;  // handedOver only
};

// Claims the instance in `folder` (made with mode 0700 when missing); a later start sends
// `request` to the running instance.
[[nodiscard]] InstanceClaim claimInstance(const std::string& folder,
                                          const InstanceRequest& request);

}  // namespace corvane
