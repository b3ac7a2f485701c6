#include "platform/sysext/scripted/scripted_manager.h"

#include <algorithm>

namespace corvane::sysext {

namespace {

template <class... Fs>
struct Overloaded : Fs... {
    using Fs::operator()...;
};
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

}  // namespace

void ScriptedExtensionManager::addScript(std::vector<Answer> answers) {
    scripts_.push_back(std::move(answers));
}

void ScriptedExtensionManager::submitRequest(std::shared_ptr<ActivationRequest> request) {
    if (supersedesPending_) {
        const auto earlier = pending_;
        for (const auto& old : earlier) {
            post(old,
                 Fail{Error::installer(ErrorCode::requestSuperseded,
                                       "A newer request for the extension replaced this one.")});
        }
    }
    submitted_.push_back(request);
    pending_.push_back(request);
    if (scripts_.empty()) {
        return;
    }
    std::vector<Answer> script = std::move(scripts_.front());
    scripts_.erase(scripts_.begin());
    for (auto& step : script) {
        post(request, std::move(step));
    }
}

void ScriptedExtensionManager::answer(const std::shared_ptr<ActivationRequest>& request,
                                      Answer answer) {
    post(request, std::move(answer));
}

bool ScriptedExtensionManager::isPending(const std::shared_ptr<ActivationRequest>& request) const {
    return std::find(pending_.begin(), pending_.end(), request) != pending_.end();
}

void ScriptedExtensionManager::post(const std::shared_ptr<ActivationRequest>& request,
                                    Answer answer) {
    if (std::holds_alternative<Finish>(answer) || std::holds_alternative<Fail>(answer)) {
        std::erase(pending_, request);
    }
    request->queue()->async([request, answer = std::move(answer), answers = replacementAnswers_] {
        auto delegate = request->delegate();
        if (!delegate) {
            return;
        }
        std::visit(
            Overloaded{
                [&](const AskReplacement& a) {
                    answers->push_back(
                        delegate->actionForReplacingExtension(*request, a.existing, a.replacement));
                },
                [&](const NeedApproval&) { delegate->requestNeedsUserApproval(*request); },
                [&](const Finish& f) { delegate->requestDidFinish(*request, f.result, f.note); },
                [&](const Fail& f) { delegate->requestDidFail(*request, f.error); },
            },
            answer);
    });
}

}  // namespace corvane::sysext
