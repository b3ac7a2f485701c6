// The host's options as the user's own actions, at start and for a later start's request,
// and the status line: on the model with substitutes and every delay on the manual clock.
#include "app/host/host_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "tests/app/ui/model_rig.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using Script = sysext::ScriptedExtensionManager;

// Counts how often the model asks the camera system for its devices.
class CountingClient final : public cmio::CameraSystemClient {
  public:
    explicit CountingClient(std::shared_ptr<cmio::CameraSystemClient> inner)
        : inner_(std::move(inner)) {}
    std::atomic<int> deviceLookups{0};

    cmio::Status setAllowScreenCaptureDevices(bool allow) override {
        return inner_->setAllowScreenCaptureDevices(allow);
    }
    std::vector<cmio::ObjectID> devices() override {
        ++deviceLookups;
        return inner_->devices();
    }
    std::optional<std::string> deviceName(cmio::ObjectID d) override {
        return inner_->deviceName(d);
    }
    std::optional<std::string> deviceModel(cmio::ObjectID d) override {
        return inner_->deviceModel(d);
    }
    std::vector<cmio::ObjectID> deviceStreams(cmio::ObjectID d) override {
        return inner_->deviceStreams(d);
    }
    std::optional<std::string> streamName(cmio::ObjectID s) override {
        return inner_->streamName(s);
    }
    std::optional<cmio::StreamDirection> streamDirection(cmio::ObjectID s) override {
        return inner_->streamDirection(s);
    }
    std::optional<cmio::StreamProperties> streamProperties(cmio::ObjectID s,
                                                           const cmio::PropertySet& p) override {
        return inner_->streamProperties(s, p);
    }
    cmio::Status copyBufferQueue(cmio::ObjectID s, std::shared_ptr<cmio::BufferQueue>& q) override {
        return inner_->copyBufferQueue(s, q);
    }
    cmio::Status setFrameHandler(cmio::ObjectID s, cmio::FrameHandler h) override {
        return inner_->setFrameHandler(s, std::move(h));
    }
    cmio::Status setScheduledOutputHandler(
        cmio::ObjectID s, std::function<void(const cmio::ScheduledOutput&)> h) override {
        return inner_->setScheduledOutputHandler(s, std::move(h));
    }
    cmio::Status startStream(cmio::ObjectID d, cmio::ObjectID s) override {
        return inner_->startStream(d, s);
    }
    cmio::Status stopStream(cmio::ObjectID d, cmio::ObjectID s) override {
        return inner_->stopStream(d, s);
    }

  private:
    std::shared_ptr<cmio::CameraSystemClient> inner_;
};

class HostSessionTest : public ::testing::Test, protected ui::testing::ModelRig {
  protected:
    HostSessionTest()
        : ModelRig(Cameras{ui::testing::testCamera("cam-A", "Alpha"),
                           ui::testing::testCamera("cam-B", "Beta")}) {}

    HostSession& makeSession(bool windows = true) {
        counting_ = std::make_shared<CountingClient>(host_);
        host_ = counting_;
        makeModel();
        HostSessionEnvironment env;
        env.model = model_;
        env.mainQueue = main_;
        env.say = [this](const std::string& line) { said_.push_back(line); };
        if (windows) {
            env.openPreviewWindow = [this](const std::string& token) { opened_.push_back(token); };
        }
        session_ = std::make_unique<HostSession>(std::move(env));
        return *session_;
    }

    InstanceReply later(std::vector<std::string> arguments, std::string token = {}) {
        InstanceReply reply =
            session_->handle(InstanceRequest{std::move(token), std::move(arguments)});
        loop_.runUntilIdle();
        return reply;
    }

    void TearDown() override {
        session_.reset();
        model_.reset();
        loop_.runUntilIdle();
    }

    std::shared_ptr<CountingClient> counting_;
    std::unique_ptr<HostSession> session_;
    std::vector<std::string> said_;
    std::vector<std::string> opened_;
};

