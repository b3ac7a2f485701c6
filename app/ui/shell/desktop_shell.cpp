#include "app/ui/shell/desktop_shell.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>
#include <QWindow>

#include "app/core/app_model.h"
#include "app/ui/shell/content_factory.h"
#include "app/ui/shell/menu_bar_icon.h"
#include "app/ui/shell/panel_placement.h"
#include "app/ui/shell/status_notifier_item.h"

namespace corvane::ui {
namespace {

using namespace std::chrono_literals;

// A click on the tray icon that lands this soon after the panel closed is the click that
// closed it (the panel closes when a press elsewhere takes the focus, the icon's included).
constexpr std::uint64_t kReopenGuardNs = 300'000'000;

// The frameless panel draws its own edge: a one-pixel line in the text colour at low
// opacity, so it stands apart from whatever lies behind it (no compositor draws a shadow
// for it on every desktop).
class PanelFrame final : public QWidget {
  public:
    using QWidget::QWidget;

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(rect(), palette().color(QPalette::Window));
        QColor edge = palette().color(QPalette::WindowText);
        edge.setAlphaF(0.25f);
        painter.setPen(edge);
        painter.drawRect(rect().adjusted(0, 0, -1, -1));
    }
};

QWidget* makeHostWindow(Qt::WindowFlags flags, const QString& title, QWidget* content) {
    const bool frameless = flags.testFlag(Qt::FramelessWindowHint);
    QWidget* window = frameless ? new PanelFrame(nullptr, flags) : new QWidget(nullptr, flags);
    window->setWindowTitle(title);
    window->setAttribute(Qt::WA_QuitOnClose, false);
    auto* layout = new QVBoxLayout(window);
    const int edge = frameless ? 1 : 0;
    layout->setContentsMargins(edge, edge, edge, edge);
    layout->setSpacing(0);
    content->setParent(window);
    layout->addWidget(content);
    return window;
}

// The panel's window, with or without a tray, is exactly as large as its content, which
// sets its own height: a fixed size that follows the content (and no resize handle that
// would leave the content stranded in a larger window).
QWidget* makePanelWindow(Qt::WindowFlags flags, QWidget* content) {
    QWidget* window = makeHostWindow(flags, QStringLiteral("Corvane"), content);
    window->layout()->setSizeConstraint(QLayout::SetFixedSize);
    return window;
}

}  // namespace

DesktopShell::DesktopShell(std::shared_ptr<AppModel> model,
                           std::shared_ptr<dispatch::Queue> mainQueue, ShellEnvironment environment)
    : model_(std::move(model)), mainQueue_(std::move(mainQueue)), env_(std::move(environment)) {
    if (!env_.quit) {
        env_.quit = [] { QCoreApplication::quit(); };
    }
    // Closing the preview window (or the "Corvane" window) never ends the application.
    QApplication::setQuitOnLastWindowClosed(false);
    modelObservation_ = model_->subscribe([this](ModelField field) {
        if (field == ModelField::virtualCameraOn) {
            updateIcon();
        }
    });
    qApp->installEventFilter(this);
    makeMenu();
    if (env_.preferences) {
        if (auto text = env_.preferences->text(kPreviewGeometryKey)) {
            if (auto r = parseWindowRect(*text)) {
                previewLeftAt_ = QRect(r->x, r->y, r->width, r->height);
            }
        }
    }
    if (env_.bus) {
        sni_ = new StatusNotifierItem(*env_.bus, menu_.get(), this);
        connect(sni_, &StatusNotifierItem::hostAvailableChanged, this, [this] { trayChanged(); });
        connect(sni_, &StatusNotifierItem::activated, this,
                [this](std::optional<QPoint> at) { togglePanel(at); });
        connect(sni_, &StatusNotifierItem::menuRequested, this,
                [this](std::optional<QPoint> at) { popUpMenu(at); });
    }
    updateIcon();
}

DesktopShell::~DesktopShell() {
    qApp->removeEventFilter(this);
    delete panel_;
    delete preview_;
    delete tray_;  // before its menu
}

