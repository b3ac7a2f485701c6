// The shared blocks as widgets on the model: the slider's drag, keys, reset animation and
// accessibility; the colour set's bindings; the picker; the status overlay; Auto; Reset; the
// virtual camera section in each state; the overflow menu; the visibility view and handler.

#include <gtest/gtest.h>
#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QTest>
#include <QTextLayout>
#include <QToolButton>
#include <QVariantAnimation>

#include <functional>

#include "app/ui/blocks/auto_button.h"
#include "app/ui/blocks/camera_picker.h"
#include "app/ui/blocks/color_controls.h"
#include "app/ui/blocks/corner_button.h"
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
#include "tests/app/ui/screenshot.h"

namespace corvane::ui {
namespace {

using testing::ModelRig;
using namespace std::chrono_literals;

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

GradientSliderConfig unitConfig() {
    return colorControls()[0].config;
}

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

TEST(GradientSliderWidgetTest, DeleteOrBackspaceGlidesBackToNeutral) {
    for (const Qt::Key key : {Qt::Key_Delete, Qt::Key_Backspace}) {
        SCOPED_TRACE(key);
        SliderHarness h(unitConfig(), 0.6);
        QTest::keyClick(h.slider.get(), key);
        h.slider->resetAnimation()->setCurrentTime(GradientSlider::kResetDurationMs);
        EXPECT_EQ(h.value, 0.0);
        EXPECT_FALSE(h.slider->resetButton()->isVisibleTo(h.slider.get()));
    }
}

// The pixels of the slider in the accent colour, and their bounding box.
QRect accentPixels(GradientSlider& slider, int* count) {
    QImage image(slider.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(slider.palette().color(QPalette::Window));
    slider.render(&image);
    const QColor accent = slider.palette().color(QPalette::Highlight);
    QRect box;
    *count = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - accent.red()) + std::abs(c.green() - accent.green()) +
                    std::abs(c.blue() - accent.blue()) <
                40) {
                box |= QRect(x, y, 1, 1);
                ++*count;
            }
        }
    }
    return box;
}

