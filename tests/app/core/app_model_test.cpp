#include "app/core/app_model.h"

#include <gtest/gtest.h>

#include "camera_extension/ostrel_provider_source.h"
#include "platform/base/bundle_identifier.h"
#include "platform/capture/synthetic/synthetic_backend.h"
#include "platform/cmio/in_process_system.h"
#include "platform/dispatch/manual_run_loop.h"
#include "platform/image/image.h"
#include "platform/log/logger.h"
#include "platform/sysext/scripted/scripted_manager.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using capture::SyntheticDeviceSpec;
using Script = sysext::ScriptedExtensionManager;

SyntheticDeviceSpec camera(std::string id, std::string name) {
    // Small frames keep the per-frame path cheap under the sanitizers.
    return SyntheticDeviceSpec{
        std::move(id), std::move(name), "Model " + name, capture::DeviceType::external, 64, 36, 30};
}

// The whole host side on substitutes: the synthetic camera, the in-process camera system
// with the real extension in it, the scripted installer, memory preferences, manual time.
class AppModelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        capture_ = capture::SyntheticBackend::create(loop_, {camera("cam-A", "Alpha")});
    }

    void TearDown() override {
        model_.reset();
        loop_.runUntilIdle();
    }

    // The extension's device appears in the camera system, as after a completed install.
    void installExtension() {
        ExtensionContext context{loop_, clock_, logs_,
                                 [this](const std::string& m) { fatal_ = m; }};
        extension_ = OstrelProviderSource::make(system_, context);
        ASSERT_TRUE(extension_);
        system_.startService(extension_->provider());
    }

    std::shared_ptr<AppModel> makeModel(bool installExtensionAtStart = false) {
        AppModelEnvironment env(loop_, clock_, *prefs_);
        env.mainQueue = main_;
        env.logSink = logs_;
        env.capture = capture_;
        env.cameraSystem = host_;
        env.extensionManager = installer_;
        env.installExtensionAtStart = installExtensionAtStart;
        model_ = AppModel::create(std::move(env));
        return model_;
    }

    std::optional<std::string> storedSettingsJSON() const {
        auto blob = prefs_->data("ColorSettingsByCamera");
        if (!blob) {
            return std::nullopt;
        }
        return std::string(blob->begin(), blob->end());
    }

    std::size_t logCount(const std::string& message) const { return logs_->count(message); }

    dispatch::ManualClock clock_;
    dispatch::ManualRunLoop loop_{clock_};
    std::shared_ptr<dispatch::Queue> main_ = loop_.makeQueue("main");
    std::shared_ptr<log::MemorySink> logs_ = std::make_shared<log::MemorySink>();
    std::unique_ptr<defaults::Preferences> prefs_ = defaults::makeMemoryPreferences();
    std::shared_ptr<capture::SyntheticBackend> capture_;
    cmio::InProcessCameraSystem system_{loop_.makeQueue("framework")};
    // The extension outlives every client of the system, as its process outlives them.
    std::unique_ptr<OstrelProviderSource> extension_;
    std::shared_ptr<cmio::CameraSystemClient> host_ =
        system_.connect(std::string(kAppBundleIdentifier));
    std::shared_ptr<Script> installer_ = std::make_shared<Script>();
    std::optional<std::string> fatal_;
    std::shared_ptr<AppModel> model_;
};

TEST_F(AppModelTest, FirstStartWithOneCameraAndTheExtensionPresent) {
    installExtension();
    auto model = makeModel();

    EXPECT_EQ(model->selectedCameraID(), "cam-A");
    EXPECT_EQ(model->settings(), ColorSettings{});
    EXPECT_TRUE(model->extensionState().isReady());
    EXPECT_TRUE(model->virtualCameraOn());
    EXPECT_EQ(prefs_->boolean("VirtualCameraEnabled"), true);
    EXPECT_EQ(prefs_->text("SelectedCameraID"), "cam-A");

    // Access is granted on the main queue, then the camera starts and frames flow to both
    // the previews and the virtual camera.
    loop_.advance(100ms);
    EXPECT_EQ(logCount("camera access granted=true device=cam-A"), 1u);
    EXPECT_GT(model->framesIn(), 0u);
    EXPECT_GT(model->framesOut(), 0u);
    EXPECT_TRUE(model->frameRelay().image());

    // The neutral record is saved 0.4 s after start, not before.
    EXPECT_FALSE(storedSettingsJSON());
    loop_.advance(300ms);
    ASSERT_TRUE(storedSettingsJSON());
    EXPECT_NE(storedSettingsJSON()->find("\"cam-A\""), std::string::npos);
}

