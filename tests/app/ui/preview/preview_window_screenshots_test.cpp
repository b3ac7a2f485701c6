// Pictures of the preview window for people to look at, under build/screenshots/preview/.
// Each also checks the few pixels that say the picture is right.

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>

#include "app/ui/blocks/status_overlay.h"
#include "app/ui/blocks/toggle_switch.h"
#include "app/ui/blocks/virtual_camera_section.h"
#include "tests/app/ui/preview/window_fixture.h"
#include "tests/app/ui/screenshot.h"

namespace corvane::ui {
namespace {

using namespace std::chrono_literals;

QPalette darkPalette() {
    QPalette p;
    p.setColor(QPalette::Window, QColor(40, 40, 42));
    p.setColor(QPalette::WindowText, QColor(235, 235, 235));
    p.setColor(QPalette::Base, QColor(30, 30, 32));
    p.setColor(QPalette::AlternateBase, QColor(48, 48, 50));
    p.setColor(QPalette::Text, QColor(235, 235, 235));
    p.setColor(QPalette::Button, QColor(58, 58, 60));
    p.setColor(QPalette::ButtonText, QColor(235, 235, 235));
    p.setColor(QPalette::Mid, QColor(70, 70, 72));
    p.setColor(QPalette::Midlight, QColor(80, 80, 82));
    p.setColor(QPalette::Dark, QColor(20, 20, 20));
    p.setColor(QPalette::Light, QColor(90, 90, 92));
    p.setColor(QPalette::Highlight, QColor(10, 132, 255));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::ToolTipBase, QColor(58, 58, 60));
    p.setColor(QPalette::ToolTipText, QColor(235, 235, 235));
    p.setColor(QPalette::PlaceholderText, QColor(150, 150, 150));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(120, 120, 120));
    return p;
}

class PreviewWindowScreenshots : public testing::PreviewWindowFixture {
  protected:
    void SetUp() override {
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(QApplication::style()->standardPalette());
    }
    void TearDown() override {
        PreviewWindowFixture::TearDown();
        QApplication::setPalette(QApplication::style()->standardPalette());
    }

    // Shows the window, lets the camera run and the preview draw, and keeps a picture.
    QImage shoot(const QString& name, QSize size = {720, 560}) {
        PreviewWindowView& view = *view_;
        view.resize(size);
        view.show();
        settle();
        loop_.advance(200ms);  // access granted, frames flow, the preview redraws
        settle();
        const QString path = ui::testing::saveScreenshot(view, "preview/" + name);
        QImage shot(path);
        EXPECT_FALSE(shot.isNull()) << path.toStdString();
        return shot;
    }

    // The colour at the middle of the preview area, in the 2x screenshot.
    [[nodiscard]] QColor previewCentre(const QImage& shot) const {
        const QRect area(view_->previewArea()->mapTo(view_.get(), QPoint(0, 0)),
                         view_->previewArea()->size());
        return shot.pixelColor(area.center() * 2);
    }

    static void adjust(AppModel& model) {
        ColorSettings s;
        s.brightness = 0.25;
        s.contrast = 0.3;
        s.warmth = 0.5;
        s.tint = 20;
        model.setSettings(s);
    }
};

// Whether a colour is the preview's empty background (0.04, 0.04, 0.05).
bool isBackground(const QColor& c) {
    return c.red() == 10 && c.green() == 10 && c.blue() == 13;
}

TEST_F(PreviewWindowScreenshots, DefaultMinimumAndLarge) {
    makeModel({camera("cam-A", "Test Pattern Camera")});
    adjust(*model_);
    makeWindow();
    const QImage shot = shoot("default");
    EXPECT_EQ(shot.size(), QSize(1440, 1120));
    EXPECT_FALSE(isBackground(previewCentre(shot))) << "the camera's picture is drawn";
    // The picture is fitted: 1280 x 720 into an area wider than 16:9 leaves bands at the
    // sides.
    EXPECT_TRUE(isBackground(shot.pixelColor(4, shot.height() / 4)));
    EXPECT_FALSE(isBackground(shot.pixelColor(shot.width() / 2, 4)));

    shoot("minimum", {560, 460});
    EXPECT_GE(view_->previewArea()->height(), 220);
    const QImage large = shoot("large-1600x900", {1600, 900});
    EXPECT_EQ(large.size(), QSize(3200, 1800));
    // Wider than 16:9: pillarboxed, bands left and right.
    EXPECT_TRUE(isBackground(large.pixelColor(4, large.height() / 4)));
}

// The bottom row in each state it shows: not installed (its detail on one line beside
// Reset), the virtual camera off and on (the switch in one place), and with an install
// note and its "How to fix…" link.
TEST_F(PreviewWindowScreenshots, TheBottomRowInEachState) {
    makeModel({camera("cam-A", "Test Pattern Camera")}, /*withExtension=*/false);
    makeWindow();
    shoot("bottom-row-not-installed");
    TearDown();

    makeModel({camera("cam-A", "Test Pattern Camera")});
    makeWindow();
    model_->setVirtualCamera(false);
    shoot("bottom-row-camera-off");
    const QRect off = view_->virtualCameraSection()->virtualCameraSwitch()->geometry();
    model_->setVirtualCamera(true);
    shoot("bottom-row-camera-on");
    EXPECT_EQ(view_->virtualCameraSection()->virtualCameraSwitch()->geometry(), off);
    model_->handleOutcome(Outcome::completed(
        "Apps that open cameras as video devices won’t see “Corvane”.\nInstall them, then "
        "install the camera extension again:\n\n    ostrel --install-extension"));
    loop_.advance(1s);
    shoot("bottom-row-with-note");
    EXPECT_TRUE(view_->virtualCameraSection()->howToFixButton()->isVisible());
}

TEST_F(PreviewWindowScreenshots, NoCamera) {
    makeModel({});
    makeWindow();
    const QImage shot = shoot("no-camera");
    EXPECT_EQ(view_->statusOverlay()->kind(), StatusOverlayKind::empty);
    EXPECT_TRUE(isBackground(shot.pixelColor(20, 20)));
}

TEST_F(PreviewWindowScreenshots, AccessDenied) {
    makeModel({camera("cam-A", "Test Pattern Camera")}, true, capture::AuthorizationStatus::denied);
    makeWindow();
    const QImage shot = shoot("access-denied");
    EXPECT_EQ(view_->statusOverlay()->kind(), StatusOverlayKind::denied);
    EXPECT_TRUE(isBackground(shot.pixelColor(20, 20)));
}

TEST_F(PreviewWindowScreenshots, LightAndDarkPalettes) {
    makeModel({camera("cam-A", "Test Pattern Camera")});
    adjust(*model_);
    makeWindow();
    const QImage light = shoot("palette-light");
    const QColor lightControls = light.pixelColor(4, light.height() - 4);
    TearDown();

    QApplication::setPalette(darkPalette());
    makeModel({camera("cam-A", "Test Pattern Camera")});
    adjust(*model_);
    makeWindow();
    const QImage dark = shoot("palette-dark");
    const QColor darkControls = dark.pixelColor(4, dark.height() - 4);
    EXPECT_GT(lightControls.lightness(), 150);
    EXPECT_LT(darkControls.lightness(), 80);
}

}  // namespace
}  // namespace corvane::ui