TEST_F(HostSessionTest, ALaterStartWithoutOptionsOpensThePreviewWindow) {
    makeSession();
    EXPECT_EQ(later({}, "launcher-token"),
              (InstanceReply{{"Corvane is already running; opened its preview window"}, 0}));
    EXPECT_EQ(opened_, (std::vector<std::string>{"launcher-token"}));
    // Options that only choose how a process runs do not count as asking for something.
    EXPECT_EQ(later({"--camera-backend=synthetic", "--headless"}).lines,
              (std::vector<std::string>{"Corvane is already running; opened its preview window",
                                        "--headless takes effect only when Corvane starts",
                                        "--camera-backend takes effect only when Corvane starts"}));
    EXPECT_EQ(opened_.size(), 2u);
}

TEST_F(HostSessionTest, HeadlessThereIsNoWindowToOpen) {
    makeSession(/*windows=*/false);
    EXPECT_EQ(later({}).lines,
              (std::vector<std::string>{"Corvane is already running without windows (headless); "
                                        "there is no preview window to open"}));
}

TEST_F(HostSessionTest, ALaterStartsOptionsAreCarriedOutAsTheUsersOwnActions) {
    installExtension();
    makeSession();
    ASSERT_TRUE(model_->virtualCameraOn());
    struct Case {
        std::vector<std::string> arguments;
        InstanceReply reply;
        std::function<bool(const AppModel&)> holds;
    };
    const std::vector<Case> cases = {
        {{"--warmth=0.5"},
         {{"Corvane is already running; it set the warmth to 0.50"}, 0},
         [](const AppModel& m) { return m.settings().warmth == 0.5; }},
        {{"--brightness=-0.25", "--tint=12"},
         {{"Corvane is already running; it set the brightness to -0.25; set the tint to 12.0"}, 0},
         [](const AppModel& m) {
             return m.settings().brightness == -0.25 && m.settings().tint == 12;
         }},
        {{"--virtual-camera=off"},
         {{"Corvane is already running; it turned the virtual camera off"}, 0},
         [](const AppModel& m) { return !m.virtualCameraOn(); }},
        {{"--virtual-camera=on"},
         {{"Corvane is already running; it turned the virtual camera on"}, 0},
         [](const AppModel& m) { return m.virtualCameraOn(); }},
        {{"--camera=cam-B", "--contrast=1"},
         {{"Corvane is already running; it selected the camera Beta (cam-B); set the contrast to "
           "1.00"},
          0},
         [](const AppModel& m) {
             return *m.selectedCameraID() == "cam-B" && m.settings().contrast == 1;
         }},
        // An unknown camera: nothing of the request is done.
        {{"--camera=usb:nonexistent", "--warmth=-1", "--virtual-camera=off"},
         {{"Corvane is already running; no camera with ID 'usb:nonexistent'. Cameras:",
           "  cam-A  Alpha", "  cam-B  Beta"},
          2},
         [](const AppModel& m) {
             return *m.selectedCameraID() == "cam-B" && m.settings().warmth == 0 &&
                    m.virtualCameraOn();
         }},
        {{"--warmth=3"},
         {{"Corvane is already running; --warmth must lie between -1 and 1, not '3'"}, 2},
         [](const AppModel& m) { return m.settings().warmth == 0; }},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(later(c.arguments), c.reply) << c.arguments.front();
        EXPECT_TRUE(c.holds(*model_)) << c.arguments.front();
    }
    EXPECT_TRUE(opened_.empty());  // options were asked for, not the window

    // Saved as the user's own changes are, under the camera they were made for.
    loop_.advance(400ms);
    EXPECT_EQ(ColorSettingsStore(*prefs_).settingsForCamera("cam-B").contrast, 1.0);
}

TEST_F(HostSessionTest, ALaterStartInstallsTheExtension) {
    makeSession();
    ASSERT_FALSE(model_->extensionState().isReady());
    installer_->addScript({Script::Finish{sysext::RequestResult::completed, {}}});
    EXPECT_EQ(later({"--install-extension"}).lines,
              (std::vector<std::string>{
                  "Corvane is already running; it is installing the camera extension"}));
    installExtension();  // the device appears, as the install makes it
    loop_.advance(1s);
    EXPECT_TRUE(model_->extensionState().isReady());
    EXPECT_FALSE(model_->virtualCameraOn());  // only installed: the switch stays as it was
}

