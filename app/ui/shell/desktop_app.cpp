#include "app/ui/shell/desktop_app.h"

#include <QtGui/qguiapplication_platform.h>
#include <xcb/xcb.h>
#include <QApplication>
#include <QDBusConnection>
#include <QGuiApplication>

#include <cstdlib>
#include <iostream>

#include "app/core/app_model.h"
#include "app/ui/shell/desktop_shell.h"
#include "app/ui/shell/menu_bar_icon.h"
#include "app/ui/shell/qt_main_queue.h"
#include "platform/base/bundle_identifier.h"

namespace corvane::ui {
namespace {

// Whether an XEmbed tray runs on the X server: someone owns the screen's tray selection.
// Asked directly, so that the question costs one round trip and no session-bus connection.
bool xembedTrayPresent() {
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    xcb_connection_t* connection = x11 ? x11->connection() : nullptr;
    if (!connection) {
        return false;
    }
    static const xcb_atom_t selection = [connection] {
        constexpr char kName[] = "_NET_SYSTEM_TRAY_S0";
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, sizeof kName - 1, kName), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
        std::free(reply);
        return atom;
    }();
    if (selection == XCB_ATOM_NONE) {
        return false;
    }
    xcb_get_selection_owner_reply_t* reply = xcb_get_selection_owner_reply(
        connection, xcb_get_selection_owner(connection, selection), nullptr);
    const bool owned = reply && reply->owner != XCB_WINDOW_NONE;
    std::free(reply);
    return owned;
}

}  // namespace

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
    // The name trays, docks and screen readers show, and the class of every window
    // (WM_CLASS "ostrel", "Corvane"; the desktop entry's StartupWMClass), so that docks
    // show Corvane's entry and icon for its windows. On Wayland the desktop file name is the
    // windows' application ID. No application display name: Qt would append it to every
    // window title, and the preview window's title is exactly "Corvane Preview".
    QApplication::setApplicationName(QStringLiteral("Corvane"));
    QApplication::setDesktopFileName(
        QString::fromLatin1(kAppBundleIdentifier.data(), kAppBundleIdentifier.size()));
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

int DesktopApplication::run(std::shared_ptr<AppModel> model, defaults::Preferences* preferences) {
    // XEmbed trays exist only on X11. Qt's own tray icon is used for them; it is made only
    // while no StatusNotifierItem host is on the bus, so that Qt never takes that path.
    const bool x11 = QGuiApplication::platformName() == QLatin1String("xcb");
    ShellEnvironment environment;
    environment.bus = QDBusConnection::sessionBus();
    environment.preferences = preferences;
    if (x11) {
        environment.trayAvailable = xembedTrayPresent();
        environment.xembedTrayPresent = &xembedTrayPresent;
    }
    shell_ = std::make_unique<DesktopShell>(std::move(model), mainQueue_, std::move(environment));
    shell_->start();
    const bool tray = shell_->inTray();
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