void DesktopShell::start() {
    if (started_) {
        return;
    }
    started_ = true;
    if (env_.xembedTrayPresent) {
        // XEmbed trays come and go (a panel restarts, a user turns the tray off): look every
        // two seconds, a cheap question to the X server. Not while a StatusNotifierItem host
        // has the icon (that one is followed on the bus).
        auto* watch = new QTimer(this);
        connect(watch, &QTimer::timeout, this, [this] {
            if (!(sni_ && sni_->hostAvailable())) {
                setTrayAvailable(env_.xembedTrayPresent());
            }
        });
        watch->start(2000);
    }
    shown_ = wantedTray();
    showTray();
    if (shown_ == Tray::none) {
        // No tray host (a plain GNOME desktop): the panel's content in an ordinary window,
        // so the application is never out of reach.
        openMenuBarPanel();
    }
    // The icon is shown: register the opener, replacing any earlier one, and run it once
    // shortly after, so every start shows the preview window.
    openPreviewAction_ = [this](const std::string& token) {
        QWidget* window = preview_;
        if (!window) {
            window = makeHostWindow(Qt::Window, QStringLiteral("Corvane Preview"),
                                    makePreviewContent(model_, *this, mainQueue_, nullptr));
            window->setObjectName(QStringLiteral("previewWindow"));
            preview_ = window;  // its hide events reach eventFilter through the application
        }
        if (!window->isVisible()) {
            placePreviewWindow(*window);
        }
        activate(window, token);
    };
    mainQueue_->after(kOpenPreviewDelay, [self = QPointer<DesktopShell>(this)] {
        if (self && self->openPreviewAction_) {
            self->openPreviewAction_({});
        }
    });
}

DesktopShell::Tray DesktopShell::wantedTray() const {
    if (sni_ && sni_->hostAvailable()) {
        return Tray::statusNotifier;
    }
    return env_.trayAvailable ? Tray::xembed : Tray::none;
}

bool DesktopShell::inTray() const {
    return started_ && shown_ != Tray::none;
}

void DesktopShell::setTrayAvailable(bool available) {
    if (available == env_.trayAvailable) {
        return;
    }
    env_.trayAvailable = available;
    trayChanged();
}

void DesktopShell::trayChanged() {
    if (!started_) {
        return;
    }
    const Tray wanted = wantedTray();
    if (wanted == shown_) {
        return;
    }
    const bool wasInTray = shown_ != Tray::none;
    shown_ = wanted;
    if ((wanted != Tray::none) != wasInTray) {
        // The panel's content moves to the host window that fits: made again when next
        // shown (its window, and with it the capture reason it held, go now).
        QWidget* old = panel_;
        panel_ = nullptr;  // its hide events during deletion are no longer the panel's
        delete old;
    } else {
        closeMenuBarPanel();  // from one tray to the other: it drops down from the new icon
    }
    showTray();
    if (wanted == Tray::none) {
        openMenuBarPanel();  // never out of reach: the "Corvane" window
    }
    // With an icon back, the panel waits for a click on it.
}

void DesktopShell::showTray() {
    if (shown_ == Tray::xembed) {
        if (!tray_) {
            makeTrayIcon();
        }
        tray_->show();
    } else if (tray_) {
        tray_->hide();
    }
    if (sni_) {
        sni_->setVisible(shown_ == Tray::statusNotifier);
    }
}

bool DesktopShell::handleReopen(const std::string& activationToken) {
    if (openPreviewAction_) {
        openPreviewAction_(activationToken);
    }
    return true;
}

void DesktopShell::openPreviewWindow() {
    if (openPreviewAction_) {
        openPreviewAction_({});
    }
}

void DesktopShell::closePreviewWindow() {
    if (preview_) {
        preview_->close();
    }
}

void DesktopShell::closeMenuBarPanel() {
    if (panel_ && panel_->isVisible()) {
        panel_->hide();
    }
}

