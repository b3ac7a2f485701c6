// The whole system as separate processes: the extension daemon, ostrel headless on a still
// synthetic camera with settings away from neutral, and corvane-view. The viewer's pixels
// must be what the colour processor and fillToSize make of that frame in this process; and
// once the host is killed, viewers get the idle picture. Waits are on conditions, each with
// a generous guard, never on a fixed time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <png.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <thread>

#include "app/settings/color_settings.h"
#include "app/video/auto_adjust.h"
#include "app/video/color_processor.h"
#include "platform/capture/synthetic/synthetic_backend.h"
#include "platform/capture/synthetic/test_pattern.h"
#include "platform/cmio/socket/client.h"
#include "platform/cmio/socket/endpoint.h"
#include "platform/image/context.h"
#include "platform/image/image.h"

extern char** environ;

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr std::uint64_t kIdleAfterNs = 500'000'000;
constexpr std::uint64_t kFrameIntervalNs = 33'333'334;
// The idle timer and the scheduler run late on a loaded machine (sanitizers, parallel tests).
constexpr std::uint64_t kSchedulingSlackNs = 150'000'000;

std::uint64_t now() {
    return dispatch::MonotonicClock::shared().now();
}

// Waits until `done` holds, checking again every few milliseconds.
bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds guard) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

pid_t spawn(const std::vector<std::string>& args, const std::string& output) {
    std::vector<char*> argv;
    for (const auto& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

int waitExit(pid_t pid) {
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Bgra {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // tightly packed
};

std::optional<Bgra> readPng(const std::string& path) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        return std::nullopt;
    }
    image.format = PNG_FORMAT_BGRA;
    Bgra out{static_cast<int>(image.width), static_cast<int>(image.height), {}};
    out.pixels.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.pixels.data(), 0, nullptr)) {
        return std::nullopt;
    }
    return out;
}

Bgra toBgra(const media::PixelBuffer& buffer) {
    media::ScopedPixelLock lock(const_cast<media::PixelBuffer&>(buffer),
                                media::LockFlags::readOnly);
    Bgra out{buffer.width(), buffer.height(), {}};
    out.pixels.resize(static_cast<std::size_t>(buffer.width()) * buffer.height() * 4);
    for (int y = 0; y < buffer.height(); ++y) {
        std::memcpy(out.pixels.data() + static_cast<std::size_t>(y) * buffer.width() * 4,
                    lock.base() + y * buffer.bytesPerRow(),
                    static_cast<std::size_t>(buffer.width()) * 4);
    }
    return out;
}

// Largest difference of any colour channel (alpha is opaque on both sides).
int largestDifference(const Bgra& a, const Bgra& b) {
    if (a.width != b.width || a.height != b.height) {
        return 256;
    }
    int largest = 0;
    for (std::size_t i = 0; i < a.pixels.size(); ++i) {
        if (i % 4 != 3) {
            largest = std::max(largest, std::abs(int(a.pixels[i]) - int(b.pixels[i])));
        }
    }
    return largest;
}

ColorSettings adjusted() {
    ColorSettings s;
    s.brightness = 0.3;
    s.contrast = -0.25;
    s.warmth = 0.4;
    s.tint = 20;
    return s;
}

// The still synthetic frame, as the host's camera gives it.
std::shared_ptr<media::PixelBuffer> stillFrame() {
    const auto spec = capture::defaultSyntheticDevice();
    auto source = media::PixelBuffer::create(spec.width, spec.height);
    capture::drawTestPattern(*source, capture::TestPatternFrame{});
    return source;
}

// What the host makes of the still synthetic frame, computed here.
Bgra expectedFrame(const ColorSettings& settings = adjusted()) {
    ColorProcessor processor(ColorProcessorOptions{.workerThreads = 0});
    auto out = processor.process(image::Image::fromPixelBuffer(stillFrame()), settings);
    auto filled = fillToSize(out, kWidth, kHeight);
    auto dst = media::PixelBuffer::create(kWidth, kHeight);
    EXPECT_EQ(processor.ciContext().render(filled, *dst, image::Rect{0, 0, kWidth, kHeight},
                                           image::ColorSpace::sRGB),
              image::RenderResult::ok);
    return toBgra(*dst);
}