// The ring shows for focus from the keyboard (Tab, or a key used since), not after a press
// of the pointer nor when a window opens with the slider focused; it is whole at both ends
// of the track.
TEST(GradientSliderWidgetTest, TheFocusRingIsForTheKeyboardAndWholeAtTheTracksEnds) {
    QWidget window;
    auto* before = new QPushButton(QStringLiteral("Before"), &window);
    before->setGeometry(0, 0, 80, 20);
    double value = 0;
    auto* slider = new GradientSlider(
        unitConfig(), [&] { return value; }, [&](double v) { value = v; }, &window);
    slider->setGeometry(0, 30, 200, slider->sizeHint().height());
    window.resize(220, 80);
    slider->setFocus(Qt::OtherFocusReason);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    const auto ring = [&] {
        int count = 0;
        accentPixels(*slider, &count);
        return count > 0;
    };

    struct Step {
        const char* name;
        std::function<void()> act;
        bool ring;
    };
    const double trackY = slider->trackArea().center().y();
    const Step steps[] = {
        {"the window opens with the slider focused", [] {}, false},
        {"Tab away and back",
         [&] {
             before->setFocus(Qt::TabFocusReason);
             slider->setFocus(Qt::TabFocusReason);
         },
         true},
        {"a press of the pointer",
         [&] {
             sendMouse(*slider, QEvent::MouseButtonPress, {100, trackY});
             sendMouse(*slider, QEvent::MouseButtonRelease, {100, trackY});
         },
         false},
        {"an arrow key after it", [&] { QTest::keyClick(slider, Qt::Key_Right); }, true},
        {"focus elsewhere", [&] { before->setFocus(Qt::TabFocusReason); }, false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.act();
        EXPECT_EQ(slider->focusRingShown(), step.ring);
        EXPECT_EQ(ring(), step.ring);
    }

    slider->setFocus(Qt::TabFocusReason);
    for (const double end : {-1.0, 1.0}) {
        SCOPED_TRACE(end);
        value = end;
        slider->refresh();
        const SliderGeometry g = slider->geometryNow();
        int count = 0;
        const QRect box = accentPixels(*slider, &count);
        ASSERT_GT(count, 0);
        // As wide as the knob and centred on it: nothing of it cut off by the widget's edge.
        EXPECT_NEAR(box.width(), 2 * g.radius, 1.0);
        EXPECT_NEAR(box.left() + box.width() / 2.0, g.knobX, 1.0);
        EXPECT_NEAR(box.height(), 2 * g.radius, 1.0);
        testing::saveScreenshot(*slider, end < 0 ? QStringLiteral("blocks/slider-focus-lower-end")
                                                 : QStringLiteral("blocks/slider-focus-upper-end"));
    }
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

// Enabled while the relay holds a camera picture; a click (or the space key, it takes the
// keyboard focus) sets the sliders from it.
TEST(AutoButtonTest, EnabledWithAPictureAndSetsTheSettingsFromIt) {
    ModelRig rig;
    auto model = rig.makeModel();
    AutoButton button(model);
    EXPECT_EQ(button.text(), "Auto");
    EXPECT_EQ(button.toolTip(), "Set brightness and colour from the camera's picture");
    EXPECT_TRUE(button.focusPolicy() & Qt::TabFocus);
    EXPECT_FALSE(button.isEnabled());

    model->acquireCaptureReason("popover");
    rig.loop_.advance(100ms);
    ASSERT_TRUE(button.isEnabled());
    const ColorSettings warm{0, 0.2, 0.8, 40};
    model->setSettings(warm);
    button.click();
    EXPECT_NEAR(model->settings().warmth, 0, 0.05);
    EXPECT_EQ(model->settings().contrast, 0.2);

    model->setSettings(warm);
    QTest::keyClick(&button, Qt::Key_Space);
    EXPECT_NEAR(model->settings().warmth, 0, 0.05) << "by keyboard";

    model->releaseCaptureReason("popover");
    EXPECT_FALSE(button.isEnabled());
}

struct SectionView {
    QString title, detail;
    std::vector<QString> buttons;
};

SectionView shownStatus(const VirtualCameraSection& s) {
    SectionView v{s.title()->text(), s.detail()->text(), {}};
    for (auto* b :
         {s.installButton(), s.openSettingsButton(), s.recheckButton(), s.tryAgainButton()}) {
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

    const QString longMessage =
        QString("The camera extension could not start because ").repeated(4);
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

// An install's note: its one line under the ready row, and "How to fix…" opening a help
// window with the rest, the commands among it; a note of one line has no link.
TEST(VirtualCameraSectionTest, TheNotesOneLineAndHowToFixOpensTheRest) {
    ModelRig rig;
    auto model = rig.makeModel();
    VirtualCameraSection section(model);
    section.resize(264, section.sizeHint().height());
    rig.installExtension();
    const std::string note =
        "Apps that open cameras as video devices won’t see “Corvane”.\nInstall them, then:\n\n"
        "    ostrel --install-extension\n\nThose apps look among the video devices (/dev/video*).";
    model->handleOutcome(Outcome::completed(note));
    rig.loop_.advance(std::chrono::seconds(1));
    ASSERT_EQ(section.layoutShown(), VirtualCameraSection::Layout::ready);
    EXPECT_EQ(section.readyNote()->text(),
              "Apps that open cameras as video devices won’t see “Corvane”.");
    ASSERT_TRUE(section.howToFixButton()->isVisibleTo(&section));
    EXPECT_EQ(section.howToFixButton()->text(), "How to fix…");

    section.howToFixButton()->click();
    QMessageBox* help = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible()) {
            help = box;
        }
    }
    ASSERT_NE(help, nullptr);
    EXPECT_EQ(help->text(), "Apps that open cameras as video devices won’t see “Corvane”.");
    EXPECT_TRUE(help->informativeText().contains("\n    ostrel --install-extension\n"));
    help->close();
    QCoreApplication::processEvents();

    model->handleOutcome(Outcome::completed("One line only."));
    rig.loop_.advance(std::chrono::seconds(1));
    EXPECT_EQ(section.readyNote()->text(), "One line only.");
    EXPECT_FALSE(section.howToFixButton()->isVisibleTo(&section));
}

// Where lines break in `text` laid out `width` wide in `font`: the text before each break.
std::vector<QString> textBeforeBreaks(const QString& text, const QFont& font, int width) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    std::vector<QString> before;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (line.textStart() > 0) {
            before.push_back(text.left(line.textStart()));
        }
    }
    layout.endLayout();
    return before;
}

