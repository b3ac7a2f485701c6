#include "app/ui/shell/status_notifier_item.h"

#include <QCoreApplication>
#include <QDBusAbstractAdaptor>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QGuiApplication>
#include <QIcon>
#include <QtEndian>

#include "app/ui/shell/dbus_menu.h"
#include "app/ui/shell/menu_bar_icon.h"

namespace corvane::ui {
namespace {

constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
constexpr const char* kTitle = "Corvane";

// One picture of IconPixmap: width, height and ARGB32 pixels in network byte order.
struct SniPixmap {
    int width = 0;
    int height = 0;
    QByteArray bytes;
};
using SniPixmaps = QList<SniPixmap>;

struct SniToolTip {
    QString iconName;
    SniPixmaps pixmaps;
    QString title;
    QString text;
};

}  // namespace
}  // namespace corvane::ui

Q_DECLARE_METATYPE(corvane::ui::SniPixmap)
Q_DECLARE_METATYPE(corvane::ui::SniToolTip)

namespace corvane::ui {
namespace {

QDBusArgument& operator<<(QDBusArgument& arg, const SniPixmap& p) {
    arg.beginStructure();
    arg << p.width << p.height << p.bytes;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, SniPixmap& p) {
    arg.beginStructure();
    arg >> p.width >> p.height >> p.bytes;
    arg.endStructure();
    return arg;
}

QDBusArgument& operator<<(QDBusArgument& arg, const SniToolTip& t) {
    arg.beginStructure();
    arg << t.iconName << t.pixmaps << t.title << t.text;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, SniToolTip& t) {
    arg.beginStructure();
    arg >> t.iconName >> t.pixmaps >> t.title >> t.text;
    arg.endStructure();
    return arg;
}

SniPixmap toSniPixmap(const QImage& picture) {
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    SniPixmap p{image.width(), image.height(), {}};
    p.bytes.resize(static_cast<qsizetype>(image.width()) * image.height() * 4);
    auto* out = reinterpret_cast<quint32*>(p.bytes.data());
    for (int y = 0; y < image.height(); ++y) {
        const auto* row = reinterpret_cast<const quint32*>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            *out++ = qToBigEndian(row[x]);
        }
    }
    return p;
}

// The org.kde.StatusNotifierItem interface as hosts read it.
class ItemAdaptor final : public QDBusAbstractAdaptor {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierItem")
    Q_PROPERTY(QString Category READ category)
    Q_PROPERTY(QString Id READ id)
    Q_PROPERTY(QString Title READ title)
    Q_PROPERTY(QString Status READ status)
    Q_PROPERTY(int WindowId READ windowId)
    Q_PROPERTY(QString IconName READ iconName)
    Q_PROPERTY(corvane::ui::SniPixmaps IconPixmap READ iconPixmap)
    Q_PROPERTY(QString IconThemePath READ iconThemePath)
    Q_PROPERTY(QString OverlayIconName READ empty)
    Q_PROPERTY(corvane::ui::SniPixmaps OverlayIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionIconName READ empty)
    Q_PROPERTY(corvane::ui::SniPixmaps AttentionIconPixmap READ noPixmaps)
    Q_PROPERTY(QString AttentionMovieName READ empty)
    Q_PROPERTY(corvane::ui::SniToolTip ToolTip READ toolTip)
    Q_PROPERTY(bool ItemIsMenu READ itemIsMenu)
    Q_PROPERTY(QDBusObjectPath Menu READ menu)

  public:
    explicit ItemAdaptor(StatusNotifierItem* item) : QDBusAbstractAdaptor(item), item_(item) {
        connect(item, &StatusNotifierItem::iconChanged, this, &ItemAdaptor::NewIcon);
    }

    [[nodiscard]] QString category() const { return QStringLiteral("ApplicationStatus"); }
    [[nodiscard]] QString id() const { return QString::fromLatin1(kTitle); }
    [[nodiscard]] QString title() const { return QString::fromLatin1(kTitle); }
    [[nodiscard]] QString status() const { return QStringLiteral("Active"); }
    [[nodiscard]] int windowId() const { return 0; }
    [[nodiscard]] QString iconName() const { return item_->iconName(); }
    [[nodiscard]] SniPixmaps iconPixmap() const {
        SniPixmaps out;
        for (const int pixels : {16, 22, 24, 32, 48, 64}) {
            out.push_back(toSniPixmap(item_->picture(pixels)));
        }
        return out;
    }
    [[nodiscard]] QString iconThemePath() const { return {}; }
    [[nodiscard]] QString empty() const { return {}; }
    [[nodiscard]] SniPixmaps noPixmaps() const { return {}; }
    [[nodiscard]] SniToolTip toolTip() const { return {{}, {}, QString::fromLatin1(kTitle), {}}; }
    [[nodiscard]] bool itemIsMenu() const { return false; }
    [[nodiscard]] QDBusObjectPath menu() const {
        return QDBusObjectPath(QString::fromLatin1(DBusMenu::kPath));
    }

