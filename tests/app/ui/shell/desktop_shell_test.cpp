// The shell's windows and their life cycle on Qt's offscreen platform, with the model on
// substitutes and every delay on the manual clock.
#include "app/ui/shell/desktop_shell.h"

#include <QApplication>
#include <QDir>
#include <QMenu>
#include <QPainter>
#include <QSystemTrayIcon>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

#include "app/ui/shell/menu_bar_icon.h"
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

    DesktopShell& makeShell(bool tray) {
        makeModel();
        shell_ = std::make_unique<DesktopShell>(
            model_, main_, ShellEnvironment{.trayAvailable = tray, .quit = [this] { ++quits_; }});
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

TEST(MenuBarIcon, DrawnInTheTintAtTheOpacityOfTheState) {
    const QColor tint(20, 30, 40);
    for (const bool active : {true, false}) {
        const QImage image = renderMenuBarIcon(32, tint, active);
        int strongest = 0;
        QColor atStrongest;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                if (c.alpha() > strongest) {
                    strongest = c.alpha();
                    atStrongest = c;
                }
            }
        }
        EXPECT_EQ(strongest, active ? 255 : 217) << active;  // 0.85 × 255, rounded
        EXPECT_NEAR(atStrongest.red(), tint.red(), 1);
        EXPECT_NEAR(atStrongest.blue(), tint.blue(), 1);
        // Mostly transparent around a symbol: a tray shows its own background.
        EXPECT_EQ(image.pixelColor(0, 31).alpha(), 0);
    }
    // For people to look at: both states at tray size and large, and the application icon.
    QWidget sheet;
    sheet.resize(4 * 64 + 5 * 8, 64 + 16);
    QImage strip(sheet.size(), QImage::Format_ARGB32_Premultiplied);
    strip.fill(QColor(0xd6, 0xd6, 0xd2));
    {
        QPainter painter(&strip);
        painter.drawImage(8, 8, renderMenuBarIcon(64, tint, true));
        painter.drawImage(80, 8, renderMenuBarIcon(64, tint, false));
        painter.drawImage(152, 8, renderMenuBarIcon(64, Qt::white, true));
        painter.drawPixmap(224, 8, applicationIcon().pixmap(64, 64));
    }
    QDir().mkpath(QStringLiteral(CORVANE_SCREENSHOT_DIR "/shell"));
    strip.save(QStringLiteral(CORVANE_SCREENSHOT_DIR "/shell/menu-bar-icon-and-app-icon.png"));
    EXPECT_FALSE(applicationIcon().isNull());

    // Light symbol on a dark theme, dark on a light one.
    QPalette dark;
    dark.setColor(QPalette::WindowText, Qt::white);
    EXPECT_EQ(menuBarIconTint(dark), QColor(Qt::white));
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

}  // namespace
}  // namespace corvane::ui
