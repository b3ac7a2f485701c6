#include "app/virtual_camera/system_extension_manager.h"

#include "platform/base/bundle_identifier.h"

namespace corvane {

std::string failureMessage(const sysext::Error& error) {
    if (error.isInstallerError()) {
        using sysext::ErrorCode;
        switch (static_cast<ErrorCode>(error.code)) {
            case ErrorCode::unsupportedParentBundleLocation:
                return "Corvane must live in /Applications to install its camera extension.";
            case ErrorCode::extensionNotFound:
                return "macOS wouldn't load the camera extension. It has to be signed with a "
                       "Developer ID certificate and notarized.";
            case ErrorCode::codeSignatureInvalid:
                return "The code signature is invalid.";
            case ErrorCode::validationFailed:
                return "Validation failed \u2014 check the extension's code signature and "
                       "entitlements.";
            case ErrorCode::forbiddenBySystemPolicy:
                return "Blocked by system policy. Move Ostrel.app into /Applications and try "
                       "again.";
            case ErrorCode::requestSuperseded:
                return "A newer install request replaced this one.";
            case ErrorCode::authorizationRequired:
                return "Approve Ostrel in System Settings \u203A General \u203A Login Items & "
                       "Extensions.";
            default:
                break;
        }
    }
    return error.localizedDescription;
}

std::shared_ptr<SystemExtensionManager> SystemExtensionManager::create(
    std::shared_ptr<sysext::ExtensionManager> extensions,
    std::shared_ptr<dispatch::Queue> mainQueue, std::shared_ptr<log::Sink> logSink) {
    return std::make_shared<SystemExtensionManager>(std::move(extensions), std::move(mainQueue),
                                                    std::move(logSink));
}

SystemExtensionManager::SystemExtensionManager(std::shared_ptr<sysext::ExtensionManager> extensions,
                                               std::shared_ptr<dispatch::Queue> mainQueue,
                                               std::shared_ptr<log::Sink> logSink)
    : extensions_(std::move(extensions)),
      mainQueue_(std::move(mainQueue)),
      log_(std::move(logSink), kAppBundleIdentifier, "SystemExtension") {}

void SystemExtensionManager::activate(OutcomeCallback onOutcome) {
    onOutcome_ = std::move(onOutcome);
    auto request = sysext::ActivationRequest::activation(extensionIdentifier(), mainQueue_);
    request->setDelegate(weak_from_this());
    extensions_->submitRequest(std::move(request));
}

sysext::ReplacementAction SystemExtensionManager::actionForReplacingExtension(
    const sysext::ActivationRequest& /*request*/, const sysext::ExtensionProperties& existing,
    const sysext::ExtensionProperties& replacement) {
    // The installed extension always gives way to the one this program carries.
    log_.info("Replacing %{public}s with %{public}s", existing.bundleVersion,
              replacement.bundleVersion);
    return sysext::ReplacementAction::replace;
}

void SystemExtensionManager::requestNeedsUserApproval(
    const sysext::ActivationRequest& /*request*/) {
    log_.info("Extension needs user approval");
    deliver(Outcome::needsUserApproval());
}

void SystemExtensionManager::requestDidFinish(const sysext::ActivationRequest& /*request*/,
                                              sysext::RequestResult result,
                                              const std::string& note) {
    if (!note.empty()) {
        log_.info("Extension activated with a limitation: %{public}s", note);
    }
    if (result == sysext::RequestResult::willCompleteAfterReboot) {
        deliver(Outcome::needsReboot());
    } else {
        deliver(Outcome::completed(note));
    }
}

void SystemExtensionManager::requestDidFail(const sysext::ActivationRequest& /*request*/,
                                            const sysext::Error& error) {
    log_.error("Extension request failed: %{public}s", error.localizedDescription);
    deliver(Outcome::failed(failureMessage(error)));
}

void SystemExtensionManager::deliver(Outcome outcome) {
    // The callback of the moment of delivery, so that a later activate() takes over the
    // answers of earlier, still pending requests.
    mainQueue_->async([callback = onOutcome_, outcome = std::move(outcome)] {
        if (callback && *callback) {
            (*callback)(outcome);
        }
    });
}

}  // namespace corvane
