// ostrel: the host application. With a display (and without --headless) it is the desktop
// application in the tray; otherwise it runs headless: it holds no capture reason, so the
// camera runs while the virtual camera is on. Both print what a user would want to see once
// a second (and on SIGUSR1). One host runs per user: a later start hands over and ends.

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/core/app_model.h"
#include "app/host/options.h"
#include "app/host/single_instance.h"
#include "platform/capture/system_backend.h"
#include "platform/cmio/socket/client.h"
#include "platform/cmio/socket/endpoint.h"
#include "platform/defaults/preferences.h"
#include "platform/dispatch/run_loop.h"
#include "platform/dispatch/timer.h"
#include "platform/log/logger.h"
#include "platform/sysext/linux/linux_extension_manager.h"
#ifdef CORVANE_HAS_DESKTOP
#include "app/ui/shell/desktop_app.h"
#endif

namespace corvane {
namespace {

capture::CameraSource cameraSource(CameraBackendChoice choice) {
    switch (choice) {
        case CameraBackendChoice::v4l2:
            return capture::CameraSource::v4l2;
        case CameraBackendChoice::synthetic:
            return capture::CameraSource::synthetic;
        case CameraBackendChoice::automatic:
            break;
    }
    return capture::CameraSource::automatic;
}

std::string statusLine(const AppModel& model) {
    std::string camera = "none";
    for (const auto& device : model.cameras()) {
        if (model.selectedCameraID() && device->uniqueID() == *model.selectedCameraID()) {
            camera = device->localizedName() + " (" + device->uniqueID() + ")";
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
           (model.extensionNote().empty() ? ""
                                          : " extension-note=\"" + model.extensionNote() + "\"");
}

// The user's actions that the command line stands for, done once the model is built.
void applyOptions(AppModel& model, const HostOptions& options, bool& exitWithError) {
    if (options.camera) {
        bool found = false;
        for (const auto& device : model.cameras()) {
            found = found || device->uniqueID() == *options.camera;
        }
        if (!found) {
            std::cerr << "ostrel: no camera with ID '" << *options.camera << "'. Cameras:\n";
            for (const auto& device : model.cameras()) {
                std::cerr << "  " << device->uniqueID() << "  " << device->localizedName() << "\n";
            }
            exitWithError = true;
            return;
        }
        model.setSelectedCameraID(*options.camera);
    }
    ColorSettings s = model.settings();
    if (options.brightness || options.contrast || options.warmth || options.tint) {
        s.brightness = options.brightness.value_or(s.brightness);
        s.contrast = options.contrast.value_or(s.contrast);
        s.warmth = options.warmth.value_or(s.warmth);
        s.tint = options.tint.value_or(s.tint);
        model.setSettings(s);
    }
    if (options.virtualCamera == false) {
        model.setVirtualCamera(false);
    }
}

// One host per user: a later start asks the running one to reopen and ends here.
std::unique_ptr<InstanceServer> claimHostInstance() {
    const auto folder = cmio::socket::runtimeFolder();
    if (!folder) {
        return nullptr;  // no XDG_RUNTIME_DIR: nowhere private to meet
    }
    const char* token = std::getenv("XDG_ACTIVATION_TOKEN");
    if (!token) {
        token = std::getenv("DESKTOP_STARTUP_ID");
    }
    auto claim = claimInstance(*folder, token ? token : "");
    switch (claim.result) {
        case InstanceClaim::Result::first:
            return std::move(claim.server);
        case InstanceClaim::Result::handedOver:
            std::cout << "ostrel: " << claim.message << std::endl;
            std::_Exit(0);
        case InstanceClaim::Result::noAnswer:
            std::cerr << "ostrel: " << claim.message << std::endl;
            std::_Exit(1);
        case InstanceClaim::Result::unavailable:
            std::cerr << "ostrel: running without the single-instance check: " << claim.message
                      << std::endl;
            break;
    }
    return nullptr;
}

int run(const HostOptions& options) {
    // Signals are taken by one thread with sigwait; every other thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto instance = claimHostInstance();

#ifdef CORVANE_HAS_DESKTOP
    std::unique_ptr<ui::DesktopApplication> desktop;
    if (!options.headless && ui::DesktopApplication::displayAvailable()) {
        desktop = std::make_unique<ui::DesktopApplication>("ostrel");
    }
#else
    if (!options.headless && (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY"))) {
        std::cout << "ostrel: built without the desktop application; running headless"
                  << std::endl;
    }
#endif

    auto logSink = log::makeSystemSink();
    auto mainLoop = std::make_shared<dispatch::RunLoop>("main");
    std::shared_ptr<dispatch::Queue> mainQueue = mainLoop;
#ifdef CORVANE_HAS_DESKTOP
    if (desktop) {
        mainQueue = desktop->mainQueue();
    }
#endif
    dispatch::SerialQueueFactory queues;
    auto preferences =
        defaults::makeFilePreferences(defaults::defaultPreferencesDirectory(), logSink);

    AppModelEnvironment env;
    env.mainQueue = mainQueue;
    env.queues = &queues;
    env.clock = &dispatch::MonotonicClock::shared();
    env.logSink = logSink;
    env.preferences = preferences.get();
    env.capture =
        capture::makeCaptureBackend(queues, cameraSource(options.backend), options.syntheticStill);
    env.cameraSystem =
        std::make_shared<cmio::socket::SocketCameraSystemClient>(cmio::socket::ClientOptions{
            .socketPath = cmio::socket::defaultSocketPath().value_or(""), .logSink = logSink});
    env.extensionManager = sysext::makeLinuxExtensionManager(queues);
    env.installExtensionAtStart = options.installExtension;

    auto model = AppModel::create(std::move(env));
    bool badOption = false;
    applyOptions(*model, options, badOption);
    if (badOption) {
        std::fflush(stderr);
        std::_Exit(2);
    }

    // --virtual-camera=on acts as the switch: without a ready extension it installs it, and
    // the virtual camera comes on once the extension is ready. Each step is printed.
    bool virtualCameraPending = options.virtualCamera.value_or(false);
    auto extensionReport = model->subscribe([&](ModelField field) {
        if (field == ModelField::extensionState && virtualCameraPending) {
            const ExtensionState& state = model->extensionState();
            if (state.isFailed()) {
                std::cout << "ostrel: the virtual camera stays off: " << state.message()
                          << std::endl;
            } else if (!state.isReady()) {
                std::cout << "ostrel: camera extension " << state.description() << std::endl;
            }
        } else if (field == ModelField::extensionNote && !model->extensionNote().empty()) {
            std::cout << "ostrel: " << model->extensionNote() << std::endl;
        }
    });
    if (virtualCameraPending && !model->virtualCameraOn() && !model->extensionState().isReady()) {
        std::cout << "ostrel: the virtual camera needs the camera extension; installing it"
                  << std::endl;
        model->setVirtualCamera(true);
    }

    // Once a second: re-check the extension as the panel's re-check would, turn the virtual
    // camera on when asked and possible, and print the state.
    auto tick = [&] {
        model->refreshExtensionState();
        if (virtualCameraPending && model->extensionState().isReady()) {
            virtualCameraPending = false;
            if (!model->virtualCameraOn()) {
                std::cout << "ostrel: the camera extension is ready; turning the virtual camera on"
                          << std::endl;
                model->setVirtualCamera(true);
            }
        }
        std::cout << statusLine(*model) << std::endl;
    };
    auto timer = dispatch::TimerSource::make(
        mainQueue, {.firstDeadline = mainQueue->clock().now(), .interval = std::chrono::seconds(1)},
        tick);
    timer->resume();
    if (instance) {
        // A later start asks for the preview window; headless, there is none to open.
        instance->serve(mainQueue, [&](const std::string& token) {
#ifdef CORVANE_HAS_DESKTOP
            if (desktop) {
                desktop->reopen(token);
            }
#endif
            (void)token;
        });
    }

    std::thread signalThread([&] {
        for (;;) {
            int signal = 0;
            if (sigwait(&signals, &signal) != 0) {
                continue;
            }
            if (signal == SIGUSR1) {
                mainQueue->async([&] { std::cout << statusLine(*model) << std::endl; });
                continue;
            }
            mainQueue->async([&] {
                model->flushPendingSave();
#ifdef CORVANE_HAS_DESKTOP
                if (desktop) {
                    desktop->quit();
                    return;
                }
#endif
                mainLoop->stop();
            });
            return;
        }
    });

#ifdef CORVANE_HAS_DESKTOP
    if (desktop) {
        // Until "Quit Corvane" or a signal; either way the pending save is written.
        desktop->run(model);
        model->flushPendingSave();
        signalThread.detach();
    } else
#endif
    {
        mainLoop->run();
        signalThread.join();
    }
    std::cout << "ostrel: stopped" << std::endl;
    // Nothing is torn down: the pending save is written and the system reclaims the rest.
    std::fflush(stdout);
    std::_Exit(0);
}

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    auto parsed = corvane::parseHostOptions(args);
    if (auto* error = std::get_if<corvane::OptionsError>(&parsed)) {
        std::cerr << "ostrel: " << error->message << "\n" << corvane::hostUsage();
        return 2;
    }
    const auto& options = std::get<corvane::HostOptions>(parsed);
    if (options.help) {
        std::cout << corvane::hostUsage();
        return 0;
    }
    return corvane::run(options);
}