class TempFolder {
  public:
    TempFolder() {
        char name[] = "/tmp/corvane-host-e2e-XXXXXX";
        path_ = mkdtemp(name);
        chmod(path_.c_str(), 0700);
    }
    ~TempFolder() { fs::remove_all(path_); }
    [[nodiscard]] const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Frames seen by a viewer inside this test: arrival time and whether each is the host's.
class Viewer {
  public:
    explicit Viewer(Bgra expected) : expected_(std::move(expected)) {}

    bool start() {
        client_ =
            std::make_shared<cmio::socket::SocketCameraSystemClient>(cmio::socket::ClientOptions{
                .socketPath = *cmio::socket::defaultSocketPath(), .logSink = nullptr});
        for (auto device : client_->devices()) {
            if (client_->deviceName(device) == "Corvane") {
                device_ = device;
            }
        }
        const auto streams = client_->deviceStreams(device_);
        if (streams.size() < 2) {
            return false;
        }
        stream_ = streams[0];
        const auto handled =
            client_->setFrameHandler(stream_, [this](const cmio::ReceivedFrame& frame) {
                const auto& buffer = frame.sampleBuffer->imageBuffer();
                const Bgra seen = toBgra(*buffer);
                const bool fromHost = largestDifference(seen, expected_) <= 1;
                std::lock_guard lock(mutex_);
                arrivals_.push_back({frame.hostTimeInNanoseconds, fromHost, seen.pixels[0],
                                     seen.pixels[1], seen.pixels[2]});
                changed_.notify_all();
            });
        return handled == cmio::kStatusOK &&
               client_->startStream(device_, stream_) == cmio::kStatusOK;
    }
    void stop() {
        if (client_) {
            (void)client_->stopStream(device_, stream_);  // the viewer goes either way
            client_.reset();
        }
    }

