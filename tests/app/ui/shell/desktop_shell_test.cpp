// The shell's windows and their life cycle on Qt's offscreen platform, with the model on
// substitutes and every delay on the manual clock.
#include "app/ui/shell/desktop_shell.h"

#include <gtest/gtest.h>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>

#include "app/ui/blocks/gradient_slider.h"
#include "app/ui/blocks/style.h"
#include "app/ui/panel/control_panel.h"
#include "app/ui/shell/dbus_menu.h"
#include "app/ui/shell/menu_bar_icon.h"
#include "app/ui/shell/panel_placement.h"
#include "app/ui/shell/status_notifier_item.h"
#include "tests/app/ui/model_rig.h"
#include "tests/app/ui/screenshot.h"

namespace corvane::ui {
namespace {

using namespace std::chrono_literals;

class DesktopShellTest : public ::testing::Test, protected testing::ModelRig {
  protected:
    void TearDown() override {
        shell_.reset();
        model_.reset();
        loop_.runUntilIdle();
    }

    // The extension's device is there, so the model turns the virtual camera on.
    void installExtension() {
        ModelRig::installExtension();
        ASSERT_TRUE(extension_);
    }

    // `tray`: an XEmbed tray at start. The StatusNotifierItem is there too, on a bus that
    // is not connected; tests tell it when a host's watcher comes and goes.
    DesktopShell& makeShell(bool tray) {
        makeModel();
        ShellEnvironment env;
        env.trayAvailable = tray;
        env.quit = [this] { ++quits_; };
        env.bus = QDBusConnection(QStringLiteral("corvane-test-no-bus"));
        env.preferences = prefs_.get();
        shell_ = std::make_unique<DesktopShell>(model_, main_, std::move(env));
        return *shell_;
    }

    std::unique_ptr<DesktopShell> shell_;
    int quits_ = 0;
};

TEST_F(DesktopShellTest, PreviewWindowOpensFourTenthsOfASecondAfterTheIconIsShown) {
    DesktopShell& shell = makeShell(/*tray=*/true);
    EXPECT_FALSE(shell.hasOpenPreviewAction());
    loop_.advance(1s);
    EXPECT_FALSE(shell.previewWindow());  // nothing opens before the icon is shown

    shell.start();
    ASSERT_TRUE(shell.trayIcon());
    EXPECT_TRUE(shell.hasOpenPreviewAction());
    loop_.advance(399ms);
    EXPECT_FALSE(shell.previewWindow());
    loop_.advance(1ms);
    ASSERT_TRUE(shell.previewWindow());
    QWidget& preview = *shell.previewWindow();
    EXPECT_TRUE(preview.isVisible());
    EXPECT_EQ(preview.windowTitle(), "Corvane Preview");
    EXPECT_EQ(preview.size(), QSize(720, 560));
    EXPECT_FALSE(preview.windowFlags() & Qt::FramelessWindowHint);
    testing::saveScreenshot(preview, "shell/preview-window-offscreen");
}

// Where the preview window opens: on the screen's free area, and again where and as large
// as it was left, later in this run and in the next.
TEST_F(DesktopShellTest, ThePreviewWindowReopensWhereAndAsLargeAsItWasLeft) {
    const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
    const auto open = [&] {
        makeShell(/*tray=*/true).start();
        loop_.advance(400ms);
        QCoreApplication::processEvents();  // what the platform tells of the shown window
        EXPECT_TRUE(shell_->previewWindow() && shell_->previewWindow()->isVisible());
        return shell_->previewWindow();
    };
    const auto saved = [&] { return prefs_->text(DesktopShell::kPreviewGeometryKey); };

    QWidget* window = open();
    ASSERT_TRUE(window);
    EXPECT_TRUE(free.contains(window->geometry()));
    EXPECT_EQ(window->size(), QSize(720, 560).boundedTo(free.size()));
    EXPECT_FALSE(saved());

    // Moved and resized, closed, opened again in this run.
    const QRect left(free.x() + 30, free.y() + 20, 600, 480);
    window->setGeometry(left);
    shell_->closePreviewWindow();
    EXPECT_EQ(saved(), "30,20,600,480");
    ASSERT_TRUE(shell_->handleReopen());
    EXPECT_EQ(window->geometry(), left);

    // Quit leaves it where it is; the next run opens it there.
    shell_->quit();
    TearDown();
    window = open();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->geometry(), left);

