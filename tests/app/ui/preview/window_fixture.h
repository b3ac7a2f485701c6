#pragma once
// The preview window on the model rig, with the real extension installed unless a test
// asks otherwise and the correction on one worker thread. A fake shell closes the window by
// hiding it and opens a stand-in tray panel that holds "popover" through the same
// visibility handler as the real panel.
// Lifecycle: one fixture per test, made and ended by gtest.
// Thread: the test's thread (Qt's main thread).

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/core/app_model.h"
#include "app/ui/blocks/shell_actions.h"
#include "app/ui/blocks/window_visibility_view.h"
#include "app/ui/preview/preview_window_view.h"
#include "tests/app/ui/model_rig.h"

namespace corvane::ui::testing {

class FakeShell final : public ShellActions {
  public:
    void openPreviewWindow() override {
        ++previewOpens;
        if (window != nullptr) {
            window->show();
        }
    }
    void closePreviewWindow() override {
        ++previewCloses;
        if (window != nullptr) {
            window->hide();
        }
    }
    void closeMenuBarPanel() override {
        if (panel) {
            panel->hide();
        }
    }
    bool openMenuBarPanel() override {
        ++panelOpens;
        if (panel) {
            panel->show();
        }
        return true;
    }
    void quit() override { ++quits; }

    QWidget* window = nullptr;
    std::unique_ptr<QWidget> panel;
    int previewOpens = 0;
    int previewCloses = 0;
    int panelOpens = 0;
    int quits = 0;
};

class PreviewWindowFixture : public ::testing::Test, protected ModelRig {
  protected:
    using Spec = capture::SyntheticDeviceSpec;

    static Spec camera(std::string id, std::string name, int w = 1280, int h = 720) {
        return testCamera(std::move(id), std::move(name), w, h);
    }

    void TearDown() override {
        view_.reset();
        shell_.panel.reset();
        loop_.runUntilIdle();
        model_.reset();
        loop_.runUntilIdle();
    }

    // The model on `cameras`, with the extension installed when asked.
    std::shared_ptr<AppModel> makeModel(
        std::vector<Spec> cameras, bool withExtension = true,
        capture::AuthorizationStatus access = capture::AuthorizationStatus::authorized) {
        useCameras(std::move(cameras));
        capture_->setAuthorizationStatus(access);
        if (withExtension && !extension_) {
            installExtension([this](const std::string& m) { fatal_ = m; });
            EXPECT_TRUE(extension_);
        }
        return ModelRig::makeModel(/*workerThreads=*/1);
    }

    // The window's content as its own top-level window, and the stand-in panel.
    PreviewWindowView& makeWindow(QSize size = {PreviewWindowView::kDefaultWidth,
                                                PreviewWindowView::kDefaultHeight}) {
        view_ = std::make_unique<PreviewWindowView>(model_, shell_, main_);
        view_->setWindowTitle(QStringLiteral("Corvane Preview"));
        view_->resize(size);
        shell_.window = view_.get();
        shell_.panel = std::make_unique<QWidget>();
        shell_.panel->resize(292, 400);
        new WindowVisibilityView(main_, visibilityHandler(model_, "popover"), shell_.panel.get());
        return *view_;
    }

    // Lets Qt deliver what the widgets posted (show, expose, layout), then the model's
    // main-queue jobs that fall due now.
    void settle() {
        for (int i = 0; i < 3; ++i) {
            QApplication::processEvents();
            loop_.runUntilIdle();
        }
    }

    std::optional<std::string> fatal_;
    FakeShell shell_;
    std::unique_ptr<PreviewWindowView> view_;
};

}  // namespace corvane::ui::testing
