#include "app/ui/preview/preview_window_view.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "app/ui/blocks/auto_button.h"
#include "app/ui/blocks/camera_picker.h"
#include "app/ui/blocks/color_controls.h"
#include "app/ui/blocks/gradient_slider.h"
#include "app/ui/blocks/overflow_menu.h"
#include "app/ui/blocks/reset_button.h"
#include "app/ui/blocks/status_overlay.h"
#include "app/ui/blocks/toggle_switch.h"
#include "app/ui/blocks/virtual_camera_section.h"
#include "tests/app/ui/preview/window_fixture.h"

namespace corvane::ui {
namespace {

using namespace std::chrono_literals;
using testing::PreviewWindowFixture;

using Reasons = std::set<std::string>;

// The rectangle of `w` in `ancestor`'s coordinates.
QRect rectIn(const QWidget* w, const QWidget* ancestor) {
    return QRect(w->mapTo(ancestor, QPoint(0, 0)), w->size());
}

// The visible child of the overlay that carries its message.
const QWidget* overlayContent(const StatusOverlay& overlay) {
    for (const QWidget* child : overlay.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (child->isVisibleTo(&overlay)) {
            return child;
        }
    }
    return nullptr;
}

class PreviewWindowViewTest : public PreviewWindowFixture {};

TEST_F(PreviewWindowViewTest, ThePreviewTakesTheSpareHeightAndNeverShrinksBelow220) {
    makeModel({camera("cam-A", "Alpha")});
    PreviewWindowView& view = makeWindow();
    view.show();
    settle();
    EXPECT_EQ(view.sizeHint(), QSize(720, 560));
    EXPECT_EQ(view.minimumSize(), QSize(560, 460));

    struct Case {
        QSize asked;
        QSize expected;
    };
    const Case cases[] = {
        {{720, 560}, {720, 560}},     {{560, 460}, {560, 460}}, {{1600, 900}, {1600, 900}},
        {{900, 461}, {900, 461}},     {{400, 300}, {560, 460}},  // the minimum holds
        {{2400, 1400}, {2400, 1400}},
    };
    std::optional<int> controlsHeight;
    for (const Case& c : cases) {
        view.resize(c.asked);
        settle();
        SCOPED_TRACE(::testing::Message() << c.asked.width() << "x" << c.asked.height());
        ASSERT_EQ(view.size(), c.expected);
        const QRect area = rectIn(view.previewArea(), &view);
        const QRect controls = rectIn(view.controls(), &view);
        EXPECT_GE(area.height(), PreviewWindowView::kMinimumPreviewHeight);
        EXPECT_EQ(area.top(), 0);
        EXPECT_EQ(area.width(), view.width());
        // The controls keep their natural height at every size, at the bottom, below the
        // divider; the preview has the rest.
        if (!controlsHeight) {
            controlsHeight = controls.height();
        }
        EXPECT_EQ(controls.height(), *controlsHeight);
        EXPECT_EQ(controls.bottom(), view.height() - 1);
        EXPECT_EQ(area.height(), view.height() - controls.height() - 1);
        // The layers fill the area; the button sits 10 from its top and trailing edges.
        EXPECT_EQ(view.livePreview()->geometry(), view.previewArea()->rect());
        EXPECT_EQ(view.collapseButton()->geometry(), QRect(area.width() - 10 - 26, 10, 26, 26));
    }
    // At the minimum the controls fit with the preview at its least or more.
    EXPECT_LE(*controlsHeight + 1 + PreviewWindowView::kMinimumPreviewHeight, 460);
}

TEST_F(PreviewWindowViewTest, ControlsAreLaidOutForAWideWindow) {
    makeModel({camera("cam-A", "Alpha")});
    PreviewWindowView& view = makeWindow();
    view.show();
    settle();
    // The picker keeps to the leading edge with its visible label.
    ASSERT_NE(view.cameraPicker()->label(), nullptr);
    EXPECT_EQ(view.cameraPicker()->label()->text(), "Camera");
    EXPECT_TRUE(view.cameraPicker()->label()->isVisible());
    EXPECT_EQ(rectIn(view.cameraPicker(), view.controls()).left(), 14);
    // Two by two: Brightness, Contrast over Temp, Tint.
    const ColorControlSet& set = *view.colorControls();
    const QRect b = rectIn(set.slider(0), &view);
    const QRect c = rectIn(set.slider(1), &view);
    const QRect t = rectIn(set.slider(2), &view);
    const QRect n = rectIn(set.slider(3), &view);
    EXPECT_EQ(set.slider(0)->config().title, "Brightness");
    EXPECT_EQ(set.slider(3)->config().title, "Tint");
    EXPECT_EQ(b.top(), c.top());
    EXPECT_EQ(t.top(), n.top());
    EXPECT_LT(b.bottom(), t.top());
    EXPECT_EQ(c.left() - b.right() - 1, 20);
    EXPECT_EQ(t.top() - b.bottom() - 1, 10);
    // The bottom row: the virtual camera section first, Reset and the menu at the end.
    const QRect vc = rectIn(view.virtualCameraSection(), &view);
    const QRect reset = rectIn(view.resetButton(), &view);
    const QRect menu = rectIn(view.overflowMenu(), &view);
    EXPECT_EQ(vc.left(), 14);
    EXPECT_EQ(menu.right(), view.width() - 14 - 1);
    EXPECT_EQ(menu.left() - reset.right() - 1, 12);
    const QRect autoRect = rectIn(view.autoButton(), &view);
    EXPECT_EQ(reset.left() - autoRect.right() - 1, 12) << "Auto just before Reset";
    EXPECT_EQ(autoRect.top(), reset.top());
    EXPECT_GT(autoRect.left(), vc.right());
    EXPECT_EQ(vc.top(), reset.top());
    EXPECT_EQ(reset.top(), menu.top());
    EXPECT_EQ(view.collapseButton()->toolTip(), "Collapse");
}

// Auto in the window: enabled once the camera's picture is there; a click moves the sliders.
TEST_F(PreviewWindowViewTest, AutoSetsTheSlidersFromTheCamerasPicture) {
    makeModel({camera("cam-A", "Alpha", 320, 180)}, /*withExtension=*/false);
    PreviewWindowView& view = makeWindow();
    model_->setSettings({0, 0, -0.7, -35});
    EXPECT_FALSE(view.autoButton()->isEnabled());
    view.show();
    settle();
    loop_.advance(200ms);
    settle();
    ASSERT_TRUE(view.autoButton()->isEnabled());
    const ColorControlSet& set = *view.colorControls();
    EXPECT_EQ(set.slider(2)->value(), -0.7);
    QTest::mouseClick(view.autoButton(), Qt::LeftButton);
    EXPECT_NEAR(set.slider(2)->value(), 0, 0.05);
    EXPECT_NEAR(set.slider(3)->value(), 0, 3);
    view.hide();
    settle();
    EXPECT_FALSE(view.autoButton()->isEnabled()) << "hidden, nobody wants frames";
}

// Clicks whatever widget of `view` lies at `at` (the view's coordinates), as a pointer does.
void clickAt(QWidget& view, QPoint at) {
    QWidget* target = view.childAt(at);
    ASSERT_NE(target, nullptr);
    QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(&view, at));
}

TEST_F(PreviewWindowViewTest, TheVirtualCameraSwitchStaysWhereItWasClicked) {
    makeModel({camera("cam-A", "Alpha", 64, 36)});
    PreviewWindowView& view = makeWindow();
    view.show();
    settle();
    ASSERT_TRUE(model_->extensionState().isReady());
    model_->setVirtualCamera(false);
    settle();
    ToggleSwitch* toggle = view.virtualCameraSection()->virtualCameraSwitch();
    const QRect before = rectIn(toggle, &view);
    // At the trailing side of the section's row, just before Auto and Reset, as in the panel.
    EXPECT_EQ(rectIn(view.virtualCameraSection(), &view).right(), before.right());
    EXPECT_EQ(rectIn(view.autoButton(), &view).left() - before.right() - 1,
              PreviewWindowView::kBottomRowSpacing);
    const QPoint at = before.center();
    const bool expected[] = {true, false, true};
    for (const bool on : expected) {
        SCOPED_TRACE(on ? "switched on" : "switched off");
        clickAt(view, at);
        settle();
        EXPECT_EQ(model_->virtualCameraOn(), on);
        EXPECT_EQ(toggle->isOn(), on);
        EXPECT_EQ(rectIn(toggle, &view), before) << "the caption changed, the switch stays";
    }
}

TEST_F(PreviewWindowViewTest, TheSectionsDetailUsesTheRoomBesideIt) {
    makeModel({camera("cam-A", "Alpha", 64, 36)}, /*withExtension=*/false);
    PreviewWindowView& view = makeWindow();
    view.show();
    settle();
    ASSERT_TRUE(model_->extensionState().is<ExtensionState::NotInstalled>());
    const QLabel& detail = *view.virtualCameraSection()->detail();
    EXPECT_EQ(detail.text(), "Adds “Corvane” as a camera to every app.");
    EXPECT_LT(detail.height(), 2 * detail.fontMetrics().height()) << "one line, not wrapped";
    EXPECT_GE(detail.width(), detail.fontMetrics().horizontalAdvance(detail.text()));
}

TEST_F(PreviewWindowViewTest, KeysStartOnTheFirstSliderAndCloseOrQuit) {
    makeModel({camera("cam-A", "Alpha", 64, 36)}, /*withExtension=*/false);
    PreviewWindowView& view = makeWindow();
    view.show();
    view.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view));
    GradientSlider* first = view.colorControls()->slider(0);
    EXPECT_EQ(QApplication::focusWidget(), first);
    EXPECT_FALSE(first->focusRingShown()) << "a window that opens shows no ring";

    struct Case {
        const char* name;
        Qt::Key key;
        Qt::KeyboardModifiers modifiers;
        int closes;
        int quits;
    };
    const Case cases[] = {
        {"Ctrl+W closes", Qt::Key_W, Qt::ControlModifier, 1, 0},
        {"Escape closes", Qt::Key_Escape, Qt::NoModifier, 1, 0},
        {"Ctrl+Q quits", Qt::Key_Q, Qt::ControlModifier, 0, 1},
        {"W alone does nothing", Qt::Key_W, Qt::NoModifier, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shell_.previewCloses = shell_.quits = 0;
        view.show();
        first->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(first, c.key, c.modifiers);
        EXPECT_EQ(shell_.previewCloses, c.closes);
        EXPECT_EQ(shell_.quits, c.quits);
    }
}