TEST_F(AppModelTest, StoredPreferenceKeepsTheVirtualCameraOff) {
    installExtension();
    prefs_->setBoolean("VirtualCameraEnabled", false);
    auto model = makeModel();
    EXPECT_TRUE(model->extensionState().isReady());
    EXPECT_FALSE(model->virtualCameraOn());
    loop_.advance(100ms);
    EXPECT_EQ(model->framesIn(), 0u);  // nobody wants frames
}

TEST_F(AppModelTest, PreferenceThatIsNotABooleanCountsAsTrue) {
    installExtension();
    prefs_->setText("VirtualCameraEnabled", "no");
    EXPECT_TRUE(makeModel()->virtualCameraOn());
}

TEST_F(AppModelTest, UnpluggedCameraIsReplacedByTheStoredOneWhileCapturing) {
    capture_->plug(camera("cam-B", "Bravo"));
    capture_->plug(camera("cam-C", "Charlie"));
    prefs_->setData("ColorSettingsByCamera", [] {
        std::string j = R"({"cam-C":{"brightness":0.5,"contrastAmount":0,"warmth":0,"tint":0}})";
        return defaults::Data(j.begin(), j.end());
    }());
    auto model = makeModel();
    model->acquireCaptureReason("popover");
    loop_.advance(100ms);
    ASSERT_EQ(model->selectedCameraID(), "cam-A");
    prefs_->setText("SelectedCameraID", "cam-C");

    capture_->unplug("cam-A");
    loop_.runUntilIdle();  // the notification schedules a refresh on the main queue
    EXPECT_EQ(model->selectedCameraID(), "cam-C");
    EXPECT_EQ(model->settings().brightness, 0.5);
    const auto before = model->framesIn();
    loop_.advance(200ms);
    EXPECT_GT(model->framesIn(), before);
    EXPECT_EQ(logCount("camera access granted=true device=cam-C"), 1u);
}

TEST_F(AppModelTest, WithoutAStoredChoiceTheFirstCameraIsTaken) {
    capture_->plug(camera("cam-B", "Bravo"));
    auto model = makeModel();
    model->acquireCaptureReason("window");
    capture_->unplug("cam-A");
    loop_.runUntilIdle();
    EXPECT_EQ(model->selectedCameraID(), "cam-B");
}

TEST_F(AppModelTest, AnEditAndACameraSwitchWithinTheDebounce) {
    capture_->plug(camera("cam-B", "Bravo"));
    prefs_->setData("ColorSettingsByCamera", [] {
        std::string j = R"({"cam-B":{"brightness":0,"contrastAmount":0.25,"warmth":0,"tint":3}})";
        return defaults::Data(j.begin(), j.end());
    }());
    auto model = makeModel();
    ColorSettings edited;
    edited.warmth = 0.75;
    model->setSettings(edited);
    loop_.advance(200ms);
    model->setSelectedCameraID("cam-B");

    // The edit went under cam-A at once; cam-B's record is loaded unchanged.
    auto json = storedSettingsJSON();
    ASSERT_TRUE(json);
    EXPECT_NE(json->find("\"cam-A\""), std::string::npos);
    EXPECT_EQ(model->settings().contrast, 0.25);
    EXPECT_EQ(model->settings().tint, 3);

    ColorSettingsStore store(*prefs_);
    EXPECT_EQ(store.settingsForCamera("cam-A"), edited);
    loop_.advance(1s);
    EXPECT_EQ(store.settingsForCamera("cam-A"), edited);
    EXPECT_EQ(store.settingsForCamera("cam-B").contrast, 0.25);
}

TEST_F(AppModelTest, ABurstOfEditsIsSavedOnce400msAfterTheLast) {
    auto model = makeModel();
    loop_.advance(1s);
    ColorSettingsStore store(*prefs_);
    for (int i = 1; i <= 5; ++i) {
        ColorSettings s;
        s.brightness = 0.1 * i;
        model->setSettings(s);
        loop_.advance(100ms);
    }
    EXPECT_EQ(store.settingsForCamera("cam-A").brightness, 0.0);
    loop_.advance(300ms);
    EXPECT_DOUBLE_EQ(store.settingsForCamera("cam-A").brightness, 0.5);
}

TEST_F(AppModelTest, SettingTheSameSelectionReloadsAndRestartsNothing) {
    auto model = makeModel();
    model->acquireCaptureReason("popover");
    loop_.advance(100ms);
    const int inputs = capture_->inputsCreated();
    ColorSettings edited;
    edited.tint = 10;
    model->setSettings(edited);
    int notified = 0;
    auto token = model->subscribe(
        [&](ModelField f) { notified += f == ModelField::selectedCameraID ? 1 : 0; });
    model->setSelectedCameraID("cam-A");
    loop_.advance(100ms);
    EXPECT_EQ(model->settings(), edited);
    EXPECT_EQ(capture_->inputsCreated(), inputs);
    EXPECT_EQ(notified, 0);
}