  public Q_SLOTS:
    void Activate(int x, int y) { item_->hostActivated(x, y); }
    void ContextMenu(int x, int y) { item_->hostAskedForMenu(x, y); }
    void SecondaryActivate(int x, int y) { item_->hostSecondaryActivated(x, y); }
    void Scroll(int, const QString&) {}

  Q_SIGNALS:
    void NewTitle();
    void NewIcon();
    void NewAttentionIcon();
    void NewOverlayIcon();
    void NewToolTip();
    void NewStatus(const QString& status);

  private:
    StatusNotifierItem* item_;
};

}  // namespace

StatusNotifierItem::StatusNotifierItem(QDBusConnection connection, QMenu* menu, QObject* parent)
    : QObject(parent),
      connection_(std::move(connection)),
      serviceName_(QStringLiteral("org.kde.StatusNotifierItem-%1-1")
                       .arg(QCoreApplication::applicationPid())) {
    static const bool registered = [] {
        qDBusRegisterMetaType<SniPixmap>();
        qDBusRegisterMetaType<SniPixmaps>();
        qDBusRegisterMetaType<SniToolTip>();
        return true;
    }();
    (void)registered;
    new ItemAdaptor(this);
    dbusMenu_ = new DBusMenu(menu, this);
    if (!connection_.isConnected()) {
        return;  // no session bus: no tray of this kind
    }
    exported_ = connection_.registerObject(QString::fromLatin1(kStatusNotifierItemPath), this,
                                           QDBusConnection::ExportAdaptors) &&
                dbusMenu_->exportOn(connection_);
    // The tray's watcher as it comes and goes: a signal of the bus, no polling.
    watcher_ = new QDBusServiceWatcher(
        QString::fromLatin1(kStatusNotifierWatcherService), connection_,
        QDBusServiceWatcher::WatchForRegistration | QDBusServiceWatcher::WatchForUnregistration,
        this);
    connect(watcher_, &QDBusServiceWatcher::serviceRegistered, this, [this] { watcherAppeared(); });
    connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this,
            [this] { watcherVanished(); });
    hostAvailable_ = exported_ && connection_.interface()->isServiceRegistered(
                                      QString::fromLatin1(kStatusNotifierWatcherService));
}

StatusNotifierItem::~StatusNotifierItem() {
    if (connection_.isConnected() && nameOwned_) {
        connection_.unregisterService(serviceName_);
    }
}

void StatusNotifierItem::setVisible(bool visible) {
    if (visible == visible_) {
        return;
    }
    visible_ = visible;
    if (!exported_) {
        return;
    }
    if (visible) {
        nameOwned_ = connection_.registerService(serviceName_);
        registerWithWatcher();
    } else if (nameOwned_) {
        connection_.unregisterService(serviceName_);
        nameOwned_ = false;
    }
}

void StatusNotifierItem::setActive(bool active) {
    if (active == active_) {
        return;
    }
    active_ = active;
    Q_EMIT iconChanged();
}

QString StatusNotifierItem::iconName() const {
    // Hosts prefer a name to pixels, and show a "missing" sign for a name they cannot find
    // (Corvane run from its build folder): the name only where it is installed.
    static const bool installed = QIcon::hasThemeIcon(QString::fromLatin1(kTrayIconName));
    return installed ? QString::fromLatin1(kTrayIconName) : QString();
}

QImage StatusNotifierItem::picture(int pixels) const {
    return renderMenuBarIcon(pixels, active_);
}

void StatusNotifierItem::watcherAppeared() {
    // A tray that started after Corvane, or restarted: tell it about the icon.
    if (visible_) {
        registerWithWatcher();
    }
    if (!hostAvailable_) {
        hostAvailable_ = true;
        Q_EMIT hostAvailableChanged(true);
    }
}

void StatusNotifierItem::watcherVanished() {
    if (hostAvailable_) {
        hostAvailable_ = false;
        Q_EMIT hostAvailableChanged(false);
    }
}

void StatusNotifierItem::registerWithWatcher() {
    if (!nameOwned_) {
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(
        QString::fromLatin1(kStatusNotifierWatcherService), QString::fromLatin1(kWatcherPath),
        QString::fromLatin1(kStatusNotifierWatcherService),
        QStringLiteral("RegisterStatusNotifierItem"));
    call << serviceName_;
    // Not waited for: the watcher answers on the bus while the application goes on.
    connection_.asyncCall(call);
}

std::optional<QPoint> StatusNotifierItem::position(int x, int y) const {
    // On Wayland an application cannot place its windows (and hosts there send positions
    // in their own bar's coordinates); (0, 0) is what hosts send for none.
    if ((x == 0 && y == 0) ||
        QGuiApplication::platformName().startsWith(QLatin1String("wayland"))) {
        return std::nullopt;
    }
    return QPoint(x, y);
}

void StatusNotifierItem::hostActivated(int x, int y) {
    Q_EMIT activated(position(x, y));
}

void StatusNotifierItem::hostSecondaryActivated(int x, int y) {
    Q_EMIT activated(position(x, y));
}

void StatusNotifierItem::hostAskedForMenu(int x, int y) {
    Q_EMIT menuRequested(position(x, y));
}

}  // namespace corvane::ui

#include "status_notifier_item.moc"