    // Left larger than the screen is now (another screen, another scale): shrunk to fit.
    shell_->quit();
    TearDown();
    prefs_->setText(DesktopShell::kPreviewGeometryKey, "-50,-40,4000,3000");
    window = open();
    ASSERT_TRUE(window);
    // Placed before its frame was known, then again once the frame is there: the frame
    // fits too, now and when opened again.
    EXPECT_TRUE(free.contains(window->frameGeometry()));
    EXPECT_EQ(window->frameGeometry().size(), free.size());
    shell_->closePreviewWindow();
    ASSERT_TRUE(shell_->handleReopen());
    EXPECT_TRUE(free.contains(window->frameGeometry()));
    EXPECT_EQ(window->frameGeometry().size(), free.size());
}

// In the shell's own windows (the content moved into them), the keys start on the first
// slider.
TEST_F(DesktopShellTest, TheShellsWindowsOpenWithTheFocusOnTheFirstSlider) {
    DesktopShell& shell = makeShell(/*tray=*/true);
    shell.start();
    loop_.advance(400ms);
    ASSERT_TRUE(shell.openMenuBarPanel());
    for (QWidget* window : {shell.panelWindow(), shell.previewWindow()}) {
        ASSERT_TRUE(window);
        SCOPED_TRACE(window->objectName().toStdString());
        window->activateWindow();
        ASSERT_TRUE(QTest::qWaitForWindowActive(window));
        const auto* slider = qobject_cast<const GradientSlider*>(window->focusWidget());
        ASSERT_NE(slider, nullptr)
            << (window->focusWidget() ? window->focusWidget()->metaObject()->className()
                                      : "no focus");
        EXPECT_EQ(slider->config().title, "Brightness");
    }
}

TEST_F(DesktopShellTest, ReopenRunsTheOpenerOnlyOnceItIsRegistered) {
    DesktopShell& shell = makeShell(/*tray=*/true);
    // Launched again before the icon was shown: answers yes and opens nothing.
    EXPECT_TRUE(shell.handleReopen());
    EXPECT_FALSE(shell.previewWindow());

    shell.start();
    EXPECT_TRUE(shell.handleReopen());
    ASSERT_TRUE(shell.previewWindow());
    QWidget* first = shell.previewWindow();
    EXPECT_TRUE(first->isVisible());

    // Closed, then launched again: the same window comes back, made only once.
    first->close();
    EXPECT_FALSE(first->isVisible());
    EXPECT_TRUE(shell.handleReopen("token-from-the-launcher"));
    EXPECT_EQ(shell.previewWindow(), first);
    EXPECT_TRUE(first->isVisible());

    // The delayed opener then only brings the open window forward.
    loop_.advance(400ms);
    EXPECT_EQ(shell.previewWindow(), first);
    EXPECT_TRUE(first->isVisible());
}

TEST_F(DesktopShellTest, ClosingTheLastWindowLeavesTheApplicationRunning) {
    QApplication::setQuitOnLastWindowClosed(true);
    DesktopShell& shell = makeShell(/*tray=*/true);
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
    shell.start();
    loop_.advance(400ms);
    ASSERT_TRUE(shell.previewWindow());
    int lastWindowClosed = 0;
    QObject::connect(qApp, &QGuiApplication::lastWindowClosed, [&] { ++lastWindowClosed; });
    EXPECT_FALSE(shell.previewWindow()->testAttribute(Qt::WA_QuitOnClose));
    shell.closePreviewWindow();
    QCoreApplication::processEvents();
    EXPECT_FALSE(shell.previewWindow()->isVisible());
    EXPECT_EQ(quits_, 0);
    EXPECT_TRUE(shell.trayIcon());
}

TEST_F(DesktopShellTest, IconOpacityFollowsTheVirtualCamera) {
    installExtension();
    DesktopShell& shell = makeShell(/*tray=*/true);
    shell.start();
    ASSERT_TRUE(model_->virtualCameraOn());
    EXPECT_EQ(shell.iconOpacity(), 1.0);
    EXPECT_FALSE(shell.trayIcon()->icon().isNull());

    model_->setVirtualCamera(false);
    EXPECT_EQ(shell.iconOpacity(), 0.85);
    model_->setVirtualCamera(true);
    loop_.runUntilIdle();
    EXPECT_EQ(shell.iconOpacity(), 1.0);
}

// The panel's header shows the tray's own symbol: one drawing, not two that drift apart.
TEST(MenuBarIcon, IsTheSameDrawingAsThePanelsHeaderIcon) {
    (void)renderMenuBarIcon(16, true);                        // loads the shell's resources
    (void)symbolPixmap(Symbol::appIcon, Qt::black, 16, 1.0);  // and the blocks'
    QFile tray(QStringLiteral(":/corvane/shell/MenuBarIcon.svg"));
    QFile header(QStringLiteral(":/corvane/symbols/app-icon.svg"));
    ASSERT_TRUE(tray.open(QIODevice::ReadOnly));
    ASSERT_TRUE(header.open(QIODevice::ReadOnly));
    EXPECT_EQ(header.readAll(), tray.readAll());
}

// Drawn for a tray of any colour: on GNOME's black bar and on a white panel alike, many of
// its pixels stand far from the bar's colour; fully opaque when on, at 0.85 when off.
TEST(MenuBarIcon, ReadsOnDarkAndLightBarsAtTheOpacityOfTheState) {
    const auto luminance = [](QColor c) {
        return 0.2126 * c.red() + 0.7152 * c.green() + 0.0722 * c.blue();
    };
    struct Case {
        QColor bar;
        bool active;
    };
    for (const Case c : {Case{Qt::black, true}, Case{Qt::white, true}, Case{Qt::black, false},
                         Case{Qt::white, false}, Case{QColor(0x2e, 0x34, 0x40), true}}) {
        const QImage icon = renderMenuBarIcon(22, c.active);
        QImage onBar(icon.size(), QImage::Format_ARGB32_Premultiplied);
        onBar.fill(c.bar);
        QPainter(&onBar).drawImage(0, 0, icon);
        int standing = 0;
        int strongest = 0;
        for (int y = 0; y < icon.height(); ++y) {
            for (int x = 0; x < icon.width(); ++x) {
                standing += std::abs(luminance(onBar.pixelColor(x, y)) - luminance(c.bar)) > 100;
                strongest = std::max(strongest, icon.pixelColor(x, y).alpha());
            }
        }
        EXPECT_GT(standing, 40) << c.bar.name().toStdString() << " " << c.active;
        EXPECT_NEAR(strongest, c.active ? 255 : 217, 1) << c.active;  // 0.85 × 255
        // Transparent around the symbol: a tray shows its own background.
        EXPECT_EQ(icon.pixelColor(0, 21).alpha(), 0);
    }
    // For people to look at: both states on a black, a white and a grey bar, at tray size
    // and large, and the application icon.
    QImage strip(5 * 72 + 8, 3 * 72 + 8, QImage::Format_ARGB32_Premultiplied);
    strip.fill(QColor(0xd6, 0xd6, 0xd2));
    {
        QPainter painter(&strip);
        const QColor bars[] = {Qt::black, Qt::white, QColor(0x2e, 0x34, 0x40)};
        for (int row = 0; row < 3; ++row) {
            painter.fillRect(0, 8 + row * 72, strip.width(), 64, bars[row]);
            painter.drawImage(8, 8 + row * 72, renderMenuBarIcon(64, true));
            painter.drawImage(80, 8 + row * 72, renderMenuBarIcon(64, false));
            painter.drawImage(152, 8 + row * 72 + 21, renderMenuBarIcon(22, true));
            painter.drawImage(184, 8 + row * 72 + 21, renderMenuBarIcon(22, false));
            painter.drawPixmap(224, 8 + row * 72, applicationIcon().pixmap(64, 64));
        }
    }
    QDir().mkpath(QStringLiteral(CORVANE_SCREENSHOT_DIR "/shell"));
    strip.save(QStringLiteral(CORVANE_SCREENSHOT_DIR "/shell/menu-bar-icon-and-app-icon.png"));
    EXPECT_FALSE(applicationIcon().isNull());
}

TEST_F(DesktopShellTest, PanelDropsDownAndClosesOnEscapeOrFromCode) {
    DesktopShell& shell = makeShell(/*tray=*/true);
    EXPECT_FALSE(shell.openMenuBarPanel());  // no icon yet, nothing to drop down from
    shell.start();
    EXPECT_TRUE(shell.openMenuBarPanel());
    ASSERT_TRUE(shell.panelWindow());
    QWidget& panel = *shell.panelWindow();
    EXPECT_TRUE(panel.isVisible());
    EXPECT_EQ(panel.windowType(), Qt::Tool);
    EXPECT_TRUE(panel.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(panel.windowFlags() & Qt::WindowStaysOnTopHint);
    testing::saveScreenshot(panel, "shell/panel-offscreen");

    shell.closeMenuBarPanel();
    EXPECT_FALSE(panel.isVisible());
    shell.closeMenuBarPanel();  // already hidden: nothing changes
    EXPECT_FALSE(panel.isVisible());

    EXPECT_TRUE(shell.openMenuBarPanel());
    QTest::keyClick(&panel, Qt::Key_Escape);
    EXPECT_FALSE(panel.isVisible());

    // A click elsewhere activates another window: the panel closes.
    EXPECT_TRUE(shell.openMenuBarPanel());
    QEvent deactivate(QEvent::WindowDeactivate);
    QApplication::sendEvent(&panel, &deactivate);
    EXPECT_FALSE(panel.isVisible());
}

TEST_F(DesktopShellTest, ClickOnTheIconTogglesThePanel) {
    DesktopShell& shell = makeShell(/*tray=*/true);
    shell.start();
    shell.togglePanel();
    ASSERT_TRUE(shell.panelWindow());
    EXPECT_TRUE(shell.panelWindow()->isVisible());
    shell.togglePanel();
    EXPECT_FALSE(shell.panelWindow()->isVisible());

    // A press outside closes the panel; when that press was on the icon, its click must
    // not open the panel again at once.
    shell.togglePanel();
    shell.panelWindow()->hide();  // as a press elsewhere (on the icon) does
    shell.togglePanel();
    EXPECT_FALSE(shell.panelWindow()->isVisible());
    clock_.advance(300ms);
    shell.togglePanel();
    EXPECT_TRUE(shell.panelWindow()->isVisible());
}

TEST_F(DesktopShellTest, TrayMenuOffersOpenAndQuit) {
    DesktopShell& shell = makeShell(/*tray=*/true);
    shell.start();
    ASSERT_TRUE(shell.trayMenu());
    const auto actions = shell.trayMenu()->actions();
    ASSERT_EQ(actions.size(), 2);
    EXPECT_EQ(actions[0]->text(), "Open Corvane");
    EXPECT_EQ(actions[1]->text(), "Quit Corvane");
    EXPECT_EQ(shell.trayIcon()->contextMenu(), shell.trayMenu());

    actions[0]->trigger();
    ASSERT_TRUE(shell.panelWindow());
    EXPECT_TRUE(shell.panelWindow()->isVisible());
    loop_.advance(400ms);
    actions[1]->trigger();
    EXPECT_EQ(quits_, 1);
    EXPECT_FALSE(shell.panelWindow()->isVisible());
    EXPECT_FALSE(shell.previewWindow()->isVisible());
}

TEST_F(DesktopShellTest, WithoutATrayThePanelIsAnOrdinaryWindowTitledCorvane) {
    DesktopShell& shell = makeShell(/*tray=*/false);
    shell.start();
    EXPECT_FALSE(shell.trayIcon());
    ASSERT_TRUE(shell.panelWindow());
    QWidget& window = *shell.panelWindow();
    EXPECT_TRUE(window.isVisible());
    EXPECT_EQ(window.windowTitle(), "Corvane");
    EXPECT_EQ(window.windowType(), Qt::Window);
    EXPECT_FALSE(window.windowFlags() & Qt::FramelessWindowHint);

    // The window operations act on it, and the preview window still opens by itself.
    shell.closeMenuBarPanel();
    EXPECT_FALSE(window.isVisible());
    EXPECT_TRUE(shell.openMenuBarPanel());
    EXPECT_TRUE(window.isVisible());
    loop_.advance(400ms);
    ASSERT_TRUE(shell.previewWindow());
    EXPECT_TRUE(shell.previewWindow()->isVisible());
}

// The panel's window takes the size its content needs in the same step as the content
// changes, before Qt delivers anything: no frame shows Reset cut off or a blank band.
TEST_F(DesktopShellTest, ThePanelsWindowTakesItsNewSizeWithItsContent) {
    for (const bool tray : {true, false}) {
        SCOPED_TRACE(tray ? "drop-down panel" : "the \"Corvane\" window");
        DesktopShell& shell = makeShell(tray);
        shell.start();
        ASSERT_TRUE(shell.openMenuBarPanel());
        QCoreApplication::processEvents();
        QWidget& window = *shell.panelWindow();
        const int edges = tray ? 2 : 0;
        const auto expectFitted = [&](const char* step) {
            SCOPED_TRACE(step);
            QWidget* content = window.findChild<ControlPanel*>();
            ASSERT_NE(content, nullptr);
            EXPECT_EQ(content->height(), content->sizeHint().height());
            EXPECT_EQ(window.height(), content->height() + edges);
            EXPECT_EQ(window.width(), ControlPanel::kWidth + edges);
            // Fixed: the window cannot be resized away from its content.
            EXPECT_EQ(window.minimumSize(), window.size());
            EXPECT_EQ(window.maximumSize(), window.size());
            EXPECT_EQ(testing::layoutFaults(window), std::vector<std::string>{});
        };
        expectFitted("opened");
        const int notInstalled = window.height();
        model_->installExtension();  // the section shrinks to one line
        expectFitted("installing");
        EXPECT_LT(window.height(), notInstalled);
        model_->handleOutcome(Outcome::needsUserApproval());
        expectFitted("awaiting approval");
        model_->handleOutcome(Outcome::failed(
            "The administrator’s approval to create the “Corvane” video device was not given; "
            "Corvane cannot offer its camera to applications that open video devices."));
        expectFitted("failed with a long message");
        testing::saveScreenshot(window, tray ? QStringLiteral("shell/panel-resized-failed")
                                             : QStringLiteral("shell/window-resized-failed"));
        model_->installExtension();
        expectFitted("installing again");
        testing::saveScreenshot(window, tray ? QStringLiteral("shell/panel-resized-installing")
                                             : QStringLiteral("shell/window-resized-installing"));
        QCoreApplication::processEvents();
        expectFitted("after Qt's own layout pass");
        TearDown();
    }
}

TEST_F(DesktopShellTest, TrayHostGoingAndComingMovesThePanelsContent) {
    DesktopShell& shell = makeShell(/*tray=*/true);
    shell.start();
    EXPECT_TRUE(shell.openMenuBarPanel());
    EXPECT_EQ(shell.panelWindow()->windowType(), Qt::Tool);

    // The tray host goes: the content opens at once in the "Corvane" window.
    shell.setTrayAvailable(false);
    ASSERT_TRUE(shell.panelWindow());
    EXPECT_EQ(shell.panelWindow()->windowType(), Qt::Window);
    EXPECT_EQ(shell.panelWindow()->windowTitle(), "Corvane");
    EXPECT_TRUE(shell.panelWindow()->isVisible());
    EXPECT_FALSE(shell.trayIcon()->isVisible());

    // It comes back: the window goes, the icon is back, and a click drops the panel down.
    shell.setTrayAvailable(true);
    EXPECT_FALSE(shell.panelWindow());
    EXPECT_TRUE(shell.trayIcon()->isVisible());
    clock_.advance(1s);
    shell.togglePanel();
    ASSERT_TRUE(shell.panelWindow());
    EXPECT_EQ(shell.panelWindow()->windowType(), Qt::Tool);
    EXPECT_TRUE(shell.panelWindow()->isVisible());
}

// A StatusNotifierItem host that appears after Corvane takes the icon from the "Corvane"
// window, and one that goes gives it back; the host's Activate and ContextMenu open the
// panel and the menu where the host says (on Wayland positions are dropped).
TEST_F(DesktopShellTest, AStatusNotifierHostTakesTheIconAndPlacesPanelAndMenu) {
    DesktopShell& shell = makeShell(/*tray=*/false);
    shell.start();
    StatusNotifierItem& item = *shell.statusNotifierItem();
    ASSERT_TRUE(shell.panelWindow());
    EXPECT_EQ(shell.panelWindow()->windowType(), Qt::Window);  // no tray yet
    EXPECT_FALSE(item.isVisible());

    item.watcherAppeared();
    EXPECT_TRUE(shell.inTray());
    EXPECT_TRUE(item.isVisible());
    EXPECT_FALSE(shell.panelWindow());  // the window went; the panel waits for a click
    EXPECT_FALSE(shell.trayIcon());     // Qt's tray icon is not made beside it

    struct Case {
        QPoint at;
        bool placedThere;
    };
    for (const Case c : {Case{QPoint(300, 30), true}, Case{QPoint(0, 0), false}}) {
        clock_.advance(1s);
        item.hostActivated(c.at.x(), c.at.y());
        ASSERT_TRUE(shell.panelWindow());
        QWidget& panel = *shell.panelWindow();
        EXPECT_TRUE(panel.isVisible());
        EXPECT_EQ(panel.windowType(), Qt::Tool);
        if (c.placedThere) {
            // Below the point, centred on it, as below an icon in a top bar.
            EXPECT_EQ(panel.y(), c.at.y() + kPanelGap);
            EXPECT_NEAR(panel.x() + panel.width() / 2, c.at.x(), 1);
        }
        item.hostActivated(c.at.x(), c.at.y());
        EXPECT_FALSE(panel.isVisible()) << "a second click closes it";

        item.hostAskedForMenu(c.at.x(), c.at.y());
        ASSERT_TRUE(shell.trayMenu()->isVisible());
        if (c.placedThere) {
            EXPECT_EQ(shell.trayMenu()->pos(), c.at);
        }
        shell.trayMenu()->hide();
    }

    item.setActive(false);
    model_->setVirtualCamera(true);  // not installed: stays off, the icon faded
    EXPECT_FALSE(item.isActive());

    item.watcherVanished();
    EXPECT_FALSE(shell.inTray());
    EXPECT_FALSE(item.isVisible());
    ASSERT_TRUE(shell.panelWindow());
    EXPECT_EQ(shell.panelWindow()->windowType(), Qt::Window);
    EXPECT_TRUE(shell.panelWindow()->isVisible());
}

TEST_F(DesktopShellTest, TheTrayMenuIsOfferedOnTheBusWithItsTwoItems) {
    DesktopShell& shell = makeShell(/*tray=*/false);
    shell.start();
    DBusMenu& menu = *shell.statusNotifierItem()->menu();
    const DBusMenuLayoutItem layout = menu.layout(0, -1, {});
    ASSERT_EQ(layout.children.size(), 2);
    EXPECT_EQ(layout.children[0].properties.value("label").toString(), "Open Corvane");
    EXPECT_EQ(layout.children[1].properties.value("label").toString(), "Quit Corvane");
    EXPECT_TRUE(layout.children[1].properties.value("enabled").toBool());
    EXPECT_EQ(menu.properties({2}, {"label"}).front().properties.keys(), QStringList{"label"});

    // A click the host reports runs the action once its call is answered.
    EXPECT_TRUE(menu.handleEvent(2, "clicked"));
    EXPECT_EQ(quits_, 0);
    QCoreApplication::processEvents();
    EXPECT_EQ(quits_, 1);
    EXPECT_FALSE(menu.handleEvent(7, "clicked"));
}

}  // namespace
}  // namespace corvane::ui