TEST_F(AppModelTest, ReleasingCaptureReasons) {
    installExtension();
    prefs_->setBoolean("VirtualCameraEnabled", false);
    auto model = makeModel();
    model->acquireCaptureReason("popover");
    model->acquireCaptureReason("window");
    loop_.advance(100ms);

    model->releaseCaptureReason("popover");
    auto before = model->framesIn();
    loop_.advance(100ms);
    EXPECT_GT(model->framesIn(), before) << "window still held";

    model->releaseCaptureReason("window");
    EXPECT_FALSE(model->frameRelay().image()) << "relay emptied when capture stops";
    loop_.advance(100ms);
    before = model->framesIn();
    loop_.advance(200ms);
    EXPECT_EQ(model->framesIn(), before);
}

TEST_F(AppModelTest, ReleasingTheLastReasonKeepsCaptureForTheVirtualCamera) {
    installExtension();
    auto model = makeModel();
    ASSERT_TRUE(model->virtualCameraOn());
    model->acquireCaptureReason("popover");
    loop_.advance(100ms);
    model->releaseCaptureReason("popover");
    const auto before = model->framesIn();
    loop_.advance(100ms);
    EXPECT_GT(model->framesIn(), before);
    EXPECT_TRUE(model->frameRelay().image());
}

TEST_F(AppModelTest, TurningTheVirtualCameraOffStopsCaptureWhenNoReasonIsHeld) {
    installExtension();
    auto model = makeModel();
    loop_.advance(100ms);
    model->setVirtualCamera(false);
    EXPECT_FALSE(model->virtualCameraOn());
    EXPECT_EQ(prefs_->boolean("VirtualCameraEnabled"), false);
    EXPECT_FALSE(model->frameRelay().image());
    loop_.advance(100ms);
    const auto before = model->framesIn();
    loop_.advance(200ms);
    EXPECT_EQ(model->framesIn(), before);
}

TEST_F(AppModelTest, VirtualCameraWhileNotInstalledStartsAnInstall) {
    auto model = makeModel();
    EXPECT_TRUE(model->extensionState().is<ExtensionState::NotInstalled>());
    model->setVirtualCamera(true);
    EXPECT_TRUE(model->extensionState().is<ExtensionState::Installing>());
    EXPECT_FALSE(model->virtualCameraOn());
    EXPECT_EQ(prefs_->typeOf("VirtualCameraEnabled"), defaults::ValueType::absent);
    EXPECT_EQ(installer_->submitted().size(), 1u);
}

TEST_F(AppModelTest, OutcomesMapToStates) {
    struct Case {
        Script::Answer answer;
        ExtensionState expected;
    };
    const std::vector<Case> cases = {
        {Script::Fail{sysext::Error::installer(sysext::ErrorCode::authorizationRequired, "x")},
         ExtensionState::failed(
             "Approve Ostrel in System Settings \u203A General \u203A Login Items & Extensions.")},
        {Script::Finish{sysext::RequestResult::willCompleteAfterReboot, {}},
         ExtensionState::failed("Restart your Mac to finish installing.")},
        {Script::NeedApproval{}, ExtensionState::awaitingApproval()},
        // Completed, but the device has not appeared.
        {Script::Finish{sysext::RequestResult::completed, {}}, ExtensionState::awaitingApproval()},
    };
    for (const auto& c : cases) {
        installer_->addScript({c.answer});
        auto model = makeModel();
        model->installExtension();
        EXPECT_TRUE(model->extensionState().is<ExtensionState::Installing>());
        loop_.advance(1s);
        EXPECT_EQ(model->extensionState(), c.expected) << model->extensionState().description();
    }
}

TEST_F(AppModelTest, NeedsRebootSurvivesARecheckWithTheDevicePresent) {
    installer_->addScript({Script::Finish{sysext::RequestResult::willCompleteAfterReboot, {}}});
    auto model = makeModel();
    model->installExtension();
    loop_.advance(100ms);
    installExtension();
    model->refreshExtensionState();
    EXPECT_EQ(model->extensionState(),
              ExtensionState::failed("Restart your Mac to finish installing."));
}

TEST_F(AppModelTest, ApprovalThenCompletion) {
    installer_->addScript({Script::NeedApproval{}});
    auto model = makeModel();
    std::vector<std::string> states;
    auto token = model->subscribe([&](ModelField f) {
        if (f == ModelField::extensionState) {
            states.push_back(model->extensionState().description());
        }
    });
    model->installExtension();
    loop_.advance(100ms);
    EXPECT_TRUE(model->extensionState().is<ExtensionState::AwaitingApproval>());
    // The user allows the extension: its device appears and the request completes.
    installExtension();
    installer_->answer(installer_->submitted().front(),
                       Script::Finish{sysext::RequestResult::completed, {}});
    loop_.advance(600ms);
    EXPECT_TRUE(model->extensionState().is<ExtensionState::AwaitingApproval>())
        << "0.7 s not yet over";
    loop_.advance(200ms);
    EXPECT_TRUE(model->extensionState().isReady());
    EXPECT_EQ(states, (std::vector<std::string>{"installing", "awaitingApproval", "ready"}));
    EXPECT_FALSE(model->virtualCameraOn())
        << "nothing turns the virtual camera on after an install";
}