TEST_F(HostSessionTest, AVirtualCameraTurnedOnBeforeTheExtensionIsThereComesOnOnceItIs) {
    makeSession();
    installer_->addScript({Script::Finish{sysext::RequestResult::completed, {}}});
    EXPECT_EQ(
        later({"--virtual-camera=on"}).lines,
        (std::vector<std::string>{"Corvane is already running; it is installing the camera "
                                  "extension; the virtual camera comes on once it is ready"}));
    installExtension();
    loop_.advance(1s);
    EXPECT_TRUE(model_->virtualCameraOn());
    EXPECT_EQ(said_.back(), "ostrel: the camera extension is ready; turning the virtual camera on");
}

TEST_F(HostSessionTest, StartOptionsAndABadCameraAtStart) {
    HostSession& session = makeSession();
    auto parsed = parseHostOptions({"--camera=nope", "--warmth=0.5"});
    const InstanceReply reply = session.start(std::get<HostOptions>(parsed));
    EXPECT_EQ(reply.exitStatus, 2);
    EXPECT_EQ(reply.lines.front(), "no camera with ID 'nope'. Cameras:");
    EXPECT_EQ(model_->settings().warmth, 0);

    parsed = parseHostOptions({"--camera=cam-B", "--warmth=0.5", "--install-extension"});
    EXPECT_EQ(session.start(std::get<HostOptions>(parsed)).exitStatus, 0);
    EXPECT_EQ(*model_->selectedCameraID(), "cam-B");
    EXPECT_EQ(model_->settings().warmth, 0.5);
    // At start the model's own start option installs the extension, 2 s after it was made.
    EXPECT_TRUE(model_->extensionState().is<ExtensionState::NotInstalled>());
}

// "--auto" with a camera picture there: Auto at once, after the settings given (it keeps
// their contrast and replaces their warmth), said in the reply.
TEST_F(HostSessionTest, ALaterStartsAutoActsAtOnceOnThePictureThere) {
    makeSession();
    model_->acquireCaptureReason("window");
    loop_.advance(100ms);
    ASSERT_TRUE(model_->cameraPictureAvailable());
    const InstanceReply reply = later({"--warmth=0.9", "--contrast=0.25", "--auto"});
    const ColorSettings& s = model_->settings();
    EXPECT_EQ(s.contrast, 0.25);
    EXPECT_NEAR(s.warmth, 0, 0.05) << "the synthetic camera's bars are neutral";
    char expected[200];
    std::snprintf(expected, sizeof expected,
                  "Corvane is already running; it set the contrast to 0.25; set the warmth to "
                  "0.90; set the brightness to %.2f, the warmth to %.2f and the tint to %.1f from "
                  "the camera's picture",
                  s.brightness, s.warmth, s.tint);
    // A value that rounds to zero is said without a sign.
    for (const char* negativeZero : {"-0.00 ", "-0.0 "}) {
        for (char* at = std::strstr(expected, negativeZero); at != nullptr;
             at = std::strstr(expected, negativeZero)) {
            std::memmove(at, at + 1, std::strlen(at));
        }
    }
    EXPECT_EQ(reply.exitStatus, 0);
    EXPECT_EQ(reply.lines, std::vector<std::string>{expected});
    EXPECT_EQ(model_->captureReasons(), std::set<std::string>{"window"});
    EXPECT_TRUE(opened_.empty());
}

