#pragma once
// A request delegate for tests: records each call as one line, and whether it ran on the
// expected queue. Thread: the requests' queue.

#include <memory>
#include <string>
#include <vector>

#include "platform/sysext/request.h"

namespace corvane::sysext::testing {

class RecordingDelegate final : public RequestDelegate {
  public:
    explicit RecordingDelegate(std::shared_ptr<dispatch::Queue> queue) : queue_(std::move(queue)) {}

    ReplacementAction actionForReplacingExtension(const ActivationRequest&,
                                                  const ExtensionProperties& existing,
                                                  const ExtensionProperties& replacement) override {
        note("replace " + existing.bundleVersion + " with " + replacement.bundleVersion);
        return answer;
    }
    void requestNeedsUserApproval(const ActivationRequest&) override { note("approval"); }
    void requestDidFinish(const ActivationRequest&, RequestResult result,
                          const std::string& text) override {
        note("finished " + std::to_string(static_cast<long>(result)));
        notes.push_back(text);
    }
    void requestDidFail(const ActivationRequest&, const Error& error) override {
        note("failed " + error.domain + " " + std::to_string(error.code));
        errors.push_back(error);
    }

    ReplacementAction answer = ReplacementAction::replace;
    std::vector<std::string> calls;
    std::vector<Error> errors;
    std::vector<std::string> notes;  // of each finish, empty when it had none
    bool offQueue = false;           // some call ran elsewhere than on the request's queue

  private:
    void note(std::string call) {
        offQueue = offQueue || !queue_->isCurrent();
        calls.push_back(std::move(call));
    }

    std::shared_ptr<dispatch::Queue> queue_;
};

}  // namespace corvane::sysext::testing
