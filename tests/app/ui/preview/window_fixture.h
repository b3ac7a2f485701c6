#pragma once
// The preview window on the whole host side made of substitutes: the synthetic camera, the
// in-process camera system with the real extension, the scripted installer, memory
// preferences and manual time. A fake shell closes the window by hiding it and opens a
// stand-in tray panel that holds "popover" through the same visibility handler as the
// real panel.

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <memory>
#include <optional>

#include "app/core/app_model.h"
#include "app/ui/blocks/window_visibility_view.h"
#include "app/ui/preview/preview_window_view.h"
#include "app/ui/shell/shell_actions.h"
#include "camera_extension/ostrel_provider_source.h"
#include "platform/base/bundle_identifier.h"
#include "platform/capture/synthetic/synthetic_backend.h"
#include "platform/cmio/in_process_system.h"
#include "platform/dispatch/manual_run_loop.h"
#include "platform/log/logger.h"
#include "platform/sysext/scripted/scripted_manager.h"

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

class PreviewWindowFixture : public ::testing::Test {
  protected:
    using Spec = capture::SyntheticDeviceSpec;

    static Spec camera(std::string id, std::string name, int w = 1280, int h = 720) {
        return Spec{std::move(id),
                    std::move(name),
                    "Model " + name,
                    capture::DeviceType::external,
                    w,
                    h,
                    30};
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
        capture_ = capture::SyntheticBackend::create(loop_, std::move(cameras));
        capture_->setAuthorizationStatus(access);
        if (withExtension && !extension_) {
            ExtensionContext context{loop_, clock_, logs_,
                                     [this](const std::string& m) { fatal_ = m; }};
            extension_ = OstrelProviderSource::make(system_, context);
            EXPECT_TRUE(extension_);
            system_.startService(extension_->provider());
        }
        AppModelEnvironment env;
        env.mainQueue = main_;
        env.queues = &loop_;
        env.clock = &clock_;
        env.logSink = logs_;
        env.preferences = prefs_.get();
        env.capture = capture_;
        env.cameraSystem = host_;
        env.extensionManager = installer_;
        ColorProcessorOptions processor;
        processor.workerThreads = 1;
        env.processorOptions = processor;
        model_ = AppModel::create(std::move(env));
        return model_;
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

    dispatch::ManualClock clock_;
    dispatch::ManualRunLoop loop_{clock_};
    std::shared_ptr<dispatch::Queue> main_ = loop_.makeQueue("main");
    std::shared_ptr<log::MemorySink> logs_ = std::make_shared<log::MemorySink>();
    std::unique_ptr<defaults::Preferences> prefs_ = defaults::makeMemoryPreferences();
    std::shared_ptr<capture::SyntheticBackend> capture_;
    cmio::InProcessCameraSystem system_{loop_.makeQueue("framework")};
    std::unique_ptr<OstrelProviderSource> extension_;
    std::shared_ptr<cmio::CameraSystemClient> host_ =
        system_.connect(std::string(kAppBundleIdentifier));
    std::shared_ptr<sysext::ScriptedExtensionManager> installer_ =
        std::make_shared<sysext::ScriptedExtensionManager>();
    std::optional<std::string> fatal_;
    std::shared_ptr<AppModel> model_;
    FakeShell shell_;
    std::unique_ptr<PreviewWindowView> view_;
};

}  // namespace corvane::ui::testing
