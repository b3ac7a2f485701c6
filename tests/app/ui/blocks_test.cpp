// The shared blocks as widgets on the model: the slider's drag, keys, reset animation and
// accessibility; the colour set's bindings; the picker; the status overlay; Reset; the
// virtual camera section in each state; the overflow menu; the visibility view and handler.

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QVariantAnimation>
#include <gtest/gtest.h>

#include "app/ui/blocks/camera_picker.h"
#include "app/ui/blocks/color_controls.h"
#include "app/ui/blocks/desktop_links.h"
#include "app/ui/blocks/gradient_slider.h"
#include "app/ui/blocks/overflow_menu.h"
#include "app/ui/blocks/reset_button.h"
#include "app/ui/blocks/status_overlay.h"
#include "app/ui/blocks/symbol_button.h"
#include "app/ui/blocks/toggle_switch.h"
#include "app/ui/blocks/virtual_camera_section.h"
#include "app/ui/blocks/window_visibility_view.h"
#include "tests/app/ui/model_rig.h"

namespace corvane::ui {
namespace {

using testing::ModelRig;

void sendMouse(QWidget& w, QEvent::Type type, QPointF at) {
    QMouseEvent event(type, at, w.mapToGlobal(at), Qt::LeftButton,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton,
                      Qt::NoModifier);
    QApplication::sendEvent(&w, &event);
}

class FakeShell final : public ShellActions {
  public:
    void openPreviewWindow() override { ++opened; }
    void closePreviewWindow() override {}
    void closeMenuBarPanel() override { ++closed; }
    bool openMenuBarPanel() override { return true; }
    void quit() override { ++quits; }
    int opened = 0, closed = 0, quits = 0;
};

// A slider on a plain value, 200 wide.
struct SliderHarness {
    explicit SliderHarness(GradientSliderConfig config, double start = 0) : value(start) {
        slider = std::make_unique<GradientSlider>(
            std::move(config), [this] { return value; },
            [this](double v) {
                value = v;
                writes.push_back(v);
            });
        slider->resize(200, slider->sizeHint().height());
    }
    double trackY() const { return slider->trackArea().center().y(); }
    void press(double x) {
        sendMouse(*slider, QEvent::MouseButtonPress, {x, trackY()});
        sendMouse(*slider, QEvent::MouseButtonRelease, {x, trackY()});
    }
    double value;
    std::vector<double> writes;
    std::unique_ptr<GradientSlider> slider;
};

GradientSliderConfig unitConfig() { return colorControls()[0].config; }

TEST(GradientSliderWidgetTest, APressAnywhereOnTheTrackSetsTheValueUnderThePointer) {
    SliderHarness h(unitConfig());
    EXPECT_EQ(h.slider->height(), h.slider->trackArea().bottom()) << "caption + 4 + 17";
    h.press(8.5);
    EXPECT_DOUBLE_EQ(h.value, -1);
    h.press(191.5);
    EXPECT_DOUBLE_EQ(h.value, 1);
    h.press(100);
    EXPECT_DOUBLE_EQ(h.value, 0);
    EXPECT_EQ(h.writes.size(), 3u) << "a click without movement writes once";

    // A drag follows the pointer and pins at the ends.
    sendMouse(*h.slider, QEvent::MouseButtonPress, {100, h.trackY()});
    sendMouse(*h.slider, QEvent::MouseMove, {146, h.trackY()});
    EXPECT_DOUBLE_EQ(h.value, -1 + 2 * 137.5 / 183);
    sendMouse(*h.slider, QEvent::MouseMove, {900, h.trackY()});
    EXPECT_DOUBLE_EQ(h.value, 1);
    sendMouse(*h.slider, QEvent::MouseButtonRelease, {900, h.trackY()});

    // The caption row is not part of the track.
    const auto before = h.writes.size();
    h.press(8.5);
    sendMouse(*h.slider, QEvent::MouseButtonPress, {50, 2});
    EXPECT_EQ(h.writes.size(), before + 1);
}

TEST(GradientSliderWidgetTest, TheResetButtonShowsOffNeutralAndGlidesBackToExactlyNeutral) {
    SliderHarness h(unitConfig(), 0.004);
    EXPECT_FALSE(h.slider->resetButton()->isVisibleTo(h.slider.get())) << "0.004 is neutral";
    h.value = 0.0041;
    h.slider->refresh();
    ASSERT_TRUE(h.slider->resetButton()->isVisibleTo(h.slider.get()));
    EXPECT_EQ(h.slider->resetButton()->toolTip(), "Reset Brightness");
    EXPECT_EQ(h.slider->valueText(), "+0");

    // One write of exactly neutral at the click; only the drawing glides.
    h.value = 0.8;
    h.writes.clear();
    const double knobAt = h.slider->geometryNow().knobX;
    const double neutralAt = h.slider->geometryNow().neutralX;
    h.slider->resetButton()->click();
    EXPECT_EQ(h.writes, std::vector<double>{0.0});
    EXPECT_FALSE(h.slider->resetButton()->isVisibleTo(h.slider.get()));
    QVariantAnimation* animation = h.slider->resetAnimation();
    ASSERT_EQ(animation->state(), QAbstractAnimation::Running);
    EXPECT_EQ(animation->duration(), 150);
    EXPECT_DOUBLE_EQ(h.slider->shownValue(), 0.8) << "the knob starts where it was";
    animation->setCurrentTime(75);
    EXPECT_GT(h.slider->shownValue(), 0);
    EXPECT_LT(h.slider->shownValue(), 0.8 * 0.5)
        << "ease-out: more than half the way at half the time";
    const double knobHalfway = h.slider->geometryNow().knobX;
    EXPECT_LT(knobHalfway, knobAt);
    EXPECT_GT(knobHalfway, neutralAt);
    animation->setCurrentTime(150);
    EXPECT_EQ(animation->state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(h.slider->shownValue(), 0.0);
    EXPECT_EQ(h.slider->geometryNow().knobX, neutralAt);
    EXPECT_EQ(h.writes, std::vector<double>{0.0}) << "the glide wrote nothing";

    // A value changed elsewhere during a glide ends it: the slider draws what is there.
    h.value = 0.5;
    h.slider->refresh();
    h.slider->resetButton()->click();
    ASSERT_EQ(animation->state(), QAbstractAnimation::Running);
    h.value = -0.25;
    h.slider->refresh();
    EXPECT_EQ(animation->state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(h.slider->shownValue(), -0.25);

    // At neutral already: the write, no glide.
    h.value = 0;
    h.writes.clear();
    h.slider->resetToNeutral();
    EXPECT_EQ(h.writes, std::vector<double>{0.0});
    EXPECT_EQ(animation->state(), QAbstractAnimation::Stopped);

    // Tint's threshold is 0.4.
    SliderHarness tint(colorControls()[3].config, 0.4);
    EXPECT_FALSE(tint.slider->isOffNeutral());
    tint.value = 0.41;
    EXPECT_TRUE(tint.slider->isOffNeutral());
}

TEST(GradientSliderWidgetTest, KeysMoveTheValueAndItIsAnAccessibleSlider) {
    SliderHarness h(colorControls()[3].config);  // Tint, -100...100
    QTest::keyClick(h.slider.get(), Qt::Key_Right);
    EXPECT_DOUBLE_EQ(h.value, 2);
    QTest::keyClick(h.slider.get(), Qt::Key_PageDown);
    EXPECT_DOUBLE_EQ(h.value, -18);
    QTest::keyClick(h.slider.get(), Qt::Key_End);
    EXPECT_DOUBLE_EQ(h.value, 100);
    QTest::keyClick(h.slider.get(), Qt::Key_Up);
    EXPECT_DOUBLE_EQ(h.value, 100) << "clamped";
    QTest::keyClick(h.slider.get(), Qt::Key_Home);
    EXPECT_DOUBLE_EQ(h.value, -100);

    QAccessibleInterface* a = QAccessible::queryAccessibleInterface(h.slider.get());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->role(), QAccessible::Slider);
    EXPECT_EQ(a->text(QAccessible::Name), "Tint");
    EXPECT_EQ(a->text(QAccessible::Value), "-100");
    ASSERT_NE(a->valueInterface(), nullptr);
    EXPECT_EQ(a->valueInterface()->maximumValue().toDouble(), 100);
    a->valueInterface()->setCurrentValue(25.0);
    EXPECT_DOUBLE_EQ(h.value, 25);
}

TEST(ColorControlSetTest, EachSliderWritesOneFieldOfTheModelsSettingsAndFollowsIt) {
    ModelRig rig;
    auto model = rig.makeModel();
    ColorControlSet set(model, ColorControlSet::Arrangement::column);
    set.resize(264, set.sizeHint().height());
    const char* titles[] = {"Brightness", "Contrast", "Temp", "Tint"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(set.slider(i)->config().title, titles[i]);
        EXPECT_EQ(set.slider(i)->config().knobDiameter, 17);
        EXPECT_EQ(set.slider(i)->config().trackHeight, 3);
    }
    EXPECT_EQ(set.slider(2)->valueText(), "6500 K");

    auto* tint = set.slider(3);
    const double y = tint->trackArea().center().y();
    sendMouse(*tint, QEvent::MouseButtonPress, {tint->width() - 8.5, y});
    EXPECT_EQ(model->settings(), (ColorSettings{0, 0, 0, 100}));
    EXPECT_EQ(tint->valueText(), "+100");

    model->setSettings({0.25, 0, 0, 0});
    EXPECT_EQ(set.slider(0)->valueText(), "+25");
    EXPECT_TRUE(set.slider(0)->resetButton()->isVisibleTo(set.slider(0)));
    EXPECT_FALSE(set.slider(3)->resetButton()->isVisibleTo(set.slider(3)));

    // A slider's Reset is one change of the model's settings, to exactly neutral, through
    // the whole glide; the other fields stay.
    model->setSettings({0.25, 0, 0, 60});
    std::vector<ColorSettings> changes;
    auto watch = model->subscribe([&](ModelField field) {
        if (field == ModelField::settings) {
            changes.push_back(model->settings());
        }
    });
    set.slider(0)->resetButton()->click();
    QVariantAnimation* glide = set.slider(0)->resetAnimation();
    ASSERT_EQ(glide->state(), QAbstractAnimation::Running);
    for (int t = 0; t <= 150; t += 15) {
        glide->setCurrentTime(t);
    }
    EXPECT_EQ(glide->state(), QAbstractAnimation::Stopped);
    EXPECT_EQ(changes, (std::vector<ColorSettings>{{0, 0, 0, 60}}));
}

TEST(CameraPickerTest, OptionsFollowTheCamerasAndAChoiceSetsTheSelection) {
    ModelRig rig(ModelRig::Cameras{testing::testCamera("cam-A", "Alpha"),
                                  testing::testCamera("cam-B", "Bravo")});
    auto model = rig.makeModel();
    CameraPicker picker(model, CameraPicker::Presentation::panel);
    EXPECT_EQ(picker.label(), nullptr);
    EXPECT_EQ(picker.comboBox()->accessibleName(), "Camera");
    ASSERT_EQ(picker.comboBox()->count(), 2);
    EXPECT_EQ(picker.comboBox()->itemText(0), "Alpha");
    EXPECT_EQ(picker.comboBox()->itemText(1), "Bravo");
    EXPECT_EQ(picker.comboBox()->currentText(), "Alpha");

    picker.choose(1);
    EXPECT_EQ(model->selectedCameraID(), "cam-B");
    EXPECT_EQ(picker.comboBox()->currentText(), "Bravo");

    rig.capture_->unplug("cam-A");
    rig.capture_->unplug("cam-B");
    rig.loop_.runUntilIdle();
    ASSERT_EQ(picker.comboBox()->count(), 1);
    EXPECT_EQ(picker.comboBox()->itemText(0), "No camera found");
    EXPECT_EQ(model->selectedCameraID(), std::nullopt);
    picker.choose(0);
    EXPECT_EQ(model->selectedCameraID(), std::nullopt);

    CameraPicker windowPicker(model, CameraPicker::Presentation::window);
    ASSERT_NE(windowPicker.label(), nullptr);
    EXPECT_EQ(windowPicker.label()->text(), "Camera");
    EXPECT_TRUE(windowPicker.label()->isVisibleTo(&windowPicker));
}

TEST(StatusOverlayTest, DeniedOutranksTheCameraListAndEmptyShowsWithoutCameras) {
    ModelRig rig(ModelRig::Cameras{});
    auto model = rig.makeModel();
    QWidget host;
    StatusOverlay overlay(model, StatusOverlay::Presentation::panel, &host);
    EXPECT_EQ(overlay.kind(), StatusOverlayKind::empty);

    rig.capture_->plug(testing::testCamera("cam-A", "Alpha"));
    rig.loop_.runUntilIdle();
    EXPECT_EQ(overlay.kind(), StatusOverlayKind::none);
    EXPECT_FALSE(overlay.isVisibleTo(&host));

    rig.capture_->setAuthorizationStatus(capture::AuthorizationStatus::denied);
    model->acquireCaptureReason("popover");
    rig.loop_.runUntilIdle();
    ASSERT_TRUE(model->cameraAccessDenied());
    EXPECT_EQ(overlay.kind(), StatusOverlayKind::denied);
    EXPECT_TRUE(overlay.isVisibleTo(&host));
    int opened = 0;
    overlay.setPrivacyAction([&] { ++opened; });
    EXPECT_EQ(overlay.privacyButton()->text(), "Open Privacy Settings");
    overlay.privacyButton()->click();
    EXPECT_EQ(opened, 1);
}

TEST(DesktopLinksTest, GnomeSettingsWhereItRunsElseTheHelpWindow) {
    EXPECT_EQ(privacyPageFor("GNOME", true), PrivacyPage::gnomeCameraPanel);
    EXPECT_EQ(privacyPageFor("ubuntu:GNOME", true), PrivacyPage::gnomeCameraPanel);
    EXPECT_EQ(privacyPageFor("GNOME", false), PrivacyPage::helpWindow);
    EXPECT_EQ(privacyPageFor("KDE", true), PrivacyPage::helpWindow);
    EXPECT_EQ(privacyPageFor("", false), PrivacyPage::helpWindow);
    EXPECT_TRUE(cameraAccessHelpText().contains("video"));
}

TEST(ResetButtonTest, EnabledAwayFromNeutralAndResetsTheModel) {
    ModelRig rig;
    auto model = rig.makeModel();
    ResetButton reset(model);
    EXPECT_EQ(reset.text(), "Reset");
    EXPECT_FALSE(reset.isEnabled());
    model->setSettings({0, 0, 0, 0.49});
    EXPECT_FALSE(reset.isEnabled());
    model->setSettings({0, 0, 0, 0.5});
    ASSERT_TRUE(reset.isEnabled());
    reset.click();
    EXPECT_EQ(model->settings(), ColorSettings{});
    EXPECT_FALSE(reset.isEnabled());
}

struct SectionView {
    QString title, detail;
    std::vector<QString> buttons;
};

SectionView shownStatus(const VirtualCameraSection& s) {
    SectionView v{s.title()->text(), s.detail()->text(), {}};
    for (auto* b : {s.installButton(), s.openSettingsButton(), s.recheckButton(),
                    s.tryAgainButton()}) {
        if (b->isVisibleTo(&s)) {
            v.buttons.push_back(b->text());
        }
    }
    return v;
}

TEST(VirtualCameraSectionTest, EachStateShowsItsIconTextsAndButtons) {
    ModelRig rig;
    auto model = rig.makeModel();
    VirtualCameraSection section(model);
    section.resize(264, section.sizeHint().height());
    using L = VirtualCameraSection::Layout;

    ASSERT_EQ(section.layoutShown(), L::status);
    auto v = shownStatus(section);
    EXPECT_EQ(v.title, "Virtual camera not installed");
    EXPECT_EQ(v.detail, "Adds “Corvane” as a camera to every app.");
    EXPECT_EQ(v.buttons, std::vector<QString>{"Install…"});
    EXPECT_EQ(section.icon()->symbol(), Symbol::downloadCircle);

    section.installButton()->click();
    EXPECT_TRUE(model->extensionState().is<ExtensionState::Installing>());
    EXPECT_EQ(section.layoutShown(), L::installing);
    EXPECT_EQ(section.installingText()->text(), "Installing camera extension…");
    EXPECT_TRUE(section.progress()->isVisibleTo(&section));
    EXPECT_TRUE(shownStatus(section).buttons.empty() ||
                !section.installButton()->parentWidget()->isVisibleTo(&section))
        << "no button while installing";

    model->handleOutcome(Outcome::needsUserApproval());
    ASSERT_EQ(section.layoutShown(), L::status);
    v = shownStatus(section);
    EXPECT_EQ(v.title, "Approval needed");
    EXPECT_EQ(section.icon()->symbol(), Symbol::warning);
    EXPECT_TRUE(v.detail.contains("administrator"));
    EXPECT_EQ(v.buttons, (std::vector<QString>{"Open Settings", "Recheck"}));
    int settingsOpened = 0;
    section.setOpenSettingsAction([&] { ++settingsOpened; });
    section.openSettingsButton()->click();
    EXPECT_EQ(settingsOpened, 1);
    section.recheckButton()->click();
    EXPECT_TRUE(model->extensionState().is<ExtensionState::AwaitingApproval>())
        << "no device yet: the state stands";

    model->handleOutcome(Outcome::failed(""));
    v = shownStatus(section);
    EXPECT_EQ(v.title, "Camera extension failed");
    EXPECT_EQ(section.icon()->symbol(), Symbol::failed);
    EXPECT_EQ(v.detail, "");
    EXPECT_EQ(v.buttons, std::vector<QString>{"Try Again"});

    const QString longMessage = QString("The camera extension could not start because ").repeated(4);
    model->handleOutcome(Outcome::failed(longMessage.toStdString()));
    EXPECT_EQ(section.detail()->text(), longMessage) << "verbatim";
    EXPECT_TRUE(section.detail()->wordWrap());
    const int oneLine = section.detail()->fontMetrics().height();
    EXPECT_GT(section.detail()->heightForWidth(240), 2 * oneLine) << "wraps, never cut";

    section.tryAgainButton()->click();
    EXPECT_EQ(section.layoutShown(), L::installing);
}

TEST(VirtualCameraSectionTest, TheReadySwitchAlwaysShowsTheModelsValue) {
    ModelRig rig;
    rig.installExtension();
    auto model = rig.makeModel();
    ASSERT_TRUE(model->extensionState().isReady());
    ASSERT_TRUE(model->virtualCameraOn());
    VirtualCameraSection section(model);
    EXPECT_EQ(section.layoutShown(), VirtualCameraSection::Layout::ready);
    EXPECT_EQ(section.readyTitle()->text(), "Virtual Camera");
    EXPECT_EQ(section.readyCaption()->text(), "Pick “Corvane” in Zoom, Meet, etc.");
    EXPECT_TRUE(section.virtualCameraSwitch()->isOn());
    EXPECT_FALSE(section.readyNote()->isVisibleTo(&section));

    section.virtualCameraSwitch()->click();
    EXPECT_FALSE(model->virtualCameraOn());
    EXPECT_FALSE(section.virtualCameraSwitch()->isOn());
    EXPECT_EQ(section.readyCaption()->text(), "Off");

    section.virtualCameraSwitch()->click();
    EXPECT_TRUE(model->virtualCameraOn());
    EXPECT_TRUE(section.virtualCameraSwitch()->isOn());
    EXPECT_EQ(section.readyCaption()->text(), "Pick “Corvane” in Zoom, Meet, etc.");
}

TEST(VirtualCameraSectionTest, AnInstallsNoteShowsUnderTheReadyRowUntilAnInstallWithoutOne) {
    ModelRig rig;
    auto model = rig.makeModel();
    VirtualCameraSection section(model);
    const std::string note = "Applications that read cameras as video devices will not see it.";
    rig.installExtension();
    model->handleOutcome(Outcome::completed(note));
    rig.loop_.advance(std::chrono::seconds(1));
    ASSERT_EQ(section.layoutShown(), VirtualCameraSection::Layout::ready);
    EXPECT_EQ(section.readyNote()->text(), QString::fromStdString(note));
    EXPECT_TRUE(section.readyNote()->isVisibleTo(&section));
    EXPECT_TRUE(section.readyNote()->wordWrap());

    model->handleOutcome(Outcome::completed());
    rig.loop_.advance(std::chrono::seconds(1));
    EXPECT_FALSE(section.readyNote()->isVisibleTo(&section));
}

TEST(OverflowMenuTest, QuitCorvaneAsksTheShellToQuit) {
    ModelRig rig;
    auto model = rig.makeModel();
    FakeShell shell;
    OverflowMenu menu(model, shell);
    EXPECT_EQ(menu.width(), 22);
    ASSERT_EQ(menu.popupMenu()->actions().size(), 1);
    EXPECT_EQ(menu.quitAction()->text(), "Quit Corvane");
    menu.quitAction()->trigger();
    EXPECT_EQ(shell.quits, 1);
}

// Real top-level widgets on the offscreen platform; the main queue is the rig's loop.
class WindowVisibilityViewTest : public ::testing::Test {
  protected:
    std::vector<bool> settle() {
        QCoreApplication::processEvents();
        rig_.loop_.runUntilIdle();
        return std::exchange(reports_, {});
    }
    void showAndWait(QWidget& w) {
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    }
    WindowVisibility::OnChange recorder() {
        return [this](bool v) { reports_.push_back(v); };
    }

    ModelRig rig_;
    std::vector<bool> reports_;
};

TEST_F(WindowVisibilityViewTest, ShowHideMinimiseAndDestroy) {
    QWidget window;
    window.resize(100, 100);
    auto* content = new QWidget(&window);
    auto* view = new WindowVisibilityView(rig_.main_, recorder(), content);
    EXPECT_EQ(view->followedWindow(), &window);
    EXPECT_EQ(settle(), std::vector<bool>{false}) << "the window is not shown yet";

    showAndWait(window);
    EXPECT_EQ(settle(), std::vector<bool>{true});
    window.hide();
    EXPECT_EQ(settle(), std::vector<bool>{false});
    showAndWait(window);
    EXPECT_EQ(settle(), std::vector<bool>{true});
    window.showMinimized();
    EXPECT_EQ(settle(), std::vector<bool>{false});
    window.showNormal();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    EXPECT_EQ(settle(), std::vector<bool>{true});

    delete content;  // takes the view with it
    EXPECT_EQ(settle(), std::vector<bool>{false});
}

TEST_F(WindowVisibilityViewTest, MovingBetweenWindowsFollowsTheNewOne) {
    QWidget first;
    QWidget second;
    auto* content = new QWidget(&first);
    auto* view = new WindowVisibilityView(rig_.main_, recorder(), content);
    showAndWait(first);
    EXPECT_EQ(settle(), (std::vector<bool>{false, true}));

    content->setParent(&second);  // an ancestor moves, not the view itself
    EXPECT_EQ(view->followedWindow(), &second);
    EXPECT_EQ(settle(), std::vector<bool>{false}) << "the second window is hidden";
    first.hide();
    EXPECT_TRUE(settle().empty()) << "the first window is no longer followed";
    showAndWait(second);
    content->show();
    EXPECT_EQ(settle(), std::vector<bool>{true});
    second.hide();
    EXPECT_EQ(settle(), std::vector<bool>{false});
}

TEST_F(WindowVisibilityViewTest, TheHandlerHoldsTheCaptureReasonWhileTheWindowIsVisible) {
    auto model = rig_.makeModel();
    std::vector<bool> before;
    auto window = std::make_unique<QWidget>();
    new WindowVisibilityView(rig_.main_,
                             visibilityHandler(model, "popover",
                                               [&](bool v) { before.push_back(v); }),
                             window.get());
    settle();
    EXPECT_TRUE(model->captureReasons().empty());
    showAndWait(*window);
    settle();
    EXPECT_EQ(model->captureReasons(), std::set<std::string>{"popover"});
    window->hide();
    settle();
    EXPECT_TRUE(model->captureReasons().empty());
    showAndWait(*window);
    settle();
    EXPECT_EQ(model->captureReasons(), std::set<std::string>{"popover"});
    window.reset();  // torn down while visible: the reason is released all the same
    settle();
    EXPECT_TRUE(model->captureReasons().empty());
    EXPECT_EQ(before, (std::vector<bool>{false, true, false, true, false}));
}

}  // namespace
}  // namespace corvane::ui
