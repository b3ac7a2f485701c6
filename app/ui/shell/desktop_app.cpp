#include "app/ui/shell/desktop_app.h"

#include <QApplication>
#include <QSystemTrayIcon>

#include <cstdlib>
#include <iostream>

#include "app/core/app_model.h"
#include "app/ui/shell/desktop_shell.h"
#include "app/ui/shell/menu_bar_icon.h"
#include "app/ui/shell/qt_main_queue.h"
#include "platform/base/bundle_identifier.h"

namespace corvane::ui {

bool DesktopApplication::displayAvailable() {
    const auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value && *value;
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

DesktopApplication::DesktopApplication(const std::string& programName)
    : programName_(programName), argv_{programName_.data(), nullptr} {
    // Qt's own command-line options are not offered: ostrel's options are its interface.
    app_ = std::make_unique<QApplication>(argc_, argv_);
    QApplication::setApplicationName(QStringLiteral("ostrel"));
    // No application display name: Qt would append it to every window title, and the
    // preview window's title is exactly "Corvane Preview".
    QApplication::setDesktopFileName(QString::fromLatin1(kAppBundleIdentifier.data(),
                                                         kAppBundleIdentifier.size()));
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setWindowIcon(applicationIcon());
    mainQueue_ = std::make_shared<QtMainQueue>(std::string(kAppBundleIdentifier) + ".main");
}

DesktopApplication::~DesktopApplication() {
    shell_.reset();
}

std::shared_ptr<dispatch::Queue> DesktopApplication::mainQueue() const {
    return mainQueue_;
}

int DesktopApplication::run(std::shared_ptr<AppModel> model) {
    const bool tray = QSystemTrayIcon::isSystemTrayAvailable();
    shell_ = std::make_unique<DesktopShell>(std::move(model), mainQueue_,
                                            ShellEnvironment{.trayAvailable = tray, .quit = {}, .watchTray = true});
    shell_->start();
    std::cout << (tray ? "ostrel: Corvane is in the tray; click its icon to open the panel "
                         "(right-click for Open Corvane and Quit Corvane)"
                       : "ostrel: no tray on this desktop; the panel is in the window "
                         "\"Corvane\"")
              << std::endl;
    return QApplication::exec();
}

void DesktopApplication::reopen(const std::string& activationToken) {
    if (shell_) {
        shell_->handleReopen(activationToken);
    }
}

void DesktopApplication::quit() {
    mainQueue_->async([] { QCoreApplication::quit(); });
}

}  // namespace corvane::ui