TEST_F(PreviewWindowViewTest, TheOverlayFillsThePreviewWithItsMessageCentred) {
    struct Case {
        const char* name;
        bool cameras;
        capture::AuthorizationStatus access;
        StatusOverlayKind kind;
    };
    const Case cases[] = {
        {"no camera", false, capture::AuthorizationStatus::authorized, StatusOverlayKind::empty},
        {"denied", true, capture::AuthorizationStatus::denied, StatusOverlayKind::denied},
        {"picture", true, capture::AuthorizationStatus::authorized, StatusOverlayKind::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Spec> specs;
        if (c.cameras) {
            specs.push_back(camera("cam-A", "Alpha", 64, 36));
        }
        makeModel(specs, /*withExtension=*/false, c.access);
        PreviewWindowView& view = makeWindow();
        view.show();
        settle();
        loop_.advance(100ms);
        settle();
        StatusOverlay& overlay = *view.statusOverlay();
        EXPECT_EQ(overlay.kind(), c.kind);
        if (c.kind == StatusOverlayKind::none) {
            EXPECT_FALSE(overlay.isVisible());
            EXPECT_TRUE(model_->frameRelay().image()) << "frames flow to the live preview";
        } else {
            EXPECT_TRUE(overlay.isVisible());
            EXPECT_EQ(overlay.geometry(), view.previewArea()->rect());
            const QWidget* content = overlayContent(overlay);
            ASSERT_NE(content, nullptr);
            const QPoint centre = rectIn(content, view.previewArea()).center();
            const QPoint areaCentre = view.previewArea()->rect().center();
            EXPECT_LE(std::abs(centre.x() - areaCentre.x()), 1);
            EXPECT_LE(std::abs(centre.y() - areaCentre.y()), 1);
            // The collapse button stays above it.
            EXPECT_EQ(view.previewArea()->childAt(view.collapseButton()->geometry().center()),
                      view.collapseButton());
        }
        TearDown();
    }
}

TEST_F(PreviewWindowViewTest, CollapseClosesTheWindowAndOpensThePanel150msLater) {
    makeModel({camera("cam-A", "Alpha", 64, 36)}, /*withExtension=*/false);
    PreviewWindowView& view = makeWindow();
    view.show();
    settle();
    EXPECT_EQ(model_->captureReasons(), Reasons{"window"});

    QTest::mouseClick(view.collapseButton(), Qt::LeftButton);
    EXPECT_EQ(shell_.previewCloses, 1);
    EXPECT_FALSE(view.isVisible());
    settle();
    EXPECT_EQ(model_->captureReasons(), Reasons{});
    EXPECT_EQ(shell_.panelOpens, 0);

    loop_.advance(149ms);
    EXPECT_EQ(shell_.panelOpens, 0);
    loop_.advance(1ms);
    EXPECT_EQ(shell_.panelOpens, 1);
    settle();
    EXPECT_EQ(model_->captureReasons(), Reasons{"popover"});

    // Reopened within the 0.15 s, the window does not hold the panel back.
    shell_.closeMenuBarPanel();
    view.show();
    settle();
    QTest::mouseClick(view.collapseButton(), Qt::LeftButton);
    loop_.advance(50ms);
    view.show();
    loop_.advance(100ms);
    EXPECT_EQ(shell_.panelOpens, 2);
}

TEST_F(PreviewWindowViewTest, TheWindowsOwnCloseDoesNotReopenThePanel) {
    makeModel({camera("cam-A", "Alpha", 64, 36)}, /*withExtension=*/false);
    PreviewWindowView& view = makeWindow();
    view.show();
    settle();
    EXPECT_EQ(model_->captureReasons(), Reasons{"window"});
    view.close();
    settle();
    loop_.advance(1s);
    settle();
    EXPECT_EQ(model_->captureReasons(), Reasons{});
    EXPECT_EQ(shell_.panelOpens, 0);

    // Reopened, it holds "window" again; destroyed while shown, it lets go.
    view.show();
    settle();
    EXPECT_EQ(model_->captureReasons(), Reasons{"window"});
    view_.reset();
    settle();
    EXPECT_EQ(model_->captureReasons(), Reasons{});
}

TEST_F(PreviewWindowViewTest, ASliderInTheWindowChangesTheSameSettingsAsThePanels) {
    makeModel({camera("cam-A", "Alpha", 64, 36)}, /*withExtension=*/false);
    PreviewWindowView& view = makeWindow();
    ColorControlSet panelControls(model_, ColorControlSet::Arrangement::column);
    view.show();
    settle();

    view.colorControls()->slider(0)->stepBy(0.25);
    EXPECT_DOUBLE_EQ(model_->settings().brightness, 0.25);
    EXPECT_EQ(panelControls.slider(0)->valueText(), "+25");
    EXPECT_TRUE(view.resetButton()->isEnabled());

    panelControls.slider(3)->stepBy(-37.5);
    EXPECT_DOUBLE_EQ(model_->settings().tint, -37.5);
    EXPECT_EQ(view.colorControls()->slider(3)->valueText(), "-38");
    EXPECT_DOUBLE_EQ(model_->settings().brightness, 0.25) << "the other fields are kept";

    QTest::mouseClick(view.resetButton(), Qt::LeftButton);
    EXPECT_EQ(model_->settings(), ColorSettings{});
    EXPECT_EQ(panelControls.slider(0)->valueText(), "+0");
    EXPECT_FALSE(view.resetButton()->isEnabled());
}

}  // namespace
}  // namespace corvane::ui
