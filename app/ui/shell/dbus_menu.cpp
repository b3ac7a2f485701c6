#include "app/ui/shell/dbus_menu.h"

#include <QAction>
#include <QDBusAbstractAdaptor>
#include <QDBusMetaType>
#include <QMenu>

namespace corvane::ui {

QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuLayoutItem& item) {
    arg.beginStructure();
    arg << item.id << item.properties;
    arg.beginArray(qMetaTypeId<QDBusVariant>());
    for (const DBusMenuLayoutItem& child : item.children) {
        arg << QDBusVariant(QVariant::fromValue(child));
    }
    arg.endArray();
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuLayoutItem& item) {
    arg.beginStructure();
    arg >> item.id >> item.properties;
    arg.beginArray();
    item.children.clear();
    while (!arg.atEnd()) {
        QDBusVariant child;
        arg >> child;
        item.children.push_back(qdbus_cast<DBusMenuLayoutItem>(child.variant()));
    }
    arg.endArray();
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuItemProperties& item) {
    arg.beginStructure();
    arg << item.id << item.properties;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuItemProperties& item) {
    arg.beginStructure();
    arg >> item.id >> item.properties;
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuItemKeys& item) {
    arg.beginStructure();
    arg << item.id << item.names;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuItemKeys& item) {
    arg.beginStructure();
    arg >> item.id >> item.names;
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const DBusMenuEvent& event) {
    arg.beginStructure();
    arg << event.id << event.eventId << event.data << event.timestamp;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, DBusMenuEvent& event) {
    arg.beginStructure();
    arg >> event.id >> event.eventId >> event.data >> event.timestamp;
    arg.endStructure();
    return arg;
}

void registerDBusMenuTypes() {
    static const bool registered = [] {
        qDBusRegisterMetaType<DBusMenuLayoutItem>();
        qDBusRegisterMetaType<DBusMenuItemProperties>();
        qDBusRegisterMetaType<QList<DBusMenuItemProperties>>();
        qDBusRegisterMetaType<DBusMenuItemKeys>();
        qDBusRegisterMetaType<QList<DBusMenuItemKeys>>();
        qDBusRegisterMetaType<DBusMenuEvent>();
        qDBusRegisterMetaType<QList<DBusMenuEvent>>();
        return true;
    }();
    (void)registered;
}

namespace {

// The interface as hosts call it; everything is answered by the DBusMenu.
class DBusMenuAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.canonical.dbusmenu")
    Q_PROPERTY(uint Version READ version)
    Q_PROPERTY(QString TextDirection READ textDirection)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(QStringList IconThemePath READ iconThemePath)

  public:
    explicit DBusMenuAdaptor(DBusMenu* menu) : QDBusAbstractAdaptor(menu), menu_(menu) {
        connect(menu, &DBusMenu::layoutUpdated, this, &DBusMenuAdaptor::LayoutUpdated);
    }

    [[nodiscard]] uint version() const { return 3; }
    [[nodiscard]] QString textDirection() const { return QStringLiteral("ltr"); }
    [[nodiscard]] QString status() const { return QStringLiteral("normal"); }
    [[nodiscard]] QStringList iconThemePath() const { return {}; }

  public Q_SLOTS:
    uint GetLayout(int parentId, int recursionDepth, const QStringList& propertyNames,
                   corvane::ui::DBusMenuLayoutItem& layout) {
        layout = menu_->layout(parentId, recursionDepth, propertyNames);
        return menu_->revision();
    }
    QList<corvane::ui::DBusMenuItemProperties> GetGroupProperties(const QList<int>& ids,
                                                                  const QStringList& names) {
        return menu_->properties(ids, names);
    }
    QDBusVariant GetProperty(int id, const QString& name) {
        const auto found = menu_->properties({id}, {name});
        return QDBusVariant(found.isEmpty() ? QVariant() : found.front().properties.value(name));
    }
    void Event(int id, const QString& eventId, const QDBusVariant&, uint) {
        menu_->handleEvent(id, eventId);
    }
    QList<int> EventGroup(const QList<corvane::ui::DBusMenuEvent>& events) {
        QList<int> unknown;
        for (const auto& e : events) {
            if (!menu_->handleEvent(e.id, e.eventId)) {
                unknown.push_back(e.id);
            }
        }
        return unknown;
    }
    bool AboutToShow(int) { return false; }  // the menu never changes as it opens
    QList<int> AboutToShowGroup(const QList<int>&, QList<int>& idErrors) {
        idErrors.clear();
        return {};
    }