TEST_F(AppModelTest, InstallOptionStartsAnInstallAfterTwoSeconds) {
    auto model = makeModel(/*installExtensionAtStart=*/true);
    loop_.advance(1900ms);
    EXPECT_TRUE(installer_->submitted().empty());
    EXPECT_TRUE(model->extensionState().is<ExtensionState::NotInstalled>());
    loop_.advance(200ms);
    EXPECT_EQ(installer_->submitted().size(), 1u);
    EXPECT_TRUE(model->extensionState().is<ExtensionState::Installing>());
}

TEST_F(AppModelTest, WithoutTheInstallOptionNothingIsInstalled) {
    auto model = makeModel();
    loop_.advance(3s);
    EXPECT_TRUE(installer_->submitted().empty());
}

TEST_F(AppModelTest, RefusedCameraAccess) {
    capture_->setAuthorizationStatus(capture::AuthorizationStatus::notDetermined);
    capture_->setPromptAnswer(false);
    auto model = makeModel();
    model->acquireCaptureReason("popover");
    loop_.advance(100ms);
    EXPECT_TRUE(model->cameraAccessDenied());
    EXPECT_EQ(logCount("camera access granted=false device=cam-A"), 1u);
    EXPECT_EQ(model->framesIn(), 0u);
    EXPECT_EQ(capture_->promptCount(), 1);

    // Access granted later: the next request clears the flag and capture starts.
    capture_->setAuthorizationStatus(capture::AuthorizationStatus::authorized);
    model->acquireCaptureReason("window");
    loop_.advance(100ms);
    EXPECT_FALSE(model->cameraAccessDenied());
    EXPECT_GT(model->framesIn(), 0u);
}

TEST_F(AppModelTest, NoCameraAtAll) {
    capture_->unplug("cam-A");
    auto model = makeModel();
    EXPECT_FALSE(model->selectedCameraID());
    model->acquireCaptureReason("popover");
    loop_.advance(100ms);
    EXPECT_EQ(model->framesIn(), 0u);
    EXPECT_EQ(prefs_->typeOf("SelectedCameraID"), defaults::ValueType::absent);
}

TEST_F(AppModelTest, SinkStartFailureIsShownAndLeavesTheVirtualCameraOff) {
    installExtension();
    // A client the extension does not accept as the host: its sink stream will not start.
    host_ = system_.connect("someone.else");
    auto model = makeModel();
    EXPECT_TRUE(model->extensionState().isFailed());
    EXPECT_EQ(model->extensionState().message().rfind(
                  "Could not start the virtual camera stream (status ", 0),
              0u)
        << model->extensionState().message();
    EXPECT_FALSE(model->virtualCameraOn());
    EXPECT_EQ(prefs_->typeOf("VirtualCameraEnabled"), defaults::ValueType::absent);
    // A failed state stays through a re-check.
    model->refreshExtensionState();
    EXPECT_TRUE(model->extensionState().isFailed());
}

TEST_F(AppModelTest, PublishedFieldsNotifyOnTheMainThread) {
    auto model = makeModel();
    std::vector<ModelField> fields;
    auto token = model->subscribe([&](ModelField f) { fields.push_back(f); });
    ColorSettings s;
    s.contrast = 0.5;
    model->setSettings(s);
    capture_->plug(camera("cam-B", "Bravo"));
    loop_.runUntilIdle();
    EXPECT_EQ(fields, (std::vector<ModelField>{ModelField::settings, ModelField::cameras}));
    token.reset();
    model->resetSettings();
    EXPECT_EQ(fields.size(), 2u);
}

// The camera access answer arrives on a later main-thread task; by then capture may no
// longer be wanted, or another camera may be chosen: the answer must not start the camera
// it was asked for.
TEST_F(AppModelTest, AccessAnsweredAfterTheLastReasonWasReleasedStartsNothing) {
    auto model = makeModel();
    model->acquireCaptureReason("popover");
    model->releaseCaptureReason("popover");
    loop_.advance(200ms);
    EXPECT_EQ(logCount("camera access granted=true device=cam-A"), 1u);
    EXPECT_EQ(capture_->inputsCreated(), 0);
    EXPECT_EQ(model->framesIn(), 0u);
}

TEST_F(AppModelTest, AccessAnsweredAfterTheVirtualCameraWentOffStartsNothing) {
    installExtension();
    prefs_->setBoolean("VirtualCameraEnabled", false);
    auto model = makeModel();
    model->setVirtualCamera(true);
    ASSERT_TRUE(model->virtualCameraOn());
    model->setVirtualCamera(false);
    loop_.advance(200ms);
    EXPECT_EQ(capture_->inputsCreated(), 0);
    EXPECT_EQ(model->framesIn(), 0u);
}