bool DesktopShell::openMenuBarPanel() {
    if (!started_ && wantedTray() != Tray::none) {
        return false;  // not started yet: there is no icon to drop down from
    }
    QWidget* panel = panelHost();
    if (inTray()) {
        if (clickPosition_.isNull()) {
            clickPosition_ = QCursor::pos();
        }
        placePanel();
    }
    activate(panel, {});
    return true;
}

void DesktopShell::quit() {
    closeMenuBarPanel();
    if (preview_) {
        preview_->hide();
    }
    env_.quit();
}

void DesktopShell::togglePanel(std::optional<QPoint> at) {
    if (panel_ && panel_->isVisible()) {
        closeMenuBarPanel();
        return;
    }
    const std::uint64_t now = mainQueue_->clock().now();
    if (panelClosedAt_ != 0 && now - panelClosedAt_ < kReopenGuardNs) {
        return;
    }
    clickPosition_ = at.value_or(QCursor::pos());
    openMenuBarPanel();
}

void DesktopShell::popUpMenu(std::optional<QPoint> at) {
    // A tray host that asks the application to show its menu (ContextMenu).
    menu_->popup(at.value_or(QCursor::pos()));
}

bool DesktopShell::eventFilter(QObject* watched, QEvent* event) {
    if (watched == preview_ && event->type() == QEvent::Hide) {
        keepPreviewGeometry(*preview_);
    } else if (preview_ && previewFramePending_ && preview_->isVisible() &&
               ((watched == preview_ &&
                 (event->type() == QEvent::Show || event->type() == QEvent::Move ||
                  event->type() == QEvent::Resize)) ||
                // On X11 the frame is there once the window manager has mapped the window.
                (watched == preview_->windowHandle() && event->type() == QEvent::Expose)) &&
               preview_->frameGeometry() != preview_->geometry()) {
        // The frame is known now (the title bar the window manager added): if it reaches off
        // the screen's free area, the window moves and shrinks to bring it in.
        previewFramePending_ = false;
        QScreen* screen = preview_->screen();
        if (screen && !screen->availableGeometry().contains(preview_->frameGeometry())) {
            placePreviewWindow(*preview_, preview_->geometry());
            previewFramePending_ = false;
        }
    } else if (watched == panel_ && event->type() == QEvent::Resize && inTray() &&
               panel_->isVisible()) {
        placePanel();  // a taller panel still drops down from the icon and stays on screen
    } else if (watched == panel_ && event->type() == QEvent::Hide) {
        panelClosedAt_ = mainQueue_->clock().now();
    } else if (watched == panel_ && event->type() == QEvent::WindowDeactivate && inTray()) {
        closeMenuBarPanel();  // the user clicked somewhere else
    } else if (watched == panel_ && event->type() == QEvent::KeyPress && inTray() &&
               static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape) {
        // Escape that no control inside took (an open pop-up list takes its own).
        closeMenuBarPanel();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

void DesktopShell::makeMenu() {
    menu_ = std::make_unique<QMenu>();
    menu_->setObjectName(QStringLiteral("trayMenu"));
    connect(menu_->addAction(QStringLiteral("Open Corvane")), &QAction::triggered, this, [this] {
        clickPosition_ = QCursor::pos();
        openMenuBarPanel();
    });
    connect(menu_->addAction(QStringLiteral("Quit Corvane")), &QAction::triggered, this,
            [this] { quit(); });
}

void DesktopShell::makeTrayIcon() {
    tray_ = new QSystemTrayIcon(this);
    tray_->setToolTip(QStringLiteral("Corvane"));
    tray_->setContextMenu(menu_.get());
    connect(tray_, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::MiddleClick) {
                    togglePanel();
                }
            });
    updateIcon();
}

void DesktopShell::updateIcon() {
    iconOpacity_ = menuBarIconOpacity(model_->virtualCameraOn());
    if (tray_) {
        tray_->setIcon(makeMenuBarIcon(model_->virtualCameraOn()));
    }
    if (sni_) {
        sni_->setActive(model_->virtualCameraOn());
    }
}

