// The control panel on the model: its layout, the capture reason and sampling that follow
// the window's visibility, the expand action, the snapshot of the synthetic camera, and
// screenshots of every state in a light and a dark palette (build/screenshots/panel/).

#include <gtest/gtest.h>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLayout>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QTest>

#include <algorithm>
#include <thread>

#include "app/ui/blocks/auto_button.h"
#include "app/ui/blocks/camera_picker.h"
#include "app/ui/blocks/color_controls.h"
#include "app/ui/blocks/corner_button.h"
#include "app/ui/blocks/gradient_slider.h"
#include "app/ui/blocks/overflow_menu.h"
#include "app/ui/blocks/reset_button.h"
#include "app/ui/blocks/status_overlay.h"
#include "app/ui/blocks/toggle_switch.h"
#include "app/ui/blocks/virtual_camera_section.h"
#include "app/ui/panel/control_panel.h"
#include "app/ui/panel/snapshot_preview.h"
#include "app/video/snapshot_renderer.h"
#include "tests/app/ui/model_rig.h"
#include "tests/app/ui/screenshot.h"

namespace corvane::ui {
namespace {

using namespace std::chrono_literals;
using testing::ModelRig;
using testing::testCamera;

class FakeShell final : public ShellActions {
  public:
    void openPreviewWindow() override { calls.push_back("openPreviewWindow"); }
    void closePreviewWindow() override { calls.push_back("closePreviewWindow"); }
    void closeMenuBarPanel() override { calls.push_back("closeMenuBarPanel"); }
    bool openMenuBarPanel() override {
        calls.push_back("openMenuBarPanel");
        return true;
    }
    void quit() override { calls.push_back("quit"); }
    std::vector<std::string> calls;
};

QPalette darkPalette() {
    QPalette p;
    const QColor window(0x2a, 0x2a, 0x2c), text(0xf2, 0xf2, 0xf2), base(0x1c, 0x1c, 0x1e);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, QColor(0x3a, 0x3a, 0x3c));
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::Highlight, QColor(0x3d, 0x7e, 0xe6));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(0x6c, 0xa8, 0xff));  // as dark desktop themes give it
    p.setColor(QPalette::Light, QColor(0x55, 0x55, 0x58));
    p.setColor(QPalette::Midlight, QColor(0x44, 0x44, 0x46));
    p.setColor(QPalette::Mid, QColor(0x33, 0x33, 0x35));
    p.setColor(QPalette::Dark, QColor(0x18, 0x18, 0x1a));
    p.setColor(QPalette::Shadow, Qt::black);
    p.setColor(QPalette::ToolTipBase, window);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(0x8a, 0x8a, 0x8e));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(0x80, 0x80, 0x84));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(0x80, 0x80, 0x84));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(0x80, 0x80, 0x84));
    return p;
}

class ControlPanelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(QApplication::style()->standardPalette());
    }
    void TearDown() override {
        panel_.reset();
        settle();
        QApplication::setPalette(QApplication::style()->standardPalette());
    }

    ControlPanel& makePanel() {
        if (!model_) {
            model_ = rig_->makeModel();
        }
        panel_ = std::make_unique<ControlPanel>(model_, shell_, rig_->main_, rig_->loop_);
        panel_->resize(panel_->sizeHint());
        return *panel_;
    }
    void showPanel() {
        panel_->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(panel_.get()));
        settle();
    }
    void settle() {
        QCoreApplication::processEvents();
        rig_->loop_.runUntilIdle();
        QCoreApplication::processEvents();
    }
    void fit() {
        panel_->resize(panel_->sizeHint());
        QCoreApplication::processEvents();
    }
    // Saves the panel in the current palette as panel/<name>-light or -dark.
    void shoot(const std::string& name, bool dark) {
        QApplication::setPalette(dark ? darkPalette() : QApplication::style()->standardPalette());
        QCoreApplication::processEvents();
        fit();
        testing::saveScreenshot(
            *panel_, QString::fromStdString("panel/" + name + (dark ? "-dark" : "-light")));
    }
    void shootBoth(const std::string& name) {
        shoot(name, false);
        shoot(name, true);
        QApplication::setPalette(QApplication::style()->standardPalette());
    }

    std::unique_ptr<ModelRig> rig_ = std::make_unique<ModelRig>();
    FakeShell shell_;
    std::shared_ptr<AppModel> model_;
    std::unique_ptr<ControlPanel> panel_;
};

