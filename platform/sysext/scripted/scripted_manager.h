#pragma once
// The test substitute for the system's extension manager: each submitted request is
// answered with the sequence of delegate calls a test has scripted, one job per call on the
// request's queue, and tests may answer a pending request later (after "approval"). Like
// the system, a new request supersedes one that is still unanswered.
// Thread: the thread that runs the requests' queue (the test's thread).

#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/sysext/request.h"

namespace corvane::sysext {

class ScriptedExtensionManager final : public ExtensionManager {
  public:
    struct AskReplacement {
        ExtensionProperties existing;
        ExtensionProperties replacement;
    };
    struct NeedApproval {};
    struct Finish {
        RequestResult result = RequestResult::completed;
        std::string note;
    };
    struct Fail {
        Error error;
    };
    using Answer = std::variant<AskReplacement, NeedApproval, Finish, Fail>;

    // The answers to the next request submitted; scripts are used in the order they were
    // added, and a request with no script left is answered only through answer().
    void addScript(std::vector<Answer> answers);
    // Whether a new request fails the still-unanswered earlier ones with requestSuperseded
    // (the default, as the system does).
    void setSupersedesPending(bool supersedes) { supersedesPending_ = supersedes; }

    void submitRequest(std::shared_ptr<ActivationRequest> request) override;
    [[nodiscard]] bool noteStillHolds() const override { return noteStillHolds_; }
    void setNoteStillHolds(bool holds) { noteStillHolds_ = holds; }
    // Answers a submitted request once more, later (the system, after the user's approval).
    void answer(const std::shared_ptr<ActivationRequest>& request, Answer answer);

    [[nodiscard]] const std::vector<std::shared_ptr<ActivationRequest>>& submitted() const {
        return submitted_;
    }
    // The delegate's answers to AskReplacement, in the order they were given.
    [[nodiscard]] const std::vector<ReplacementAction>& replacementAnswers() const {
        return *replacementAnswers_;
    }
    // Submitted and neither finished nor failed yet.
    [[nodiscard]] bool isPending(const std::shared_ptr<ActivationRequest>& request) const;

  private:
    void post(const std::shared_ptr<ActivationRequest>& request, Answer answer);

    bool noteStillHolds_ = false;
    std::vector<std::vector<Answer>> scripts_;
    std::vector<std::shared_ptr<ActivationRequest>> submitted_;
    std::vector<std::shared_ptr<ActivationRequest>> pending_;
    // Shared with the posted jobs, which may run after this object is gone.
    std::shared_ptr<std::vector<ReplacementAction>> replacementAnswers_ =
        std::make_shared<std::vector<ReplacementAction>>();
    bool supersedesPending_ = true;
};

}  // namespace corvane::sysext