// Without a picture the camera runs for Auto until one has come and settled for a second;
// then Auto, said by the running Corvane, and the camera stops again.
TEST_F(HostSessionTest, AutoWithoutAPictureRunsTheCameraForItFirst) {
    makeSession();
    const ColorSettings warm{0, 0, 0.8, 40};
    model_->setSettings(warm);
    EXPECT_EQ(later({"--auto"}).lines,
              (std::vector<std::string>{"Corvane is already running; it sets the brightness and "
                                        "colour from the camera's picture once it comes"}));
    EXPECT_EQ(model_->captureReasons(), std::set<std::string>{"auto"});
    loop_.advance(900ms);
    ASSERT_TRUE(model_->cameraPictureAvailable());
    EXPECT_EQ(model_->settings(), warm) << "the camera settles first";
    EXPECT_TRUE(said_.empty());
    loop_.advance(300ms);
    EXPECT_NEAR(model_->settings().warmth, 0, 0.05);
    ASSERT_EQ(said_.size(), 1u);
    EXPECT_EQ(said_[0].rfind("ostrel: Auto set the brightness to ", 0), 0u) << said_[0];
    EXPECT_TRUE(model_->captureReasons().empty());
    EXPECT_FALSE(model_->cameraPictureAvailable());
    loop_.advance(20s);
    EXPECT_EQ(said_.size(), 1u) << "the deadline went with the wait";
}

// At start, and with another camera chosen in the same request: the wait, so that the
// estimate is of the camera chosen and not of the picture before the switch.
TEST_F(HostSessionTest, AutoAtStartAndAfterASwitchWaitsForThePicture) {
    HostSession& session = makeSession();
    EXPECT_EQ(session.start(std::get<HostOptions>(parseHostOptions({"--auto"}))), InstanceReply{});
    EXPECT_EQ(said_, (std::vector<std::string>{"ostrel: Auto sets the brightness and colour from "
                                               "the camera's picture once it comes"}));
    loop_.advance(2s);
    ASSERT_EQ(said_.size(), 2u);
    EXPECT_EQ(said_[1].rfind("ostrel: Auto set the brightness to ", 0), 0u) << said_[1];

    model_->acquireCaptureReason("window");
    loop_.advance(100ms);
    EXPECT_EQ(later({"--camera=cam-B", "--auto"}).lines,
              (std::vector<std::string>{
                  "Corvane is already running; it selected the camera Beta (cam-B); sets the "
                  "brightness and colour from the camera's picture once it comes"}));
    loop_.advance(2s);
    ASSERT_EQ(said_.size(), 3u);
    EXPECT_EQ(said_[2].rfind("ostrel: Auto set the brightness to ", 0), 0u) << said_[2];
    EXPECT_EQ(model_->captureReasons(), std::set<std::string>{"window"});
}

TEST_F(HostSessionTest, AutoGivesUpWithoutACameraOrAPicture) {
    makeSession();
    capture_->setAuthorizationStatus(capture::AuthorizationStatus::denied);
    const ColorSettings warm{0, 0, 0.8, 40};
    model_->setSettings(warm);
    EXPECT_EQ(later({"--auto"}).exitStatus, 0);
    loop_.advance(9s);
    EXPECT_TRUE(said_.empty());
    loop_.advance(1s);
    EXPECT_EQ(said_, (std::vector<std::string>{"ostrel: Auto got no camera picture within 10 s; "
                                               "the settings stay as they were"}));
    EXPECT_TRUE(model_->captureReasons().empty());
    EXPECT_EQ(model_->settings(), warm);

    capture_->unplug("cam-A");
    capture_->unplug("cam-B");
    loop_.runUntilIdle();
    EXPECT_EQ(later({"--auto"}).lines,
              (std::vector<std::string>{"Corvane is already running; it has no camera picture to "
                                        "set the brightness and colour from"}));
    EXPECT_TRUE(model_->captureReasons().empty());
}

TEST_F(HostSessionTest, TheStatusLineIsPrintedOnlyWhenAskedForAndAsksNothingOfTheCameraSystem) {
    HostSession& session = makeSession();
    loop_.runUntilIdle();
    const int lookups = counting_->deviceLookups;
    loop_.advance(10s);
    EXPECT_TRUE(said_.empty());

    session.printStatusEverySecond();
    loop_.advance(10s);
    ASSERT_EQ(said_.size(), 11u);  // at once, then every second
    EXPECT_EQ(
        said_.front().rfind("camera=Alpha (cam-A) extension=notInstalled virtual-camera=off", 0),
        0u)
        << said_.front();
    // The extension's state follows its events, not a timer.
    EXPECT_EQ(counting_->deviceLookups, lookups);
}

}  // namespace
}  // namespace corvane