TEST_F(ControlPanelTest, LayoutFollowsTheColumnOf292) {
    auto& panel = makePanel();
    showPanel();
    EXPECT_EQ(panel.width(), 292);
    QWidget* area = panel.previewArea();
    EXPECT_EQ(area->geometry(), QRect(14, area->y(), 264, 148));
    EXPECT_EQ(panel.snapshotPreview()->geometry(), QRect(0, 0, 264, 148));
    EXPECT_EQ(panel.expandButton()->geometry(), QRect(264 - 6 - 22, 6, 22, 22));
    EXPECT_EQ(panel.expandButton()->toolTip(), "Expand to window");
    EXPECT_EQ(panel.picker()->y(), 14);
    EXPECT_EQ(panel.picker()->y() + panel.picker()->height() + 12, area->y())
        << "header, then 12, then the preview";
    EXPECT_EQ(panel.colorControls()->geometry().left(), 14);
    EXPECT_EQ(panel.colorControls()->width(), 264);
    EXPECT_EQ(area->y() + 148 + 12, panel.colorControls()->y());
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(panel.colorControls()->slider(i)->width(), 264);
    }
    EXPECT_LT(panel.colorControls()->geometry().bottom(), panel.virtualCameraSection()->y());
    EXPECT_LT(panel.virtualCameraSection()->geometry().bottom(), panel.resetButton()->y());
    // Reset and the menu sit at the trailing edge, 8 apart.
    const QRect menu = panel.overflowMenu()->geometry();
    EXPECT_EQ(menu.right(), 292 - 14 - 1);
    EXPECT_EQ(panel.resetButton()->geometry().right() + 1 + 8, menu.left());
    // Auto before Reset, 8 apart, on the same line.
    EXPECT_EQ(panel.autoButton()->geometry().right() + 1 + 8, panel.resetButton()->x());
    EXPECT_EQ(panel.autoButton()->geometry().center().y(),
              panel.resetButton()->geometry().center().y());
    EXPECT_EQ(panel.height(), panel.sizeHint().height());
    EXPECT_EQ(panel.resetButton()->geometry().bottom() + 1 + 14, panel.height())
        << "as tall as the content needs";
}

TEST_F(ControlPanelTest, VisibleItHoldsPopoverAndSamplesHiddenItReleasesAndClears) {
    auto& panel = makePanel();
    settle();
    EXPECT_FALSE(panel.panelVisible());
    EXPECT_FALSE(panel.snapshotRenderer()->isSampling());
    EXPECT_TRUE(model_->captureReasons().empty());

    showPanel();
    EXPECT_TRUE(panel.panelVisible());
    EXPECT_EQ(model_->captureReasons(), std::set<std::string>{"popover"});
    EXPECT_TRUE(panel.snapshotRenderer()->isSampling());

    rig_->loop_.advance(300ms);  // access, capture, frames, samples
    ASSERT_TRUE(panel.snapshotRenderer()->frame());
    EXPECT_EQ(panel.snapshotPreview()->pictureRect(),
              QRectF((264 - 148 * 64.0 / 36) / 2, 0, 148 * 64.0 / 36, 148))
        << "fitted and centred";

    panel.hide();
    settle();
    EXPECT_FALSE(panel.panelVisible());
    EXPECT_TRUE(model_->captureReasons().empty());
    EXPECT_FALSE(panel.snapshotRenderer()->isSampling());
    EXPECT_FALSE(panel.snapshotRenderer()->frame()) << "stop clears the snapshot";

    showPanel();
    EXPECT_EQ(model_->captureReasons(), std::set<std::string>{"popover"});
    panel_.reset();  // torn down while shown: the reason goes too
    settle();
    EXPECT_TRUE(model_->captureReasons().empty());
}

TEST_F(ControlPanelTest, ExpandOpensTheWindowThenClosesThePanel) {
    auto& panel = makePanel();
    panel.expandButton()->click();
    EXPECT_EQ(shell_.calls, (std::vector<std::string>{"openPreviewWindow", "closeMenuBarPanel"}));
}

TEST_F(ControlPanelTest, KeysStartOnTheFirstSliderAndCtrlQQuits) {
    auto& panel = makePanel();
    panel.show();
    panel.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&panel));
    GradientSlider* first = panel.colorControls()->slider(0);
    EXPECT_EQ(QApplication::focusWidget(), first);
    QTest::keyClick(first, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(shell_.calls, std::vector<std::string>{"quit"});
}

