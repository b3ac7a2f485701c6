// ostrel: the host application. With a display (and without --headless) it is the desktop
// application in the tray; otherwise it runs headless: it holds no capture reason, so the
// camera runs while the virtual camera is on. A status line says what a user would want to
// see, once a second on a terminal or headless, and on SIGUSR1. One host runs per user: a
// later start hands its options to the running one and ends.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/core/app_model.h"
#include "app/host/host_session.h"
#include "app/host/options.h"
#include "app/host/single_instance.h"
#include "app/ui/shell/desktop_app.h"
#include "app/video/camera_controller.h"
#include "platform/base/signals.h"
#include "platform/capture/system/system_backend.h"
#include "platform/cmio/socket/client.h"
#include "platform/cmio/socket/endpoint.h"
#include "platform/defaults/preferences.h"
#include "platform/dispatch/run_loop.h"
#include "platform/log/logger.h"
#include "platform/sysext/linux/linux_extension_manager.h"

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

// Prints a reply: its first line with the program's name, the lines after it (details
// such as a list of cameras) as they stand.
void printReply(const InstanceReply& reply, std::ostream& out) {
    for (std::size_t i = 0; i < reply.lines.size(); ++i) {
        out << (i == 0 ? "ostrel: " : "") << reply.lines[i] << "\n";
    }
    out.flush();
}

// One host per user: a later start hands its options to the running one and ends here.
std::unique_ptr<InstanceServer> claimHostInstance(const std::vector<std::string>& arguments) {
    const auto folder = cmio::socket::runtimeFolder();
    if (!folder) {
        return nullptr;  // no XDG_RUNTIME_DIR: nowhere private to meet
    }
    const char* token = std::getenv("XDG_ACTIVATION_TOKEN");
    if (!token) {
        token = std::getenv("DESKTOP_STARTUP_ID");
    }
    auto claim = claimInstance(*folder, InstanceRequest{token ? token : "", arguments});
    switch (claim.result) {
        case InstanceClaim::Result::first:
            return std::move(claim.server);
        case InstanceClaim::Result::handedOver:
            printReply(claim.reply, claim.reply.exitStatus == 0 ? std::cout : std::cerr);
            std::fflush(stdout);
            std::_Exit(claim.reply.exitStatus);
        case InstanceClaim::Result::noAnswer:
        case InstanceClaim::Result::refused:
            std::cerr << "ostrel: " << claim.message << std::endl;
            std::_Exit(1);
        case InstanceClaim::Result::unavailable:
            std::cerr << "ostrel: running without the single-instance check: " << claim.message
                      << std::endl;
            break;
    }
    return nullptr;
}

int run(const HostOptions& options, const std::vector<std::string>& arguments, sigset_t signals) {
    auto instance = claimHostInstance(arguments);

    std::unique_ptr<ui::DesktopApplication> desktop;
    if (!options.headless && ui::DesktopApplication::displayAvailable()) {
        desktop = std::make_unique<ui::DesktopApplication>("ostrel");
    }

    auto logSink = log::makeSystemSink();
    auto mainLoop = std::make_shared<dispatch::RunLoop>("main");
    std::shared_ptr<dispatch::Queue> mainQueue = mainLoop;
    if (desktop) {
        mainQueue = desktop->mainQueue();
    }
    dispatch::SerialQueueFactory queues;
    auto preferences =
        defaults::makeFilePreferences(defaults::defaultPreferencesDirectory(), logSink);

    AppModelEnvironment env(queues, dispatch::MonotonicClock::shared(), *preferences);
    env.mainQueue = mainQueue;
    env.logSink = logSink;
    env.capture =
        capture::makeCaptureBackend(queues, cameraSource(options.backend), options.syntheticStill,
                                    &CameraController::isVirtualCamera);
    env.cameraSystem =
        std::make_shared<cmio::socket::SocketCameraSystemClient>(cmio::socket::ClientOptions{
            .socketPath = cmio::socket::defaultSocketPath().value_or(""), .logSink = logSink});
    env.extensionManager = sysext::makeLinuxExtensionManager(queues);
    env.installExtensionAtStart = options.installExtension;

    auto model = AppModel::create(std::move(env));
    HostSessionEnvironment sessionEnv;
    sessionEnv.model = model;
    sessionEnv.mainQueue = mainQueue;
    sessionEnv.say = [](const std::string& line) { std::cout << line << std::endl; };
    if (desktop) {
        sessionEnv.openPreviewWindow = [&desktop](const std::string& token) {
            desktop->reopen(token);
        };
    }
    HostSession session(std::move(sessionEnv));
    const InstanceReply started = session.start(options);
    if (started.exitStatus != 0) {
        printReply(started, std::cerr);
        std::_Exit(started.exitStatus);
    }

    // The status line once a second where someone reads it as it comes: a terminal, or a
    // host without windows. The desktop application started from the application list
    // prints it on SIGUSR1 only.
    const bool windows = desktop != nullptr;
    if (!windows || ::isatty(STDOUT_FILENO)) {
        session.printStatusEverySecond();
    }
    if (instance) {
        instance->serve(mainQueue,
                        [&session](InstanceRequest request, InstanceServer::Responder respond) {
                            respond(session.handle(request));
                        });
    }

    std::thread signalThread([&] {
        for (;;) {
            int signal = 0;
            if (sigwait(&signals, &signal) != 0) {
                continue;
            }
            if (signal == SIGUSR1) {
                mainQueue->async([&] { std::cout << session.statusLine() << std::endl; });
                continue;
            }
            mainQueue->async([&] {
                model->flushPendingSave();
                if (desktop) {
                    desktop->quit();
                    return;
                }
                mainLoop->stop();
            });
            return;
        }
    });

    if (desktop) {
        // Until "Quit Corvane" or a signal; either way the pending save is written.
        desktop->run(model, preferences.get());
        model->flushPendingSave();
        signalThread.detach();
    } else {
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
    // Signals are taken by one thread with sigwait; every other thread inherits the mask.
    // Blocked first of all, so that a SIGUSR1 for the status line never ends a starting host.
    const sigset_t signals = corvane::blockForWaiting({SIGINT, SIGTERM, SIGUSR1});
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
    return corvane::run(options, args, signals);
}
