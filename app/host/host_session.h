#pragma once
// The host program's part around the model: the command-line options carried out as the
// user's own actions (once at start, and again for every later start, whose request the
// single instance hands over), the steps of a virtual camera that waits for the camera
// extension, said as they happen, and the status line.
// Lifecycle: made once after the model, lives until the process ends.
// Thread: main thread only (the model's main queue).

#include <functional>
#include <memory>
#include <string>

#include "app/host/instance_request.h"
#include "app/host/options.h"
#include "app/settings/color_settings.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/work_item.h"

namespace corvane {

class AppModel;
namespace dispatch {
class TimerSource;
}

struct HostSessionEnvironment {
    std::shared_ptr<AppModel> model;
    std::shared_ptr<dispatch::Queue> mainQueue;
    // Prints one line for the user of this process (its stdout), as it stands.
    std::function<void(const std::string&)> say;
    // Opens or raises the preview window, with the activation token of the launch that
    // asked; empty without windows (headless).
    std::function<void(const std::string& activationToken)> openPreviewWindow;
};

class HostSession {
  public:
    explicit HostSession(HostSessionEnvironment environment);
    ~HostSession();
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;

    // This start's own options. The reply's lines are for this process's user; a non-zero
    // status (a camera that is not there) means: end with it, nothing was done.
    [[nodiscard]] InstanceReply start(const HostOptions& options);
    // A later start's request: its options carried out here, or, without any, the preview
    // window opened. The reply says what was done, for the later start to print.
    [[nodiscard]] InstanceReply handle(const InstanceRequest& request);

    [[nodiscard]] std::string statusLine() const;
    // From now on the status line once a second (for a terminal, or headless).
    void printStatusEverySecond();

    // One row per option that acts in a running Corvane, in the order they are carried out
    // (the camera first: the settings belong to it, and an unknown camera stops the rest;
    // Auto after the settings given, as it keeps the contrast).
    // An option missing here takes effect only when Corvane starts.
    enum class Occasion { start, laterStart };
    struct OptionAction {
        const char* option;
        bool (HostSession::*act)(const HostOptions&, Occasion, InstanceReply&);
    };

  private:
    bool selectCamera(const HostOptions& options, Occasion occasion, InstanceReply& reply);
    bool setBrightness(const HostOptions& options, Occasion occasion, InstanceReply& reply);
    bool setContrast(const HostOptions& options, Occasion occasion, InstanceReply& reply);
    bool setWarmth(const HostOptions& options, Occasion occasion, InstanceReply& reply);
    bool setTint(const HostOptions& options, Occasion occasion, InstanceReply& reply);
    bool switchVirtualCamera(const HostOptions& options, Occasion occasion, InstanceReply& reply);
    bool installExtension(const HostOptions& options, Occasion occasion, InstanceReply& reply);
    bool autoAdjust(const HostOptions& options, Occasion occasion, InstanceReply& reply);
    bool adjust(const char* what, double ColorSettings::*field, double value, Occasion occasion,
                InstanceReply& reply);

    [[nodiscard]] static const OptionAction* actions(std::size_t& count);
    InstanceReply carryOut(const HostOptions& options, Occasion occasion);
    void extensionChanged();
    void pictureChanged();
    // Auto on the picture there is now; what it did as the reply says it ("set the ...").
    [[nodiscard]] std::string applyAuto();
    // Ends a wait for a picture and says `outcome` ("Auto <outcome>").
    void finishWaitingForAuto(const std::string& outcome);
    void tell(const std::string& message);  // a line with the program's name

    HostSessionEnvironment env_;
    // "--virtual-camera=on" while the extension is not ready: on once it is.
    bool virtualCameraPending_ = false;
    // "--auto" without a camera picture: the camera runs for it (capture reason "auto") until
    // a picture has come and had a moment to settle, or until the wait's deadline.
    bool autoPending_ = false;
    std::shared_ptr<dispatch::WorkItem> autoSettle_;
    std::shared_ptr<dispatch::WorkItem> autoDeadline_;
    std::shared_ptr<void> observation_;
    std::shared_ptr<dispatch::TimerSource> statusTimer_;
};

}  // namespace corvane