TEST_F(ControlPanelTest, NoCameraShowsTheEmptyOverlayAndThePlaceholderOption) {
    rig_ = std::make_unique<ModelRig>(ModelRig::Cameras{});
    auto& panel = makePanel();
    showPanel();
    EXPECT_EQ(panel.picker()->comboBox()->currentText(), "No camera found");
    EXPECT_EQ(panel.statusOverlay()->kind(), StatusOverlayKind::empty);
    EXPECT_TRUE(panel.statusOverlay()->isVisible());
    shootBoth("no-camera");
}

TEST_F(ControlPanelTest, AccessDeniedShowsTheDeniedBlockWhateverTheCameras) {
    rig_->capture_->setAuthorizationStatus(capture::AuthorizationStatus::denied);
    auto& panel = makePanel();
    showPanel();
    ASSERT_TRUE(model_->cameraAccessDenied());
    EXPECT_EQ(panel.statusOverlay()->kind(), StatusOverlayKind::denied);
    EXPECT_TRUE(panel.statusOverlay()->privacyButton()->isVisible());
    shootBoth("access-denied");
}

TEST_F(ControlPanelTest, ScreenshotsOfEachExtensionState) {
    auto& panel = makePanel();
    showPanel();
    shootBoth("state-not-installed");
    model_->installExtension();
    settle();
    ASSERT_TRUE(model_->extensionState().is<ExtensionState::Installing>());
    shootBoth("state-installing");
    model_->handleOutcome(Outcome::needsUserApproval());
    shootBoth("state-awaiting-approval");
    model_->handleOutcome(Outcome::failed(
        "The administrator’s approval to create the “Corvane” video device was not given."));
    shootBoth("state-failed");
    EXPECT_GT(panel.virtualCameraSection()->detail()->height(),
              panel.virtualCameraSection()->detail()->fontMetrics().height())
        << "the long message wraps";
}

TEST_F(ControlPanelTest, ScreenshotsOfTheReadyStateOnAndOff) {
    rig_->installExtension();
    auto& panel = makePanel();
    showPanel();
    ASSERT_TRUE(model_->extensionState().isReady());
    ASSERT_TRUE(model_->virtualCameraOn());
    VirtualCameraSection& section = *panel.virtualCameraSection();
    ToggleSwitch& toggle = *section.virtualCameraSwitch();
    EXPECT_EQ(section.layoutShown(), VirtualCameraSection::Layout::ready);
    EXPECT_TRUE(toggle.isVisible());
    EXPECT_TRUE(toggle.isOn());
    EXPECT_EQ(section.readyCaption()->text(), "Pick “Corvane” in Zoom, Meet, etc.");
    const QRect onAt(toggle.mapTo(&panel, QPoint(0, 0)), toggle.size());
    // The switch at the trailing edge of the panel's column.
    EXPECT_EQ(onAt.right(), ControlPanel::kWidth - ControlPanel::kPadding - 1);
    shootBoth("state-ready-on");
    model_->setVirtualCamera(false);
    settle();
    EXPECT_FALSE(toggle.isOn());
    EXPECT_EQ(section.readyCaption()->text(), "Off");
    EXPECT_EQ(QRect(toggle.mapTo(&panel, QPoint(0, 0)), toggle.size()), onAt);
    shootBoth("state-ready-off");
}

TEST_F(ControlPanelTest, ScreenshotOfTheReadyStateWithAnInstallNote) {
    rig_->installExtension();
    auto& panel = makePanel();
    showPanel();
    const int withoutNote = panel.height();
    model_->handleOutcome(Outcome::completed(
        "Apps that open cameras as video devices won’t see “Corvane”.\nIts video device is "
        "made through polkit’s pkexec and Corvane’s loopback helper, which are not both "
        "installed. Install them, then install the camera extension again:\n\n"
        "    ostrel --install-extension"));
    rig_->loop_.advance(1s);
    settle();
    VirtualCameraSection& section = *panel.virtualCameraSection();
    EXPECT_TRUE(section.readyNote()->isVisible());
    EXPECT_TRUE(section.howToFixButton()->isVisible());
    EXPECT_GT(panel.height(), withoutNote) << "the panel makes room for the note";
    shootBoth("state-ready-with-note");
    // The link is drawn in the link colour of the palette in use, also after it changes.
    for (const bool dark : {true, false}) {
        SCOPED_TRACE(dark ? "dark" : "light");
        const QPalette pal = dark ? darkPalette() : QApplication::style()->standardPalette();
        QApplication::setPalette(pal);
        QCoreApplication::processEvents();
        EXPECT_EQ(section.howToFixButton()->palette().color(QPalette::ButtonText),
                  pal.color(QPalette::Link));
    }
}