TEST_F(AppModelTest, AccessAnsweredAfterAnotherCameraWasChosenStartsOnlyThatOne) {
    capture_->plug(camera("cam-B", "Bravo"));
    auto model = makeModel();
    model->acquireCaptureReason("popover");
    model->setSelectedCameraID("cam-B");
    loop_.advance(200ms);
    EXPECT_EQ(capture_->inputsCreated(), 1) << "cam-A must not be opened";
    EXPECT_GT(model->framesIn(), 0u);
}

TEST_F(AppModelTest, UnpluggingTheOnlyCameraEmptiesTheRelay) {
    auto model = makeModel();
    model->acquireCaptureReason("popover");
    loop_.advance(100ms);
    ASSERT_TRUE(model->frameRelay().image());

    capture_->unplug("cam-A");
    loop_.runUntilIdle();
    EXPECT_FALSE(model->selectedCameraID());
    EXPECT_FALSE(model->frameRelay().image()) << "the previews would show a camera that is gone";
    loop_.advance(200ms);
    EXPECT_FALSE(model->frameRelay().image());
}

// What came and went is in the log once each way, however often the backend tells of it.
TEST_F(AppModelTest, ACameraUnpluggedWhileStreamingIsLoggedOnceWhenItGoesAndWhenItComesBack) {
    capture_->plug(camera("cam-B", "Bravo"));
    auto model = makeModel();
    model->acquireCaptureReason("popover");
    loop_.advance(100ms);
    ASSERT_GT(model->framesIn(), 0u);
    const auto cameraLines = [&] {
        std::vector<std::string> lines;
        for (const auto& r : logs_->records()) {
            if (r.category == "Camera" && r.message.rfind("camera ", 0) == 0) {
                EXPECT_EQ(r.level, log::Level::info) << r.message;
                lines.push_back(r.message);
            }
        }
        return lines;
    };
    EXPECT_EQ(cameraLines(), std::vector<std::string>{}) << "the cameras found at start";

    capture_->unplug("cam-A");
    loop_.runUntilIdle();
    model->refreshCameras();  // a second notice of the same change
    EXPECT_EQ(cameraLines(), std::vector<std::string>{"camera disconnected: Alpha (id cam-A)"});

    capture_->plug(camera("cam-A", "Alpha"));
    loop_.runUntilIdle();
    model->refreshCameras();
    EXPECT_EQ(cameraLines(), (std::vector<std::string>{"camera disconnected: Alpha (id cam-A)",
                                                       "camera connected: Alpha (id cam-A)"}));
}

TEST_F(AppModelTest, RefusedAccessLeavesNoPictureOfTheCameraBefore) {
    capture_->plug(camera("cam-B", "Bravo"));
    auto model = makeModel();
    model->acquireCaptureReason("popover");
    loop_.advance(100ms);
    ASSERT_TRUE(model->frameRelay().image());
    capture_->setAuthorizationStatus(capture::AuthorizationStatus::denied);
    model->setSelectedCameraID("cam-B");
    loop_.runUntilIdle();
    EXPECT_TRUE(model->cameraAccessDenied());
    EXPECT_FALSE(model->frameRelay().image());
}

// Auto goes by the relay's picture: without one it does nothing at all.
TEST_F(AppModelTest, AutoWithoutACameraPictureDoesNothing) {
    auto model = makeModel();
    const ColorSettings warm{0.1, 0.2, 0.8, 40};
    model->setSettings(warm);
    loop_.advance(1s);
    int notified = 0;
    auto token = model->subscribe([&](ModelField) { ++notified; });
    EXPECT_FALSE(model->cameraPictureAvailable());
    EXPECT_EQ(model->applyAutoSettings(), std::nullopt);
    EXPECT_EQ(model->settings(), warm);
    loop_.advance(1s);
    EXPECT_EQ(notified, 0);
    EXPECT_EQ(ColorSettingsStore(*prefs_).settingsForCamera("cam-A"), warm);
}

