#pragma once
// The desktop application's shell: the tray icon with its context menu, the panel that
// drops down from it (or, with no tray host, the panel's content in a small window titled
// "Corvane"), the preview window, and the opener that shows the preview window 0.4 s after
// the icon is first shown and whenever the application is launched again. Two kinds of
// tray: a StatusNotifierItem host (followed on the session bus as it comes and goes), and
// else an XEmbed tray on X11 (Qt's tray icon; looked for every two seconds).
// Lifecycle: made once after the model; start() shows the icon; lives until the process
// ends. Windows are made when first shown and hidden, never destroyed, when closed.
// Thread: main thread only.

#include <QDBusConnection>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui/blocks/shell_actions.h"
#include "platform/defaults/preferences.h"
#include "platform/dispatch/queue.h"

class QMenu;
class QSystemTrayIcon;

namespace corvane {
class AppModel;
}

namespace corvane::ui {

class StatusNotifierItem;

struct ShellEnvironment {
    // Whether an XEmbed tray runs at start (X11).
    bool trayAvailable = false;
    // Ends the application (after the shell's windows have been hidden).
    std::function<void()> quit;
    // Whether an XEmbed tray runs now, asked every two seconds (the program, on X11); empty:
    // not followed (tests call setTrayAvailable).
    std::function<bool()> xembedTrayPresent;
    // The session bus for the StatusNotifierItem; none, or not connected: no such tray.
    std::optional<QDBusConnection> bus;
    // Where the preview window's place and size are kept from one run to the next; none:
    // kept for this run only.
    defaults::Preferences* preferences = nullptr;
};

class DesktopShell final : public QObject, public ShellActions {
    Q_OBJECT

  public:
    // The delay from the icon's first appearance to the preview window's opening.
    static constexpr auto kOpenPreviewDelay = std::chrono::milliseconds(400);
    // The preference that keeps where the preview window was left: "x,y,width,height".
    static constexpr std::string_view kPreviewGeometryKey = "PreviewWindowGeometry";

    DesktopShell(std::shared_ptr<AppModel> model, std::shared_ptr<dispatch::Queue> mainQueue,
                 ShellEnvironment environment);
    ~DesktopShell() override;

    // Shows the tray icon (or the "Corvane" window without a tray host), registers the
    // preview opener and schedules its run 0.4 s later.
    void start();
    // A later launch asked this one to reopen: runs the opener if one is registered (with
    // the launch's activation token, for Wayland compositors). Always answers true.
    bool handleReopen(const std::string& activationToken = {});
    [[nodiscard]] bool hasOpenPreviewAction() const {
        return static_cast<bool>(openPreviewAction_);
    }

    // ShellActions.
    void openPreviewWindow() override;
    void closePreviewWindow() override;
    void closeMenuBarPanel() override;
    bool openMenuBarPanel() override;
    void quit() override;

    // A click on the tray icon: the panel opens, or closes when it is showing. `at` is where
    // the tray asks for it (a StatusNotifierItem host's position); else the pointer's.
    void togglePanel(std::optional<QPoint> at = std::nullopt);

    // An XEmbed tray appeared or went away: the icon with its drop-down panel, or the
    // panel's content in the "Corvane" window, shown at once (a StatusNotifierItem host,
    // when there is one, keeps the icon).
    void setTrayAvailable(bool available);

    // Whether Corvane's icon is in a tray now, of either kind.
    [[nodiscard]] bool inTray() const;

    // Read by tests and the desk harness.
    [[nodiscard]] QSystemTrayIcon* trayIcon() const { return tray_; }
    [[nodiscard]] StatusNotifierItem* statusNotifierItem() const { return sni_; }
    [[nodiscard]] QMenu* trayMenu() const { return menu_.get(); }
    [[nodiscard]] QWidget* panelWindow() const { return panel_; }
    [[nodiscard]] QWidget* previewWindow() const { return preview_; }
    [[nodiscard]] double iconOpacity() const { return iconOpacity_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    enum class Tray { none, statusNotifier, xembed };
    [[nodiscard]] Tray wantedTray() const;
    void makeMenu();
    void makeTrayIcon();
    void showTray();
    void trayChanged();
    void updateIcon();
    void popUpMenu(std::optional<QPoint> at);
    QWidget* panelHost();
    void placePanel();
    void activate(QWidget* window, const std::string& activationToken);
    // Where it was left (or `from`), or else at its default size; on the screen's free area.
    void placePreviewWindow(QWidget& window, std::optional<QRect> from = std::nullopt);
    void keepPreviewGeometry(const QWidget& window);

    std::shared_ptr<AppModel> model_;
    std::shared_ptr<dispatch::Queue> mainQueue_;
    ShellEnvironment env_;
    std::shared_ptr<void> modelObservation_;

    QSystemTrayIcon* tray_ = nullptr;     // the XEmbed tray's icon, made when first needed
    StatusNotifierItem* sni_ = nullptr;   // with a session bus
    Tray shown_ = Tray::none;             // the tray the icon is in, once started
    std::unique_ptr<QMenu> menu_;         // a top-level widget: the tray icon does not own it
    QPointer<QWidget> panel_;             // the drop-down panel, or the "Corvane" window
    QPointer<QWidget> preview_;           // "Corvane Preview"
    std::optional<QRect> previewLeftAt_;  // where the preview window was when last hidden
    // Placed before its frame was known: placed again once the window manager tells it.
    bool previewFramePending_ = false;
    double iconOpacity_ = 0;
    bool started_ = false;

    // Where the pointer was at the click that opened the panel (trays that do not tell the
    // icon's geometry), and when the panel last closed (a click on the icon that closed it
    // must not open it again).
    QPoint clickPosition_;
    std::uint64_t panelClosedAt_ = 0;

    // The opener of the preview window (with the activation token it was given), empty
    // until the icon is first shown.
    std::function<void(const std::string&)> openPreviewAction_;
};

}  // namespace corvane::ui