TEST_F(ControlPanelTest, ScreenshotOfTheSyntheticCamerasSnapshotAwayFromNeutral) {
    rig_ = std::make_unique<ModelRig>(
        ModelRig::Cameras{testCamera("synthetic", "Test Pattern Camera", 1280, 720)});
    rig_->installExtension();
    auto& panel = makePanel();
    model_->setSettings({0.25, 0.4, 0.6, -30});
    showPanel();
    rig_->loop_.advance(300ms);
    ASSERT_TRUE(panel.snapshotRenderer()->frame());
    // Made at the size the panel shows it in (narrower than the cap of 600), so the paint
    // copies it one to one: the picture's rectangle is the snapshot's size.
    const SnapshotPreview& preview = *panel.snapshotPreview();
    const double ratio = preview.devicePixelRatioF();
    const auto& snapshot = *panel.snapshotRenderer()->frame();
    EXPECT_LT(snapshot.width, 600);
    EXPECT_NEAR(snapshot.width,
                std::min(preview.width() * ratio, preview.height() * ratio * 16 / 9), 1);
    EXPECT_NEAR(preview.pictureRect().width() * ratio, snapshot.width, 1);
    EXPECT_NEAR(preview.pictureRect().height() * ratio, snapshot.height, 1);
    EXPECT_TRUE(panel.resetButton()->isEnabled());
    shootBoth("snapshot-adjusted");
}

// Auto in the panel: disabled until the camera's picture is there, then a click moves the
// sliders to what the picture asks for (the bars are neutral: warmth and tint to about 0).
TEST_F(ControlPanelTest, AutoSetsTheSlidersFromTheCamerasPicture) {
    rig_ = std::make_unique<ModelRig>(
        ModelRig::Cameras{testCamera("synthetic", "Test Pattern Camera", 1280, 720)});
    auto& panel = makePanel();
    model_->setSettings({0, 0, 0.8, 40});
    EXPECT_FALSE(panel.autoButton()->isEnabled()) << "no picture before the panel shows";
    showPanel();
    rig_->loop_.advance(300ms);
    settle();
    ASSERT_TRUE(panel.autoButton()->isEnabled());
    GradientSlider& temp = *panel.colorControls()->slider(2);
    GradientSlider& tint = *panel.colorControls()->slider(3);
    EXPECT_EQ(temp.value(), 0.8);
    QTest::mouseClick(panel.autoButton(), Qt::LeftButton);
    EXPECT_NEAR(temp.value(), 0, 0.05);
    EXPECT_NEAR(tint.value(), 0, 3);
    rig_->loop_.advance(300ms);
    settle();
    shootBoth("auto-applied");
}

// The panel as the application makes it: snapshots on a serial queue of their own thread,
// published through the main queue.
TEST_F(ControlPanelTest, SnapshotsMadeOnTheirOwnThreadReachThePreview) {
    model_ = rig_->makeModel();
    panel_ = std::make_unique<ControlPanel>(model_, shell_, rig_->main_);
    showPanel();
    ASSERT_EQ(model_->captureReasons(), std::set<std::string>{"popover"});
    rig_->loop_.advance(100ms);  // access, capture, the first frames and ticks
    // Bounded wait for the snapshot thread's render, which comes back as a main-queue job.
    for (int i = 0; i < 5000 && !panel_->snapshotRenderer()->frame(); ++i) {
        std::this_thread::sleep_for(1ms);
        rig_->loop_.runUntilIdle();
    }
    ASSERT_TRUE(panel_->snapshotRenderer()->frame());
    EXPECT_EQ(panel_->snapshotRenderer()->frame()->width, 64);
    panel_->hide();
    settle();
    EXPECT_FALSE(panel_->snapshotRenderer()->frame());
}

}  // namespace
}  // namespace corvane::ui