// The synthetic camera's bars are neutral (white, greys, black among the colours), so a
// warm, pink setting is taken back to about neutral; contrast stays; it is one edit,
// saved under the camera, and the next frames (the virtual camera's too) use it.
TEST_F(AppModelTest, AutoAppliesTheEstimateAsOneEdit) {
    installExtension();
    auto model = makeModel();
    ASSERT_TRUE(model->virtualCameraOn());
    const ColorSettings warm{0.1, 0.2, 0.8, 40};
    model->setSettings(warm);
    loop_.advance(1s);
    ASSERT_TRUE(model->cameraPictureAvailable());
    std::vector<ModelField> fields;
    auto token = model->subscribe([&](ModelField f) { fields.push_back(f); });

    const std::optional<AutoAdjustment> done = model->applyAutoSettings();
    ASSERT_TRUE(done);
    EXPECT_TRUE(done->whiteBalanceFound);
    EXPECT_TRUE(done->brightnessFound);
    EXPECT_EQ(model->settings(), done->settings);
    EXPECT_EQ(fields, std::vector<ModelField>{ModelField::settings});
    EXPECT_NEAR(model->settings().warmth, 0, 0.05);
    EXPECT_NEAR(model->settings().tint, 0, 3);
    EXPECT_EQ(model->settings().contrast, 0.2);
    const auto frame = cameraFrameOf(model->frameRelay().recipe());
    ASSERT_TRUE(frame);
    EXPECT_EQ(estimateAutoSettings(*frame, warm), *done) << "the estimate of the relay's frame";

    // Saved 0.4 s after the edit, under the camera; by then the frames are corrected with it.
    ColorSettingsStore store(*prefs_);
    loop_.advance(300ms);
    EXPECT_EQ(store.settingsForCamera("cam-A"), warm);
    loop_.advance(100ms);
    EXPECT_EQ(store.settingsForCamera("cam-A"), model->settings());
    const image::ImagePtr shown = model->frameRelay().recipe();
    const auto source = cameraFrameOf(shown);
    ASSERT_TRUE(source);
    ColorProcessorOptions plain;
    plain.workerThreads = 0;
    ColorProcessor reference(plain);
    const auto render = [&](const image::ImagePtr& image) {
        auto out = media::PixelBuffer::create(64, 36);
        EXPECT_EQ(
            reference.ciContext().render(image, *out, image->extent(), image::ColorSpace::sRGB),
            image::RenderResult::ok);
        media::ScopedPixelLock lock(*out, media::LockFlags::readOnly);
        return std::vector<std::uint8_t>(lock.base(), lock.base() + out->dataSize());
    };
    EXPECT_EQ(render(shown),
              render(reference.process(image::Image::fromPixelBuffer(source), model->settings())));
    EXPECT_GT(model->framesOut(), 0u);
    EXPECT_EQ(logCount("auto settings brightness=" + std::to_string(done->settings.brightness) +
                       " warmth=" + std::to_string(done->settings.warmth) + " tint=" +
                       std::to_string(done->settings.tint) + " white-balance=true exposure=true"),
              1u);
}

// A second Auto, on the picture the first one corrected, changes nothing: the estimate
// goes by the camera's frame, not by the corrected picture (the still camera, so that the
// frame is the same; the estimator's own tests take the corrected picture as the camera's).
TEST_F(AppModelTest, AutoTwiceIsAutoOnce) {
    auto spec = camera("cam-A", "Alpha");
    spec.still = true;
    capture_ = capture::SyntheticBackend::create(loop_, {spec});
    auto model = makeModel();
    model->setSettings({0, -0.3, -0.6, -25});
    model->acquireCaptureReason("window");
    loop_.advance(100ms);
    ASSERT_TRUE(model->applyAutoSettings());
    const ColorSettings once = model->settings();
    EXPECT_NE(once, (ColorSettings{0, -0.3, -0.6, -25}));
    loop_.advance(200ms);  // frames corrected with it
    int notified = 0;
    auto token = model->subscribe([&](ModelField) { ++notified; });
    ASSERT_TRUE(model->applyAutoSettings());
    EXPECT_EQ(model->settings(), once);
    EXPECT_EQ(notified, 0) << "the same settings again tell nobody";
}

// The picture's presence follows the relay on the main thread: a task after the first
// frame, at once when capture stops.
TEST_F(AppModelTest, ThePictureIsAvailableWhileTheRelayHoldsOne) {
    auto model = makeModel();
    std::vector<bool> told;
    auto token = model->subscribe([&](ModelField f) {
        if (f == ModelField::cameraPicture) {
            told.push_back(model->cameraPictureAvailable());
        }
    });
    model->acquireCaptureReason("popover");
    loop_.advance(200ms);
    EXPECT_TRUE(model->cameraPictureAvailable());
    model->acquireCaptureReason("window");
    loop_.advance(200ms);
    model->releaseCaptureReason("popover");
    EXPECT_TRUE(model->cameraPictureAvailable()) << "the window still wants frames";
    model->releaseCaptureReason("window");
    EXPECT_FALSE(model->cameraPictureAvailable());
    EXPECT_EQ(told, (std::vector<bool>{true, false}));

    model->acquireCaptureReason("popover");
    loop_.advance(100ms);
    capture_->unplug("cam-A");
    loop_.runUntilIdle();
    EXPECT_FALSE(model->cameraPictureAvailable()) << "the only camera went";
    EXPECT_EQ(told, (std::vector<bool>{true, false, true, false}));
}

