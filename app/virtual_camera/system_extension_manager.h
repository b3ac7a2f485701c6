#pragma once
// Installs and activates the camera extension: each activate() submits a new activation
// request, and every answer of the system becomes one Outcome, handed to the callback of the
// latest activate() by a task on the main queue, after the answer's delegate call returned.
// Thread: main thread only; the system calls the delegate on the main queue.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "platform/dispatch/queue.h"
#include "platform/log/logger.h"
#include "platform/sysext/request.h"

namespace corvane {

struct Outcome {
    struct Failed {
        std::string message;  // meant for the user
        friend bool operator==(const Failed&, const Failed&) = default;
    };
    struct Completed {
        // What the extension cannot offer yet and how to add it, for the user; empty when
        // it offers everything.
        std::string note;
        friend bool operator==(const Completed&, const Completed&) = default;
    };
    struct NeedsReboot {
        friend bool operator==(const NeedsReboot&, const NeedsReboot&) = default;
    };
    struct NeedsUserApproval {
        friend bool operator==(const NeedsUserApproval&, const NeedsUserApproval&) = default;
    };
    // In the order of the cases: failed, completed, needsReboot, needsUserApproval.
    using Value = std::variant<Failed, Completed, NeedsReboot, NeedsUserApproval>;

    Value value = Completed{};

    static Outcome failed(std::string message) { return {Failed{std::move(message)}}; }
    static Outcome completed(std::string note = {}) { return {Completed{std::move(note)}}; }
    static Outcome needsReboot() { return {NeedsReboot{}}; }
    static Outcome needsUserApproval() { return {NeedsUserApproval{}}; }

    template <class Case>
    [[nodiscard]] bool is() const {
        return std::holds_alternative<Case>(value);
    }
    // The failure message, or empty.
    [[nodiscard]] std::string message() const {
        const auto* f = std::get_if<Failed>(&value);
        return f ? f->message : std::string();
    }

    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// The user-facing sentence for a failed request: chosen by code for the system's installer
// errors, the error's localized description otherwise (a platform's own domain included,
// whose descriptions are written for the user).
[[nodiscard]] std::string failureMessage(const sysext::Error& error);

class SystemExtensionManager final : public sysext::RequestDelegate,
                                     public std::enable_shared_from_this<SystemExtensionManager> {
  public:
    using OutcomeCallback = std::function<void(Outcome)>;

    // `extensions` runs the requests; `mainQueue` receives the delegate calls and the outcomes.
    [[nodiscard]] static std::shared_ptr<SystemExtensionManager> create(
        std::shared_ptr<sysext::ExtensionManager> extensions,
        std::shared_ptr<dispatch::Queue> mainQueue, std::shared_ptr<log::Sink> logSink);

    // Replaces the outcome callback and submits a new request; returns at once.
    void activate(OutcomeCallback onOutcome);

    [[nodiscard]] sysext::ReplacementAction actionForReplacingExtension(
        const sysext::ActivationRequest& request, const sysext::ExtensionProperties& existing,
        const sysext::ExtensionProperties& replacement) override;
    void requestNeedsUserApproval(const sysext::ActivationRequest& request) override;
    void requestDidFinish(const sysext::ActivationRequest& request, sysext::RequestResult result,
                          const std::string& note) override;
    void requestDidFail(const sysext::ActivationRequest& request,
                        const sysext::Error& error) override;

    // Constructed through create().
    SystemExtensionManager(std::shared_ptr<sysext::ExtensionManager> extensions,
                           std::shared_ptr<dispatch::Queue> mainQueue,
                           std::shared_ptr<log::Sink> logSink);

  private:
    void deliver(Outcome outcome);

    std::shared_ptr<sysext::ExtensionManager> extensions_;
    std::shared_ptr<dispatch::Queue> mainQueue_;
    log::Logger log_;
    std::optional<OutcomeCallback> onOutcome_;  // the latest activate()'s; never cleared
};

}  // namespace corvane
