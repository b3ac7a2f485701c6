#pragma once
// Corvane's icon in trays that speak StatusNotifierItem (KDE Plasma, GNOME with the
// AppIndicator extension, XFCE, Cinnamon, waybar): the item and its menu on the session
// bus, with the title "Corvane", the themed symbolic icon "app.corvane.Ostrel-symbolic"
// that the tray recolours to suit its bar, and a picture of our own for trays that draw
// pixels. The tray host's watcher is followed on the bus as it comes and goes (a panel that
// starts after Corvane, or restarts): the item registers with every watcher that appears.
// A host's Activate and ContextMenu come with the position where the host wants the panel
// or the menu; on Wayland windows cannot be placed by an application, so it is dropped.
// Lifecycle: made once by the shell; lives until the process ends. One bus connection, the
// one it is given, for its whole life.
// Thread: main thread only.

#include <QDBusConnection>
#include <QImage>
#include <QObject>
#include <QPoint>
#include <QString>

#include <optional>

class QDBusServiceWatcher;
class QMenu;

namespace corvane::ui {

class DBusMenu;

inline constexpr const char* kStatusNotifierWatcherService = "org.kde.StatusNotifierWatcher";
inline constexpr const char* kStatusNotifierItemPath = "/StatusNotifierItem";
inline constexpr const char* kTrayIconName = "app.corvane.Ostrel-symbolic";

class StatusNotifierItem final : public QObject {
    Q_OBJECT

  public:
    // `menu` is the icon's menu, offered to hosts through the bus; it outlives the item.
    StatusNotifierItem(QDBusConnection connection, QMenu* menu, QObject* parent);
    ~StatusNotifierItem() override;

    // Whether a tray host's watcher is on the bus now.
    [[nodiscard]] bool hostAvailable() const { return hostAvailable_; }
    // Shown: registered with the watcher (now and whenever one appears). Hidden: the name
    // goes from the bus, which takes the icon out of every tray.
    void setVisible(bool visible);
    [[nodiscard]] bool isVisible() const { return visible_; }
    // Fully drawn while the virtual camera is on, faded while it is off.
    void setActive(bool active);
    [[nodiscard]] bool isActive() const { return active_; }

    [[nodiscard]] QString serviceName() const { return serviceName_; }
    [[nodiscard]] DBusMenu* menu() const { return dbusMenu_; }

    // What the item says on the bus (read by its adaptor and by tests): the themed icon's
    // name where the theme has it (empty otherwise), and the picture at a size.
    [[nodiscard]] QString iconName() const;
    [[nodiscard]] QImage picture(int pixels) const;

    // A host's call, with the position it gave (none when it gave none we can use).
    void hostActivated(int x, int y);
    void hostAskedForMenu(int x, int y);
    void hostSecondaryActivated(int x, int y);
    // The tray host's watcher appeared on the bus, or went (the bus's signals; tests).
    void watcherAppeared();
    void watcherVanished();

  Q_SIGNALS:
    void hostAvailableChanged(bool available);
    void activated(std::optional<QPoint> at);
    void menuRequested(std::optional<QPoint> at);
    // The adaptor relays these to the bus.
    void iconChanged();

  private:
    void registerWithWatcher();
    [[nodiscard]] std::optional<QPoint> position(int x, int y) const;

    QDBusConnection connection_;
    QString serviceName_;
    QDBusServiceWatcher* watcher_ = nullptr;
    DBusMenu* dbusMenu_ = nullptr;
    bool exported_ = false;
    bool hostAvailable_ = false;
    bool visible_ = false;
    bool nameOwned_ = false;
    bool active_ = true;
};

}  // namespace corvane::ui