  Q_SIGNALS:
    void ItemsPropertiesUpdated(const QList<corvane::ui::DBusMenuItemProperties>& updated,
                                const QList<corvane::ui::DBusMenuItemKeys>& removed);
    void LayoutUpdated(uint revision, int parent);
    void ItemActivationRequested(int id, uint timestamp);

  private:
    DBusMenu* menu_;
};

// dbusmenu labels mark a mnemonic with "_"; Qt with "&".
QString label(const QString& text) {
    QString out;
    for (int i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == u'_') {
            out += QStringLiteral("__");
        } else if (c == u'&' && i + 1 < text.size() && text[i + 1] == u'&') {
            out += u'&';
            ++i;
        } else if (c == u'&') {
            out += u'_';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

DBusMenu::DBusMenu(QMenu* menu, QObject* parent) : QObject(parent), menu_(menu) {
    registerDBusMenuTypes();
    new DBusMenuAdaptor(this);
}

bool DBusMenu::exportOn(QDBusConnection connection) {
    return connection.registerObject(QString::fromLatin1(kPath), this,
                                     QDBusConnection::ExportAdaptors);
}

QAction* DBusMenu::action(int id) const {
    if (!menu_ || id < 1 || id > menu_->actions().size()) {
        return nullptr;
    }
    return menu_->actions().at(id - 1);
}

int DBusMenu::idOf(const QAction* action) const {
    return menu_ ? static_cast<int>(menu_->actions().indexOf(action)) + 1 : 0;
}

QVariantMap DBusMenu::itemProperties(int id, const QStringList& names) const {
    QVariantMap all;
    if (id == 0) {
        all.insert(QStringLiteral("children-display"), QStringLiteral("submenu"));
    } else if (QAction* a = action(id)) {
        if (a->isSeparator()) {
            all.insert(QStringLiteral("type"), QStringLiteral("separator"));
        } else {
            all.insert(QStringLiteral("label"), label(a->text()));
        }
        all.insert(QStringLiteral("enabled"), a->isEnabled());
        all.insert(QStringLiteral("visible"), a->isVisible());
    }
    if (names.isEmpty()) {
        return all;
    }
    QVariantMap chosen;
    for (const QString& name : names) {
        if (all.contains(name)) {
            chosen.insert(name, all.value(name));
        }
    }
    return chosen;
}

DBusMenuLayoutItem DBusMenu::layout(int parentId, int depth, const QStringList& names) const {
    DBusMenuLayoutItem item{parentId, itemProperties(parentId, names), {}};
    if (parentId == 0 && depth != 0 && menu_) {
        for (int id = 1; id <= menu_->actions().size(); ++id) {
            item.children.push_back({id, itemProperties(id, names), {}});
        }
    }
    return item;
}

QList<DBusMenuItemProperties> DBusMenu::properties(const QList<int>& ids,
                                                   const QStringList& names) const {
    QList<DBusMenuItemProperties> out;
    for (const int id : ids) {
        if (id == 0 || action(id)) {
            out.push_back({id, itemProperties(id, names)});
        }
    }
    return out;
}

bool DBusMenu::handleEvent(int id, const QString& eventId) {
    QAction* a = action(id);
    if (!a) {
        return id == 0;
    }
    if (eventId == QLatin1String("clicked") && a->isEnabled()) {
        // After the host's call has been answered: the action may end the application.
        QMetaObject::invokeMethod(a, &QAction::trigger, Qt::QueuedConnection);
    }
    return true;
}

}  // namespace corvane::ui

#include "dbus_menu.moc"
