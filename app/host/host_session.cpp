#include "app/host/host_session.h"

#include <chrono>
#include <cstdio>

#include "app/core/app_model.h"
#include "platform/dispatch/timer.h"

namespace corvane {
namespace {

// Options that choose how this process runs, not what Corvane does: a running Corvane keeps
// its own.
constexpr const char* kStartOnlyOptions[] = {"--headless", "--camera-backend", "--synthetic-still"};

// A camera that was just started still finds its exposure and white balance for a moment;
// Auto goes by the picture after that.
constexpr auto kAutoSettleTime = std::chrono::seconds(1);
// How long "--auto" waits for a camera picture before it gives up.
constexpr auto kAutoPictureWait = std::chrono::seconds(10);
constexpr const char* kAutoCaptureReason = "auto";

std::string number(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    std::string out = text;
    // A small negative value rounds to "-0.0"; zero has no sign.
    if (out.starts_with('-') && out.find_first_not_of("0.", 1) == std::string::npos) {
        out.erase(0, 1);
    }
    return out;
}

std::string cameraName(const AppModel& model, const std::string& id) {
    for (const auto& device : model.cameras()) {
        if (device->uniqueID() == id) {
            return device->localizedName() + " (" + id + ")";
        }
    }
    return id;
}

}  // namespace

const HostSession::OptionAction* HostSession::actions(std::size_t& count) {
    static constexpr OptionAction kActions[] = {
        {"--camera", &HostSession::selectCamera},
        {"--brightness", &HostSession::setBrightness},
        {"--contrast", &HostSession::setContrast},
        {"--warmth", &HostSession::setWarmth},
        {"--tint", &HostSession::setTint},
        {"--virtual-camera", &HostSession::switchVirtualCamera},
        {"--install-extension", &HostSession::installExtension},
        {"--auto", &HostSession::autoAdjust},
    };
    count = std::size(kActions);
    return kActions;
}

HostSession::HostSession(HostSessionEnvironment environment) : env_(std::move(environment)) {
    observation_ = env_.model->subscribe([this](ModelField field) {
        if (field == ModelField::extensionState) {
            extensionChanged();
        } else if (field == ModelField::extensionNote && !env_.model->extensionNote().empty()) {
            tell(env_.model->extensionNote());
        } else if (field == ModelField::cameraPicture) {
            pictureChanged();
        }
    });
}

HostSession::~HostSession() {
    if (statusTimer_) {
        statusTimer_->cancel();
    }
    for (const auto& item : {autoSettle_, autoDeadline_}) {
        if (item) {
            item->cancel();
        }
    }
}

InstanceReply HostSession::start(const HostOptions& options) {
    return carryOut(options, Occasion::start);
}

InstanceReply HostSession::handle(const InstanceRequest& request) {
    auto parsed = parseHostOptions(request.arguments);
    if (auto* error = std::get_if<OptionsError>(&parsed)) {
        return InstanceReply{{"Corvane is already running; " + error->message}, 2};
    }
    const HostOptions& options = std::get<HostOptions>(parsed);
    std::size_t count = 0;
    const OptionAction* table = actions(count);
    bool acts = false;
    for (std::size_t i = 0; i < count; ++i) {
        acts = acts || options.has(table[i].option);
    }
    InstanceReply reply;
    if (!acts) {
        if (env_.openPreviewWindow) {
            env_.openPreviewWindow(request.activationToken);
            reply.lines.push_back("Corvane is already running; opened its preview window");
        } else {
            reply.lines.push_back(
                "Corvane is already running without windows (headless); there is no preview "
                "window to open");
        }
    } else {
        InstanceReply done = carryOut(options, Occasion::laterStart);
        if (done.exitStatus != 0) {
            done.lines.front() = "Corvane is already running; " + done.lines.front();
            return done;
        }
        std::string line = "Corvane is already running; it";
        for (std::size_t i = 0; i < done.lines.size(); ++i) {
            line += (i == 0 ? " " : "; ") + done.lines[i];
        }
        reply.lines.push_back(line);
    }
    for (const char* option : kStartOnlyOptions) {
        if (options.has(option)) {
            reply.lines.push_back(std::string(option) + " takes effect only when Corvane starts");
        }
    }
    return reply;
}

InstanceReply HostSession::carryOut(const HostOptions& options, Occasion occasion) {
    InstanceReply reply;
    std::size_t count = 0;
    const OptionAction* table = actions(count);
    for (std::size_t i = 0; i < count; ++i) {
        if (options.has(table[i].option) && !(this->*table[i].act)(options, occasion, reply)) {
            reply.exitStatus = 2;
            return reply;
        }
    }
    return reply;
}

bool HostSession::selectCamera(const HostOptions& options, Occasion, InstanceReply& reply) {
    AppModel& model = *env_.model;
    const std::string& id = *options.camera;
    bool found = false;
    for (const auto& device : model.cameras()) {
        found = found || device->uniqueID() == id;
    }
    if (!found) {
        reply.lines = {"no camera with ID '" + id + "'. Cameras:"};
        for (const auto& device : model.cameras()) {
            reply.lines.push_back("  " + device->uniqueID() + "  " + device->localizedName());
        }
        return false;
    }
    model.setSelectedCameraID(id);
    reply.lines.push_back("selected the camera " + cameraName(model, id));
    return true;
}

bool HostSession::adjust(const char* what, double ColorSettings::*field, double value, Occasion,
                         InstanceReply& reply) {
    ColorSettings settings = env_.model->settings();
    settings.*field = value;
    env_.model->setSettings(settings);
    reply.lines.push_back(std::string("set the ") + what + " to " +
                          number(value, field == &ColorSettings::tint ? 1 : 2));
    return true;
}

bool HostSession::setBrightness(const HostOptions& o, Occasion occasion, InstanceReply& reply) {
    return adjust("brightness", &ColorSettings::brightness, *o.brightness, occasion, reply);
}

bool HostSession::setContrast(const HostOptions& o, Occasion occasion, InstanceReply& reply) {
    return adjust("contrast", &ColorSettings::contrast, *o.contrast, occasion, reply);
}

bool HostSession::setWarmth(const HostOptions& o, Occasion occasion, InstanceReply& reply) {
    return adjust("warmth", &ColorSettings::warmth, *o.warmth, occasion, reply);
}

bool HostSession::setTint(const HostOptions& o, Occasion occasion, InstanceReply& reply) {
    return adjust("tint", &ColorSettings::tint, *o.tint, occasion, reply);
}

bool HostSession::switchVirtualCamera(const HostOptions& options, Occasion occasion,
                                      InstanceReply& reply) {
    AppModel& model = *env_.model;
    if (!*options.virtualCamera) {
        virtualCameraPending_ = false;
        model.setVirtualCamera(false);
        reply.lines.push_back("turned the virtual camera off");
        return true;
    }
    // As the switch: without a ready extension it installs it, and the virtual camera comes
    // on once the extension is ready.
    model.refreshExtensionState();
    if (model.extensionState().isReady()) {
        virtualCameraPending_ = false;
        if (!model.virtualCameraOn()) {
            model.setVirtualCamera(true);
        }
        reply.lines.push_back(model.virtualCameraOn() ? "turned the virtual camera on"
                                                      : "could not turn the virtual camera on: " +
                                                            model.extensionState().message());
        return true;
    }
    virtualCameraPending_ = true;
    if (occasion == Occasion::start) {
        // Said here, where the steps that follow are said too.
        tell("the virtual camera needs the camera extension; installing it");
    } else {
        reply.lines.push_back(
            "is installing the camera extension; the virtual camera comes on once it is ready");
    }
    if (!model.extensionState().is<ExtensionState::Installing>()) {
        model.setVirtualCamera(true);
    }
    return true;
}

bool HostSession::installExtension(const HostOptions&, Occasion occasion, InstanceReply& reply) {
    // At start the model installs it 2 s after it was made (its own start option).
    if (occasion == Occasion::laterStart) {
        if (!env_.model->extensionState().is<ExtensionState::Installing>()) {
            env_.model->installExtension();
        }
        reply.lines.push_back("is installing the camera extension");
    }
    return true;
}

bool HostSession::autoAdjust(const HostOptions&, Occasion occasion, InstanceReply& reply) {
    AppModel& model = *env_.model;
    // Right after a switch to another camera there is no picture of it yet: the wait below.
    if (model.cameraPictureAvailable()) {
        reply.lines.push_back(applyAuto());
        return true;
    }
    if (!model.selectedCameraID()) {
        reply.lines.push_back("has no camera picture to set the brightness and colour from");
        return true;
    }
    const std::string waiting =
        "sets the brightness and colour from the camera's picture once it comes";
    if (occasion == Occasion::start) {
        tell("Auto " + waiting);
    } else {
        reply.lines.push_back(waiting);
    }
    if (autoPending_) {
        return true;  // already waiting: the one picture answers both
    }
    autoPending_ = true;
    autoDeadline_ = dispatch::WorkItem::make([this] {
        finishWaitingForAuto("got no camera picture within " +
                             std::to_string(kAutoPictureWait.count()) +
                             " s; the settings stay as they were");
    });
    autoDeadline_->scheduleAfter(*env_.mainQueue, kAutoPictureWait);
    model.acquireCaptureReason(kAutoCaptureReason);
    pictureChanged();  // the camera may already be running for another reason
    return true;
}

void HostSession::pictureChanged() {
    if (!autoPending_ || autoSettle_ || !env_.model->cameraPictureAvailable()) {
        return;
    }
    autoSettle_ = dispatch::WorkItem::make([this] { finishWaitingForAuto(applyAuto()); });
    autoSettle_->scheduleAfter(*env_.mainQueue, kAutoSettleTime);
}

void HostSession::finishWaitingForAuto(const std::string& outcome) {
    autoPending_ = false;
    for (auto* item : {&autoSettle_, &autoDeadline_}) {
        if (*item) {
            (*item)->cancel();
            item->reset();
        }
    }
    env_.model->releaseCaptureReason(kAutoCaptureReason);
    tell("Auto " + outcome);  // each outcome reads on from the word
}

std::string HostSession::applyAuto() {
    const std::optional<AutoAdjustment> done = env_.model->applyAutoSettings();
    if (!done) {
        return "has no camera picture to set the brightness and colour from";
    }
    const ColorSettings& s = done->settings;
    if (done->brightnessFound && done->whiteBalanceFound) {
        return "set the brightness to " + number(s.brightness, 2) + ", the warmth to " +
               number(s.warmth, 2) + " and the tint to " + number(s.tint, 1) +
               " from the camera's picture";
    }
    if (done->brightnessFound) {
        return "set the brightness to " + number(s.brightness, 2) +
               " from the camera's picture; it shows no grey to balance the colour by";
    }
    if (done->whiteBalanceFound) {
        return "set the warmth to " + number(s.warmth, 2) + " and the tint to " +
               number(s.tint, 1) +
               " from the camera's picture; it is too dark or too bright to "
               "judge the brightness by";
    }
    return "found nothing in the camera's picture to go by; the settings stay as they were";
}

void HostSession::tell(const std::string& message) {
    env_.say("ostrel: " + message);
}

void HostSession::extensionChanged() {
    AppModel& model = *env_.model;
    if (!virtualCameraPending_) {
        return;
    }
    const ExtensionState& state = model.extensionState();
    if (state.isReady()) {
        virtualCameraPending_ = false;
        if (!model.virtualCameraOn()) {
            tell("the camera extension is ready; turning the virtual camera on");
            model.setVirtualCamera(true);
        }
    } else if (state.isFailed()) {
        virtualCameraPending_ = false;
        tell("the virtual camera stays off: " + state.message());
    } else {
        tell("camera extension " + state.description());
    }
}

std::string HostSession::statusLine() const {
    const AppModel& model = *env_.model;
    std::string camera = "none";
    if (model.selectedCameraID()) {
        for (const auto& device : model.cameras()) {
            if (device->uniqueID() == *model.selectedCameraID()) {
                camera = device->localizedName() + " (" + device->uniqueID() + ")";
            }
        }
    }
    const ColorSettings& s = model.settings();
    char settings[160];
    std::snprintf(settings, sizeof settings, "brightness=%.2f contrast=%.2f warmth=%.2f tint=%.1f",
                  s.brightness, s.contrast, s.warmth, s.tint);
    return "camera=" + camera + " extension=" + model.extensionState().description() +
           " virtual-camera=" +
           (model.virtualCameraOn() ? (model.virtualCameraFeeding() ? "on" : "reconnecting")
                                    : "off") +
           (model.cameraAccessDenied() ? " camera-access=denied" : "") +
           " frames-in=" + std::to_string(model.framesIn()) +
           " frames-out=" + std::to_string(model.framesOut()) + " " + settings +
           (model.extensionNote().empty()
                ? ""
                // The note's first line: the status stays one line.
                : " extension-note=\"" +
                      model.extensionNote().substr(0, model.extensionNote().find('\n')) + "\"");
}

void HostSession::printStatusEverySecond() {
    if (statusTimer_) {
        return;
    }
    // Only prints: the extension's state follows its own events (an install's answers, the
    // panel or window opening, a switch), never a timer, so an idle Corvane asks nothing of
    // the camera system.
    statusTimer_ = dispatch::TimerSource::make(
        env_.mainQueue,
        {.firstDeadline = env_.mainQueue->clock().now(), .interval = std::chrono::seconds(1)},
        [this] { env_.say(statusLine()); });
    statusTimer_->resume();
}

}  // namespace corvane