QWidget* DesktopShell::panelHost() {
    if (!panel_) {
        QWidget* content = makePanelContent(model_, *this, mainQueue_, nullptr);
        // With a tray: a frameless panel above other windows that closes when another
        // window is activated (a click elsewhere) or on Escape, as a drop-down does. Not a
        // Qt popup: popups grab the pointer and keyboard and are left out of the
        // accessibility tree, so screen readers could not reach the panel. Without a
        // tray: a small ordinary window.
        const Qt::WindowFlags flags =
            inTray()
                ? Qt::WindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
                : Qt::WindowFlags(Qt::Window);
        panel_ = makePanelWindow(flags, content);
        panel_->setObjectName(QStringLiteral("panelWindow"));
        panel_->installEventFilter(this);
    }
    return panel_;
}

void DesktopShell::placePanel() {
    QWidget* panel = panel_;
    panel->adjustSize();
    std::optional<PanelRect> icon;
    QPoint anchor = clickPosition_;
    if (const QRect g = shown_ == Tray::xembed && tray_ ? tray_->geometry() : QRect();
        g.isValid() && !g.isEmpty()) {
        icon = PanelRect{g.x(), g.y(), g.width(), g.height()};
        anchor = g.center();
    }
    QScreen* screen = QGuiApplication::screenAt(anchor);
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1080);
    const PanelPoint origin = ui::placePanel(
        icon, {clickPosition_.x(), clickPosition_.y()}, panel->width(), panel->height(),
        {available.x(), available.y(), available.width(), available.height()});
    panel->move(origin.x, origin.y);
}

// Where it was left (in this run or the last), or the default size; either way on the
// screen's free area, so that its bottom row (the switch, Reset, the menu) is never off it.
void DesktopShell::placePreviewWindow(QWidget& window, std::optional<QRect> from) {
    if (!from) {
        from = previewLeftAt_;
    }
    QScreen* screen = from ? QGuiApplication::screenAt(from->center()) : nullptr;
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    if (!screen) {
        return;
    }
    // The free area for the window's content: without its frame, once the window manager
    // has told it (after the first showing), so that the title bar stays on screen too.
    const QRect frame = window.frameGeometry();
    const QRect inner = window.geometry();
    const QMargins margins(inner.left() - frame.left(), inner.top() - frame.top(),
                           frame.right() - inner.right(), frame.bottom() - inner.bottom());
    const QRect available = screen->availableGeometry().marginsRemoved(margins);
    const QSize least = window.minimumSizeHint().expandedTo(window.minimumSize());
    const QSize wanted = window.sizeHint().expandedTo(least);
    std::optional<PanelRect> saved;
    if (from) {
        saved = PanelRect{from->x(), from->y(), from->width(), from->height()};
    }
    const PanelRect r =
        placeWindow(saved, {wanted.width(), wanted.height(), least.width(), least.height()},
                    {available.x(), available.y(), available.width(), available.height()});
    window.setGeometry(r.x, r.y, r.width, r.height);
    previewFramePending_ = margins.isNull();
}

void DesktopShell::keepPreviewGeometry(const QWidget& window) {
    const QRect g = window.geometry();
    if (g.isEmpty() || previewLeftAt_ == g) {
        return;
    }
    previewLeftAt_ = g;
    if (env_.preferences) {
        env_.preferences->setText(kPreviewGeometryKey,
                                  windowRectText({g.x(), g.y(), g.width(), g.height()}));
    }
}

void DesktopShell::activate(QWidget* window, const std::string& activationToken) {
    if (window->isMinimized()) {
        window->showNormal();
    }
    window->show();
    window->raise();
    // Wayland compositors raise a window only for a token from the launch that asked;
    // Qt hands the one in the environment to the compositor with the next activation.
    if (!activationToken.empty() && QGuiApplication::platformName().startsWith("wayland")) {
        qputenv("XDG_ACTIVATION_TOKEN", QByteArray::fromStdString(activationToken));
    }
    window->activateWindow();
}

}  // namespace corvane::ui