// After a switch to another camera the relay still shows the camera before until the new
// one's first frame: that picture is no picture for Auto.
TEST_F(AppModelTest, AfterASwitchThePictureIsTheNewCamerasFirstFrame) {
    capture_->plug(camera("cam-B", "Bravo"));
    auto model = makeModel();
    model->acquireCaptureReason("window");
    loop_.advance(100ms);
    ASSERT_TRUE(model->cameraPictureAvailable());
    const ColorSettings warm{0, 0, 0.8, 40};
    prefs_->setData("ColorSettingsByCamera", [] {
        std::string j = R"({"cam-B":{"brightness":0,"contrastAmount":0,"warmth":0.8,"tint":40}})";
        return defaults::Data(j.begin(), j.end());
    }());
    std::vector<bool> told;
    auto token = model->subscribe([&](ModelField f) {
        if (f == ModelField::cameraPicture) {
            told.push_back(model->cameraPictureAvailable());
        }
    });

    model->setSelectedCameraID("cam-B");
    EXPECT_TRUE(model->frameRelay().image()) << "the previews keep the last picture";
    EXPECT_FALSE(model->cameraPictureAvailable());
    EXPECT_EQ(model->applyAutoSettings(), std::nullopt) << "not of the camera chosen";
    EXPECT_EQ(model->settings(), warm);
    loop_.advance(100ms);
    EXPECT_TRUE(model->cameraPictureAvailable());
    EXPECT_EQ(told, (std::vector<bool>{false, true}));
    ASSERT_TRUE(model->applyAutoSettings());
    EXPECT_NEAR(model->settings().warmth, 0, 0.05);
}

// The device is an extra: an install that completes without it is ready, the virtual camera
// can be turned on, and the note says who misses "Corvane" and how to add it.
TEST_F(AppModelTest, ACompletedInstallPublishesItsNote) {
    const std::string note = "Applications that read video devices will not see it.";
    installer_->addScript({Script::Finish{sysext::RequestResult::completed, note}});
    installer_->addScript({Script::Finish{sysext::RequestResult::completed, {}}});
    auto model = makeModel();
    int notified = 0;
    auto token =
        model->subscribe([&](ModelField f) { notified += f == ModelField::extensionNote ? 1 : 0; });
    EXPECT_EQ(model->extensionNote(), "");
    model->installExtension();
    installExtension();
    loop_.advance(1s);
    EXPECT_TRUE(model->extensionState().isReady());
    EXPECT_EQ(model->extensionNote(), note);
    EXPECT_EQ(notified, 1);
    model->setVirtualCamera(true);
    EXPECT_TRUE(model->virtualCameraOn());

    // Installed again, now with the device: nothing more to say.
    model->installExtension();
    loop_.advance(1s);
    EXPECT_EQ(model->extensionNote(), "");
    EXPECT_EQ(notified, 2);
}

// A note is still shown after a restart while it is still true, and goes once the
// extension no longer lacks what it said (or the extension is not there at all).
TEST_F(AppModelTest, TheNoteOutlivesARestartWhileItStillHolds) {
    const std::string note = "Apps that open cameras as video devices won’t see “Corvane”.\nFix.";
    installer_->addScript({Script::Finish{sysext::RequestResult::completed, note}});
    installExtension();
    auto model = makeModel();
    model->installExtension();
    loop_.advance(1s);
    ASSERT_EQ(model->extensionNote(), note);
    model.reset();
    loop_.runUntilIdle();

    struct Restart {
        const char* name;
        bool holds;
        std::string shown;
    };
    const Restart restarts[] = {
        {"the device is still missing", true, note},
        {"still missing, a second restart", true, note},
        {"the device was made since", false, ""},
        {"missing again later: the note was dropped", true, ""},
    };
    for (const Restart& r : restarts) {
        SCOPED_TRACE(r.name);
        installer_->setNoteStillHolds(r.holds);
        model = makeModel();
        EXPECT_TRUE(model->extensionState().isReady());
        EXPECT_EQ(model->extensionNote(), r.shown);
        model.reset();
        loop_.runUntilIdle();
    }
}

// Every published field: one notification for a real change, none when the same value is
// set again, so that views bound to any of them redraw exactly when they must.
struct PublishedField {
    const char* name;
    ModelField field;
    std::function<void(AppModelTest&)> prepare;  // before the model is made
    std::function<void(AppModelTest&, AppModel&)> change;
    std::function<void(AppModelTest&, AppModel&)> repeat;
};

void PrintTo(const PublishedField& row, std::ostream* out) {
    *out << row.name;
}

class AppModelPublishedFieldTest : public AppModelTest,
                                   public ::testing::WithParamInterface<PublishedField> {
  public:
    using AppModelTest::capture_;
    using AppModelTest::installer_;
    using AppModelTest::loop_;
    using AppModelTest::prefs_;
    void addExtension() { installExtension(); }
};