    struct Arrival {
        // When the daemon sent the frame, in host time (the clock is shared by every
        // process), so that a slow viewer does not distort the measure.
        std::uint64_t time;
        bool fromHost;
        std::uint8_t b, g, r;  // the top-left pixel
    };
    // Waits for an arrival after `since` that satisfies `want`.
    std::optional<Arrival> waitFor(std::uint64_t since,
                                   const std::function<bool(const Arrival&)>& want,
                                   std::chrono::milliseconds guard) {
        std::unique_lock lock(mutex_);
        std::optional<Arrival> found;
        changed_.wait_for(lock, guard, [&] {
            for (const auto& a : arrivals_) {
                if (a.time >= since && want(a)) {
                    found = a;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::uint64_t lastHostArrival() {
        std::lock_guard lock(mutex_);
        std::uint64_t last = 0;
        for (const auto& a : arrivals_) {
            last = a.fromHost ? a.time : last;
        }
        return last;
    }

  private:
    const Bgra expected_;
    std::shared_ptr<cmio::socket::SocketCameraSystemClient> client_;
    cmio::ObjectID device_ = 0;
    cmio::ObjectID stream_ = 0;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Arrival> arrivals_;
};

// A test's own runtime and configuration folders, and the camera daemon listening in them
// (its log in `logs`), before any host starts.
struct DaemonRun {
    void start() {
        setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
        logs = runtime.path() + "/";
        daemon = spawn(
            {CORVANE_EXTENSION_BINARY, "--host-executable", CORVANE_HOST_BINARY, "--no-loopback"},
            logs + "daemon.log");
        ASSERT_GT(daemon, 0);
        ASSERT_TRUE(waitFor([&] { return fs::exists(*cmio::socket::defaultSocketPath()); }, 20s))
            << slurp(logs + "daemon.log");
    }

    TempFolder runtime;
    TempFolder config;
    std::string logs;
    pid_t daemon = -1;
};

TEST(HostEndToEnd, ViewersSeeTheCorrectedCameraThenTheIdlePicture) {
    DaemonRun run;
    ASSERT_NO_FATAL_FAILURE(run.start());
    const std::string& logs = run.logs;
    const pid_t daemon = run.daemon;

    const pid_t host = spawn({CORVANE_HOST_BINARY, "--headless", "--camera-backend=synthetic",
                              "--synthetic-still", "--virtual-camera=on", "--brightness=0.3",
                              "--contrast=-0.25", "--warmth=0.4", "--tint=20"},
                             logs + "host.log");
    ASSERT_GT(host, 0);
    ASSERT_TRUE(waitFor(
        [&] { return slurp(logs + "host.log").find("virtual-camera=on") != std::string::npos; },
        30s))
        << slurp(logs + "host.log");

    const Bgra expected = expectedFrame();

    // corvane-view, like any application, gets the corrected frame at 1920 x 1080.
    const std::string png = run.runtime.path() + "/view.png";
    const pid_t view =
        spawn({CORVANE_VIEW_BINARY, "--count", "5", "--png", png}, logs + "view.log");
    ASSERT_EQ(waitExit(view), 0) << slurp(logs + "view.log");
    const auto seen = readPng(png);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->width, kWidth);
    EXPECT_EQ(seen->height, kHeight);
    EXPECT_LE(largestDifference(*seen, expected), 1);

    // A viewer that keeps watching while the host is killed.
    Viewer viewer(expected);
    ASSERT_TRUE(viewer.start());
    ASSERT_TRUE(viewer.waitFor(
        0, [](const auto& a) { return a.fromHost; }, 20s))
        << "no host frame";
    const std::uint64_t killed = now();
    kill(host, SIGKILL);
    EXPECT_EQ(waitExit(host), 128 + SIGKILL);
    const auto idle = viewer.waitFor(
        killed, [](const auto& a) { return !a.fromHost; }, 10s);
    ASSERT_TRUE(idle) << "no idle picture after the host died";
    EXPECT_LE(idle->time - killed, kIdleAfterNs + kFrameIntervalNs + kSchedulingSlackNs);
    EXPECT_GE(idle->time - viewer.lastHostArrival(), kIdleAfterNs - kFrameIntervalNs);
    // The idle picture's background, B G R = 20 18 18 (generic RGB 0.07, 0.07, 0.08).
    EXPECT_EQ((std::array<int, 3>{idle->b, idle->g, idle->r}), (std::array<int, 3>{20, 18, 18}));
    viewer.stop();

    kill(daemon, SIGTERM);
    EXPECT_EQ(waitExit(daemon), 0) << slurp(logs + "daemon.log");
}

// "ostrel --auto" started while the host runs: the running host sets its sliders from its
// camera's picture, as estimated here from the same frame, and viewers get the picture
// corrected with them.
TEST(HostEndToEnd, AutoFromALaterStartSetsTheRunningHostFromItsPicture) {
    DaemonRun run;
    ASSERT_NO_FATAL_FAILURE(run.start());
    const std::string& logs = run.logs;
    const pid_t daemon = run.daemon;
    const pid_t host = spawn({CORVANE_HOST_BINARY, "--headless", "--camera-backend=synthetic",
                              "--synthetic-still", "--virtual-camera=on", "--brightness=0.3",
                              "--contrast=-0.25", "--warmth=0.4", "--tint=20"},
                             logs + "host.log");
    ASSERT_GT(host, 0);
    // Frames in: the host has a picture for Auto to go by.
    const std::regex capturing("virtual-camera=on [^\\n]*frames-in=[1-9]");
    ASSERT_TRUE(
        waitFor([&] { return std::regex_search(slurp(logs + "host.log"), capturing); }, 30s))
        << slurp(logs + "host.log");

    const AutoAdjustment expected = estimateAutoSettings(*stillFrame(), adjusted());
    ASSERT_TRUE(expected.whiteBalanceFound);
    const pid_t later = spawn({CORVANE_HOST_BINARY, "--auto"}, logs + "later.log");
    ASSERT_EQ(waitExit(later), 0) << slurp(logs + "later.log");
    EXPECT_NE(slurp(logs + "later.log")
                  .find("ostrel: Corvane is already running; it set the brightness to "),
              std::string::npos)
        << slurp(logs + "later.log");

    // The reply comes after the settings changed; a frame corrected before may still be on
    // its way, so the viewer looks until it gets the new picture.
    const Bgra corrected = expectedFrame(expected.settings);
    EXPECT_GT(largestDifference(corrected, expectedFrame()), 10) << "Auto changes the picture";
    const std::string png = run.runtime.path() + "/view.png";
    int difference = 256;
    ASSERT_TRUE(waitFor(
        [&] {
            const pid_t view =
                spawn({CORVANE_VIEW_BINARY, "--count", "3", "--png", png}, logs + "view.log");
            const auto seen = waitExit(view) == 0 ? readPng(png) : std::nullopt;
            difference = seen ? largestDifference(*seen, corrected) : 256;
            return difference <= 1;
        },
        20s))
        << "largest difference " << difference << "\n"
        << slurp(logs + "view.log");

    kill(host, SIGTERM);
    EXPECT_EQ(waitExit(host), 0) << slurp(logs + "host.log");
    kill(daemon, SIGTERM);
    EXPECT_EQ(waitExit(daemon), 0) << slurp(logs + "daemon.log");
}

// The process that listens on a Unix socket, as the kernel reports it to a client.
pid_t listenerOf(const std::string& socketPath) {
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    pid_t pid = -1;
    ucred cred{};
    socklen_t size = sizeof cred;
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0) {
        pid = cred.pid;
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return pid;
}

// A fresh machine: no extension installed, no systemd user manager. Turning the virtual camera
// on from the command line acts as the switch does: it installs the extension (here by
// starting its daemon directly), says so, and the virtual camera comes on once it is ready.
TEST(HostEndToEnd, VirtualCameraOnWithNothingInstalledInstallsThenTurnsOn) {
    TempFolder runtime;
    TempFolder config;
    TempFolder data;
    setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
    setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    const std::string log = runtime.path() + "/host.log";

    const pid_t host = spawn({CORVANE_HOST_BINARY, "--headless", "--camera-backend=synthetic",
                              "--synthetic-still", "--virtual-camera=on"},
                             log);
    ASSERT_GT(host, 0);
    const bool on =
        waitFor([&] { return slurp(log).find("virtual-camera=on") != std::string::npos; }, 60s);
    const auto socket = *cmio::socket::defaultSocketPath();
    const pid_t daemon = listenerOf(socket);
    kill(host, SIGTERM);
    EXPECT_EQ(waitExit(host), 0);
    if (daemon > 0) {
        // Started by the host in a session of its own, so not this test's child.
        kill(daemon, SIGTERM);
        EXPECT_TRUE(waitFor([&] { return kill(daemon, 0) != 0; }, 20s));
    }

    const std::string output = slurp(log);
    EXPECT_TRUE(on) << output;
    EXPECT_GT(daemon, 0) << "no daemon listened on " << socket;
    EXPECT_NE(output.find("ostrel: the virtual camera needs the camera extension; installing it"),
              std::string::npos)
        << output;
    EXPECT_NE(output.find("ostrel: the camera extension is ready; turning the virtual camera on"),
              std::string::npos)
        << output;
    // Without polkit the device for video-device applications cannot be made: the install
    // completes all the same, and the status line says who misses "Corvane".
    if (::access("/usr/bin/pkexec", X_OK) != 0) {
        EXPECT_NE(output.find(" extension-note=\"Apps that open cameras as video devices won’t "
                              "see “Corvane”.\""),
                  std::string::npos)
            << output;
    }
}

}  // namespace
}  // namespace corvane
