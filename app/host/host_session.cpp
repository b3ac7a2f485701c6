#include "app/host/host_session.h"

#include <chrono>
#include <cstdio>

#include "app/core/app_model.h"
#include "platform/dispatch/timer.h"

namespace corvane {
namespace {

// Options that choose how this process runs, not what Corvane does: a running Corvane keeps
// its own.
constexpr const char* kStartOnlyOptions[] = {"--headless", "--camera-backend",
                                             "--synthetic-still"};

std::string number(double value, int decimals) {
    char text[32];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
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
        }
    });
}

HostSession::~HostSession() {
    if (statusTimer_) {
        statusTimer_->cancel();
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

bool HostSession::adjust(const char* what, double ColorSettings::*field, double value,
                         Occasion, InstanceReply& reply) {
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
        reply.lines.push_back(model.virtualCameraOn()
                                  ? "turned the virtual camera on"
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