TEST_P(AppModelPublishedFieldTest, NotifiesOncePerRealChange) {
    const PublishedField& row = GetParam();
    capture_->plug(camera("cam-B", "Bravo"));
    if (row.prepare) {
        row.prepare(*this);
    }
    auto model = makeModel();
    loop_.advance(1s);
    int notified = 0;
    auto token = model->subscribe([&](ModelField f) { notified += f == row.field ? 1 : 0; });
    row.change(*this, *model);
    EXPECT_EQ(notified, 1) << "a real change";
    row.repeat(*this, *model);
    EXPECT_EQ(notified, 1) << "the same value again";
}

ColorSettings warmer() {
    ColorSettings s;
    s.warmth = 0.5;
    return s;
}

INSTANTIATE_TEST_SUITE_P(
    EveryField, AppModelPublishedFieldTest,
    ::testing::Values(
        PublishedField{"settings", ModelField::settings, nullptr,
                       [](AppModelTest&, AppModel& m) { m.setSettings(warmer()); },
                       [](AppModelTest&, AppModel& m) { m.setSettings(warmer()); }},
        PublishedField{"cameras", ModelField::cameras, nullptr,
                       [](AppModelTest& fixture, AppModel&) {
                           auto& self = static_cast<AppModelPublishedFieldTest&>(fixture);
                           self.capture_->plug(camera("cam-C", "Charlie"));
                           self.loop_.runUntilIdle();
                       },
                       [](AppModelTest&, AppModel& m) { m.refreshCameras(); }},
        PublishedField{"selectedCameraID", ModelField::selectedCameraID, nullptr,
                       [](AppModelTest&, AppModel& m) { m.setSelectedCameraID("cam-B"); },
                       [](AppModelTest&, AppModel& m) { m.setSelectedCameraID("cam-B"); }},
        PublishedField{"virtualCameraOn", ModelField::virtualCameraOn,
                       [](AppModelTest& fixture) {
                           auto& self = static_cast<AppModelPublishedFieldTest&>(fixture);
                           self.addExtension();
                           self.prefs_->setBoolean("VirtualCameraEnabled", false);
                       },
                       [](AppModelTest&, AppModel& m) { m.setVirtualCamera(true); },
                       [](AppModelTest&, AppModel& m) { m.setVirtualCamera(true); }},
        PublishedField{"extensionState", ModelField::extensionState, nullptr,
                       [](AppModelTest& fixture, AppModel& m) {
                           static_cast<AppModelPublishedFieldTest&>(fixture).addExtension();
                           m.refreshExtensionState();
                       },
                       [](AppModelTest&, AppModel& m) { m.refreshExtensionState(); }},
        PublishedField{
            "cameraAccessDenied", ModelField::cameraAccessDenied,
            [](AppModelTest& fixture) {
                static_cast<AppModelPublishedFieldTest&>(fixture).capture_->setAuthorizationStatus(
                    capture::AuthorizationStatus::denied);
            },
            [](AppModelTest& fixture, AppModel& m) {
                m.acquireCaptureReason("popover");
                static_cast<AppModelPublishedFieldTest&>(fixture).loop_.runUntilIdle();
            },
            [](AppModelTest& fixture, AppModel& m) {
                m.acquireCaptureReason("window");
                static_cast<AppModelPublishedFieldTest&>(fixture).loop_.runUntilIdle();
            }},
        PublishedField{"extensionNote", ModelField::extensionNote,
                       [](AppModelTest& fixture) {
                           auto& self = static_cast<AppModelPublishedFieldTest&>(fixture);
                           for (int i = 0; i < 2; ++i) {
                               self.installer_->addScript(
                                   {Script::Finish{sysext::RequestResult::completed, "a note"}});
                           }
                       },
                       [](AppModelTest& fixture, AppModel& m) {
                           m.installExtension();
                           static_cast<AppModelPublishedFieldTest&>(fixture).loop_.advance(1s);
                       },
                       [](AppModelTest& fixture, AppModel& m) {
                           m.installExtension();
                           static_cast<AppModelPublishedFieldTest&>(fixture).loop_.advance(1s);
                       }},
        PublishedField{"cameraPicture", ModelField::cameraPicture, nullptr,
                       [](AppModelTest& fixture, AppModel& m) {
                           m.acquireCaptureReason("popover");
                           static_cast<AppModelPublishedFieldTest&>(fixture).loop_.advance(100ms);
                       },
                       [](AppModelTest& fixture, AppModel&) {
                           static_cast<AppModelPublishedFieldTest&>(fixture).loop_.advance(100ms);
                       }}),
    [](const ::testing::TestParamInfo<PublishedField>& row) { return row.param.name; });

}  // namespace
}  // namespace corvane
