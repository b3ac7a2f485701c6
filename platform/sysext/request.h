#pragma once
// Installing and activating the camera extension: a request for one extension identifier is
// submitted to an ExtensionManager, which answers it through the request's delegate, each
// call a job on the queue given with the request (the main queue of the host).
// Thread: requests are made and submitted on the thread of their queue; managers may do
// their work elsewhere but call delegates only on the request's queue.

#include <memory>
#include <string>
#include <string_view>

#include "platform/dispatch/queue.h"

namespace corvane::sysext {

// The domain of the system's own installer errors, the codes ErrorCode's. A platform's
// installer reports the failures these codes do not describe truly under a domain of its own
// (the Linux installer's is in platform/sysext/linux/errors.h), its description meant for
// the user.
inline constexpr std::string_view kErrorDomain = "app.corvane.sysext";

enum class ErrorCode : long {
    unknown = 1,
    missingEntitlement = 2,
    unsupportedParentBundleLocation = 3,
    extensionNotFound = 4,
    extensionMissingIdentifier = 5,
    duplicateExtensionIdentifier = 6,
    unknownExtensionCategory = 7,
    codeSignatureInvalid = 8,
    validationFailed = 9,
    forbiddenBySystemPolicy = 10,
    requestCanceled = 11,
    requestSuperseded = 12,
    authorizationRequired = 13,
};

struct Error {
    std::string domain;
    long code = 0;
    std::string localizedDescription;

    // An error of kErrorDomain.
    static Error installer(ErrorCode code, std::string description) {
        return {std::string(kErrorDomain), static_cast<long>(code), std::move(description)};
    }
    [[nodiscard]] bool isInstallerError() const { return domain == kErrorDomain; }
    friend bool operator==(const Error&, const Error&) = default;
};

// What is known of an extension when one replaces another.
struct ExtensionProperties {
    std::string identifier;
    std::string bundleVersion;
    friend bool operator==(const ExtensionProperties&, const ExtensionProperties&) = default;
};

enum class ReplacementAction { cancel, replace };

// A finished request's result. Values other than these two may arrive and mean completed.
enum class RequestResult : long { completed = 0, willCompleteAfterReboot = 1 };

class ActivationRequest;

// The four answers to a request, called on the request's queue in this order of kinds:
// at most one replacement question, then any of approval, finish or failure. A request that
// needed approval later finishes or fails. A finish may carry a note for the user on what
// the activated extension cannot offer yet: its first line one short sentence of what the
// user cannot do, the lines after it how to fix that (empty when it offers everything).
class RequestDelegate {
  public:
    virtual ~RequestDelegate() = default;
    [[nodiscard]] virtual ReplacementAction actionForReplacingExtension(
        const ActivationRequest& request, const ExtensionProperties& existing,
        const ExtensionProperties& replacement) = 0;
    virtual void requestNeedsUserApproval(const ActivationRequest& request) = 0;
    virtual void requestDidFinish(const ActivationRequest& request, RequestResult result,
                                  const std::string& note) = 0;
    virtual void requestDidFail(const ActivationRequest& request, const Error& error) = 0;
};

// One activation of one extension. The delegate is held weakly: once it is gone, answers to
// the request are dropped.
class ActivationRequest {
  public:
    [[nodiscard]] static std::shared_ptr<ActivationRequest> activation(
        std::string extensionIdentifier, std::shared_ptr<dispatch::Queue> queue) {
        return std::shared_ptr<ActivationRequest>(
            new ActivationRequest(std::move(extensionIdentifier), std::move(queue)));
    }

    [[nodiscard]] const std::string& identifier() const { return identifier_; }
    [[nodiscard]] const std::shared_ptr<dispatch::Queue>& queue() const { return queue_; }

    // Set before the request is submitted.
    void setDelegate(std::weak_ptr<RequestDelegate> delegate) { delegate_ = std::move(delegate); }
    [[nodiscard]] std::shared_ptr<RequestDelegate> delegate() const { return delegate_.lock(); }

  private:
    ActivationRequest(std::string identifier, std::shared_ptr<dispatch::Queue> queue)
        : identifier_(std::move(identifier)), queue_(std::move(queue)) {}

    std::string identifier_;
    std::shared_ptr<dispatch::Queue> queue_;
    std::weak_ptr<RequestDelegate> delegate_;
};

// Runs requests. A request submitted while an earlier one is still unanswered supersedes it:
// the earlier then fails with ErrorCode::requestSuperseded.
class ExtensionManager {
  public:
    virtual ~ExtensionManager() = default;
    virtual void submitRequest(std::shared_ptr<ActivationRequest> request) = 0;
    // Whether the activated extension still lacks what an earlier finish's note described
    // (asked when the application starts again with that note kept). Cheap; by default it
    // lacks nothing.
    [[nodiscard]] virtual bool noteStillHolds() const { return false; }
};

}  // namespace corvane::sysext
