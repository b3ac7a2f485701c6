#pragma once
// A QMenu's actions offered on the session bus as a menu that tray hosts draw themselves
// (the com.canonical.dbusmenu interface that KDE Plasma, GNOME's AppIndicator and waybar
// read): one level of items, each with its label, enabled and visible; a click the host
// reports triggers the action. Hosts on Wayland can show no menu of an application's own,
// so this is how the icon's menu reaches them.
// Lifecycle: owned by the StatusNotifierItem; the menu outlives it.
// Thread: main thread only.

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusVariant>
#include <QObject>
#include <QPointer>
#include <QVariantMap>

class QAction;
class QMenu;

namespace corvane::ui {

// One item of the layout: (ia{sv}av), its children as variants of the same.
struct DBusMenuLayoutItem {
    int id = 0;
    QVariantMap properties;
    QList<DBusMenuLayoutItem> children;
};

struct DBusMenuItemProperties {
    int id = 0;
    QVariantMap properties;
};

struct DBusMenuItemKeys {
    int id = 0;
    QStringList names;
};

struct DBusMenuEvent {
    int id = 0;
    QString eventId;
    QDBusVariant data;
    uint timestamp = 0;
};

class DBusMenu final : public QObject {
    Q_OBJECT

  public:
    // The path the item's Menu property names.
    static constexpr const char* kPath = "/MenuBar";

    DBusMenu(QMenu* menu, QObject* parent);

    // Exports the menu on `connection`; false when the path is taken.
    bool exportOn(QDBusConnection connection);

    // The interface's operations (the adaptor's and the tests').
    [[nodiscard]] DBusMenuLayoutItem layout(int parentId, int depth,
                                            const QStringList& names) const;
    [[nodiscard]] QList<DBusMenuItemProperties> properties(const QList<int>& ids,
                                                           const QStringList& names) const;
    // A host's event: "clicked" triggers the item's action. False for an unknown id.
    bool handleEvent(int id, const QString& eventId);
    [[nodiscard]] uint revision() const { return revision_; }

    // The item id of an action (its place in the menu, from 1); 0 when not in the menu.
    [[nodiscard]] int idOf(const QAction* action) const;

  Q_SIGNALS:
    void layoutUpdated(uint revision, int parent);

  private:
    [[nodiscard]] QVariantMap itemProperties(int id, const QStringList& names) const;
    [[nodiscard]] QAction* action(int id) const;

    QPointer<QMenu> menu_;
    uint revision_ = 1;
};

void registerDBusMenuTypes();

}  // namespace corvane::ui

Q_DECLARE_METATYPE(corvane::ui::DBusMenuLayoutItem)
Q_DECLARE_METATYPE(corvane::ui::DBusMenuItemProperties)
Q_DECLARE_METATYPE(corvane::ui::DBusMenuItemKeys)
Q_DECLARE_METATYPE(corvane::ui::DBusMenuEvent)