// No width breaks a line inside a path; without the word joiners some widths would.
TEST(DesktopLinksTest, PathsAreNeverBrokenAcrossLines) {
    const QString text = QStringLiteral(
        "Those apps look for cameras among the video devices (/dev/video*); its log, "
        "$XDG_RUNTIME_DIR/app.corvane.Ostrel/camera-extension.log, tells why.");
    const QFont font = uiFont(10);
    const auto breaksInPath = [&](const QString& shown) {
        int found = 0;
        for (int width = 30; width <= 400; ++width) {
            for (const QString& before : textBeforeBreaks(shown, font, width)) {
                QString end = before;
                end.remove(QChar(0x2060));
                found += end.endsWith(QLatin1Char('/')) ? 1 : 0;
            }
        }
        return found;
    };
    EXPECT_GT(breaksInPath(text), 0) << "the plain text breaks after a slash at some widths";
    EXPECT_EQ(breaksInPath(keepPathsWhole(text)), 0);
    QString shown = keepPathsWhole(text);
    EXPECT_EQ(shown.remove(QChar(0x2060)), text) << "nothing else changes";
}

// The corner buttons over a picture: their glyph stands apart from what is right around it
// and the button's edge from the picture, on dark, light and middling pictures alike.
TEST(CornerButtonTest, TheGlyphReadsOnAnyPicture) {
    const auto luma = [](QColor c) {
        return 0.2126 * c.red() + 0.7152 * c.green() + 0.0722 * c.blue();
    };
    struct Case {
        const char* name;
        Symbol symbol;
        int symbolSize;
        int diameter;
    };
    const Case buttons[] = {{"expand", Symbol::expand, 10, 22},
                            {"collapse", Symbol::collapse, 11, 26}};
    const QColor pictures[] = {Qt::black, QColor(24, 24, 28), QColor(128, 128, 128),
                               QColor(235, 235, 230), Qt::white};
    for (const Case& b : buttons) {
        CornerButton button(b.symbol, b.symbolSize, b.diameter, QStringLiteral("Expand"));
        QImage sheet(5 * (b.diameter + 8) * 4, b.diameter * 4 + 32, QImage::Format_ARGB32);
        sheet.fill(Qt::transparent);
        for (std::size_t i = 0; i < std::size(pictures); ++i) {
            const QColor picture = pictures[i];
            SCOPED_TRACE(std::string(b.name) + " on " + picture.name().toStdString());
            constexpr int kScale = 4;  // the picture at 4x, as a close look at a 2x screen
            QImage image(b.diameter * kScale, b.diameter * kScale, QImage::Format_ARGB32);
            image.setDevicePixelRatio(kScale);
            image.fill(picture);
            button.render(&image, {}, {}, QWidget::DrawChildren);
            // The glyph: the brightest pixels in the middle of the button; around it, what
            // lies one logical pixel outside its strokes.
            double glyph = 0;
            for (int y = image.height() / 3; y < 2 * image.height() / 3; ++y) {
                for (int x = image.width() / 3; x < 2 * image.width() / 3; ++x) {
                    glyph = std::max(glyph, luma(image.pixelColor(x, y)));
                }
            }
            double around = 255;
            const int step = kScale;
            for (int y = step; y < image.height() - step; ++y) {
                for (int x = step; x < image.width() - step; ++x) {
                    if (luma(image.pixelColor(x, y)) < glyph - 10) {
                        continue;
                    }
                    // Beside a glyph pixel, off the stroke.
                    for (const QPoint d :
                         {QPoint(step, 0), QPoint(-step, 0), QPoint(0, step), QPoint(0, -step)}) {
                        const double l = luma(image.pixelColor(x + d.x(), y + d.y()));
                        if (l < glyph - 60) {
                            around = std::min(around, l);
                        }
                    }
                }
            }
            EXPECT_GT(glyph - around, 150) << "glyph " << glyph << " beside it " << around;
            // The edge, half a pixel inside the circle at its top.
            const double edge = luma(image.pixelColor(image.width() / 2, kScale / 2 + 1));
            EXPECT_GT(std::abs(edge - luma(picture)), 25) << "edge " << edge;
            QImage large = image;
            large.setDevicePixelRatio(1);
            QPainter(&sheet).drawImage(int(i) * (b.diameter + 8) * kScale, 16, large);
        }
        QDir().mkpath(QStringLiteral(CORVANE_SCREENSHOT_DIR "/blocks"));
        sheet.save(QStringLiteral(CORVANE_SCREENSHOT_DIR "/blocks/corner-button-") +
                   QLatin1String(b.name) + QStringLiteral(".png"));
    }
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
    new WindowVisibilityView(
        rig_.main_, visibilityHandler(model, "popover", [&](bool v) { before.push_back(v); }),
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
