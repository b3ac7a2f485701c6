// The PipeWire camera node with real programs around it: a private PipeWire server and
// WirePlumber (on the session bus of the dbus-run-session this test runs under, in the
// test's own XDG_RUNTIME_DIR), the real daemon, the real host on its still synthetic camera,
// and GStreamer's pipewiresrc as the consumer, whose raw frames come through a pipe and are
// compared with what the daemon must send. Waits are on conditions, each with a guard.
#include <gtest/gtest.h>
#include <libyuv/convert_from_argb.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/settings/color_settings.h"
#include "app/video/color_processor.h"
#include "camera_extension/idle_frame.h"
#include "platform/capture/synthetic/synthetic_backend.h"
#include "platform/capture/synthetic/test_pattern.h"
#include "platform/cmio/socket/client.h"
#include "platform/cmio/socket/endpoint.h"
#include "platform/dispatch/clock.h"
#include "platform/image/context.h"
#include "platform/image/image.h"
#include "platform/log/logger.h"
#include "process.h"

namespace corvane::e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr std::size_t kBgrxSize = std::size_t{kWidth} * kHeight * 4;
constexpr std::size_t kYuy2Size = std::size_t{kWidth} * kHeight * 2;
constexpr std::uint64_t kIdleAfterNs = 500'000'000;
constexpr std::uint64_t kFrameIntervalNs = 33'333'334;
// The idle timer, the graph and the consumer run late on a loaded machine (sanitizers,
// parallel tests).
constexpr std::uint64_t kSchedulingSlackNs = 150'000'000;

std::uint64_t now() {
    return dispatch::MonotonicClock::shared().now();
}

// Checks `done` again every few milliseconds until it holds or the guard passes.
bool poll(const std::function<bool()>& done, std::chrono::milliseconds guard = 30s) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Waits (with a guard) for the child to exit; one that does not is killed and fails.
bool exitedWith(Child& child, int code) {
    if (!child.waitFor(30s)) {
        ADD_FAILURE() << "pid " << child.pid() << " did not exit";
        child.kill(SIGKILL);
    }
    const int status = child.wait();
    return WIFEXITED(status) && WEXITSTATUS(status) == code;
}

// Asks the child to end; one that does not within the guard is killed.
void end(Child& child) {
    child.kill(SIGTERM);
    if (!child.waitFor(10s)) {
        child.kill(SIGKILL);
    }
    child.wait();
}

std::string tool(const char* name) {
    for (const char* dir : {"/usr/bin/", "/bin/"}) {
        if (::access((std::string(dir) + name).c_str(), X_OK) == 0) {
            return std::string(dir) + name;
        }
    }
    return {};
}

using Frame = std::vector<std::uint8_t>;

Frame tight(const media::PixelBuffer& buffer) {
    media::ScopedPixelLock lock(const_cast<media::PixelBuffer&>(buffer),
                                media::LockFlags::readOnly);
    Frame out(static_cast<std::size_t>(buffer.width()) * buffer.height() * 4);
    for (int y = 0; y < buffer.height(); ++y) {
        std::memcpy(out.data() + static_cast<std::size_t>(y) * buffer.width() * 4,
                    lock.base() + y * buffer.bytesPerRow(),
                    static_cast<std::size_t>(buffer.width()) * 4);
    }
    return out;
}

// The daemon's idle picture, drawn here by the same code.
Frame idlePicture() {
    auto buffer = media::PixelBuffer::create(kWidth, kHeight);
    {
        media::ScopedPixelLock lock(*buffer, media::LockFlags::readWrite);
        IdlePicture picture;
        EXPECT_TRUE(picture.render(lock.base(), kWidth, kHeight, buffer->bytesPerRow()));
    }
    return tight(*buffer);
}

// What the host makes of its still synthetic frame with neutral settings, computed here.
Frame hostFrame() {
    const auto spec = capture::defaultSyntheticDevice();
    auto source = media::PixelBuffer::create(spec.width, spec.height);
    capture::drawTestPattern(*source, capture::TestPatternFrame{});
    ColorProcessor processor(ColorProcessorOptions{.workerThreads = 0});
    auto out = processor.process(image::Image::fromPixelBuffer(source), ColorSettings{});
    auto filled = fillToSize(out, kWidth, kHeight);
    auto dst = media::PixelBuffer::create(kWidth, kHeight);
    EXPECT_EQ(processor.ciContext().render(filled, *dst, image::Rect{0, 0, kWidth, kHeight},
                                           image::ColorSpace::sRGB),
              image::RenderResult::ok);
    return tight(*dst);
}

Frame toYuy2(const Frame& bgra) {
    Frame out(kYuy2Size);
    libyuv::ARGBToYUY2(bgra.data(), kWidth * 4, out.data(), kWidth * 2, kWidth, kHeight);
    return out;
}

// Equal but for at most one step per colour sample (BGRx's fourth byte is not compared).
bool same(const Frame& seen, const Frame& want, bool bgrx) {
    if (seen.size() != want.size()) {
        return false;
    }
    if (std::memcmp(seen.data(), want.data(), seen.size()) == 0) {
        return true;
    }
    for (std::size_t i = 0; i < seen.size(); ++i) {
        if ((!bgrx || i % 4 != 3) && std::abs(int(seen[i]) - int(want[i])) > 1) {
            return false;
        }
    }
    return true;
}

// A consumer nobody here wrote: raw frames of node "corvane" on its stdout.
std::unique_ptr<Child> consumer(const char* format, int frames) {
    return std::make_unique<Child>(
        std::vector<std::string>{
            tool("gst-launch-1.0"), "-q", "pipewiresrc", "target-object=corvane",
            "num-buffers=" + std::to_string(frames), "!",
            std::string("video/x-raw,format=") + format + ",width=1920,height=1080", "!", "fdsink",
            "fd=1"},
        std::map<std::string, std::string>{}, true);
}

// The node "corvane" as pw-dump shows it, or null.
nlohmann::json findNode() {
    Child dump({tool("pw-dump")}, {}, true);
    const std::string text = dump.readAll();
    if (!dump.waitFor(30s)) {
        dump.kill(SIGKILL);
    }
    dump.wait();
    const auto all = nlohmann::json::parse(text, nullptr, false);
    if (!all.is_array()) {
        return nullptr;
    }
    for (const auto& object : all) {
        if (object.value("type", "") == "PipeWire:Interface:Node" &&
            object["info"]["props"].value("node.name", "") == "corvane") {
            return object;
        }
    }
    return nullptr;
}

// A private PipeWire server with its session manager.
class Server {
  public:
    Server() {
        pipewire_ = std::make_unique<Child>(std::vector<std::string>{tool("pipewire")},
                                            std::map<std::string, std::string>{}, false);
        wireplumber_ = std::make_unique<Child>(std::vector<std::string>{tool("wireplumber")},
                                               std::map<std::string, std::string>{}, false);
    }
    ~Server() { stop(); }
    void stop() {
        for (auto* child : {&wireplumber_, &pipewire_}) {
            if (*child) {
                end(**child);
                child->reset();
            }
        }
    }

  private:
    std::unique_ptr<Child> pipewire_;
    std::unique_ptr<Child> wireplumber_;
};

class TempFolder {
  public:
    TempFolder() {
        char name[] = "/tmp/corvane-pipewire-e2e-XXXXXX";
        path_ = ::mkdtemp(name);
        ::chmod(path_.c_str(), 0700);
    }
    ~TempFolder() { fs::remove_all(path_); }
    [[nodiscard]] const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// What the session bus starts on demand (the portal's permission store, the document portal)
// keeps its state in a folder of this run, not in the home of the user running the tests: a
// camera permission left there by an earlier run would answer the portal instead of the
// test's access dialog. Those services outlive a test, so the folder lives for the run.
class BusServiceFolder : public ::testing::Environment {
  public:
    void SetUp() override {
        const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
        if (bus == nullptr) {
            return;  // expectTools() says what is missing
        }
        const std::string update_tool = tool("dbus-update-activation-environment");
        ASSERT_FALSE(update_tool.empty())
            << "dbus-update-activation-environment is missing: install scripts/packages.txt";
        Child update({update_tool, "HOME=" + path_, "XDG_DATA_HOME=" + path_ + "/data",
                      "XDG_CONFIG_HOME=" + path_ + "/config", "XDG_CACHE_HOME=" + path_ + "/cache"},
                     {}, false);
        ASSERT_TRUE(exitedWith(update, 0)) << "dbus-update-activation-environment failed";
    }
    // The document portal mounts its file system in the folder and lives as long as the bus,
    // past this: detach the mount where we may, and leave what cannot go yet to /tmp's cleaner.
    void TearDown() override {
        (void)::umount2((path_ + "/cache/doc").c_str(), MNT_DETACH);
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }

  private:
    std::string path_ = [] {
        char name[] = "/tmp/corvane-pipewire-e2e-bus-XXXXXX";
        return std::string(::mkdtemp(name));
    }();
};
[[maybe_unused]] const auto* const kBusServiceFolder =
    ::testing::AddGlobalTestEnvironment(new BusServiceFolder);

// The folders of one test: every program started from here finds the private server in
// `runtime` and keeps its state under `home`.
struct Session {
    Session() {
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home.path() + "/config").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (home.path() + "/state").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home.path() + "/data").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (home.path() + "/cache").c_str(), 1);
        ::setenv("HOME", home.path().c_str(), 1);
        ::unsetenv("PIPEWIRE_REMOTE");
        ::unsetenv("PIPEWIRE_RUNTIME_DIR");
    }
    TempFolder runtime;
    TempFolder home;
};

void expectTools() {
    for (const char* name : {"pipewire", "wireplumber", "gst-launch-1.0", "pw-dump"}) {
        ASSERT_FALSE(tool(name).empty()) << name << " is missing: install scripts/packages.txt";
    }
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr)
        << "run under dbus-run-session (as ctest does): WirePlumber needs a session bus";
}

TEST(PipeWireEndToEnd, CorvaneIsAPipeWireCameraThatFollowsTheHostAndTheServer) {
    expectTools();
    Session session;
    const TempFolder& runtime = session.runtime;
    const bool journal = log::journalAvailable();

    // The daemon starts before any PipeWire server: the node appears once one does.
    ReadyNotice notice(runtime.path() + "/notify");
    Child daemon(
        {CORVANE_EXTENSION_BINARY, "--no-loopback", "--host-executable", CORVANE_HOST_BINARY},
        {{"NOTIFY_SOCKET", notice.path()}}, false);
    ASSERT_TRUE(notice.wait());
    if (!journal) {
        EXPECT_TRUE(daemon.waitForStderr("the node appears once a server answers"));
    }
    auto server = std::make_unique<Server>();
    nlohmann::json node;
    ASSERT_TRUE(poll([&] { return (node = findNode()) != nullptr; })) << "no node \"corvane\"";

    // What pw-dump shows of it.
    const auto& props = node["info"]["props"];
    EXPECT_EQ(props.value("media.class", ""), "Video/Source");
    EXPECT_EQ(props.value("media.role", ""), "Camera");
    EXPECT_EQ(props.value("media.type", ""), "Video");
    EXPECT_EQ(props.value("node.description", ""), "Corvane");
    EXPECT_EQ(props.value("node.nick", ""), "Corvane");
    std::vector<std::string> formats;
    for (const auto& f : node["info"]["params"]["EnumFormat"]) {
        EXPECT_EQ(f["size"]["width"], kWidth);
        EXPECT_EQ(f["size"]["height"], kHeight);
        EXPECT_EQ(f["framerate"]["num"], 30);
        EXPECT_EQ(f["framerate"]["denom"], 1);
        formats.push_back(f.value("format", ""));
    }
    EXPECT_EQ(formats, (std::vector<std::string>{"BGRx", "YUY2", "I420"}));

    // Nobody feeds the camera: 30 frames of the idle picture, in BGRx and in YUY2.
    const Frame idle = idlePicture();
    const auto expectFrames = [](const char* format, int count, const Frame& want) {
        const bool bgrx = std::strcmp(format, "BGRx") == 0;
        auto reader = consumer(format, count);
        Frame seen(bgrx ? kBgrxSize : kYuy2Size);
        int matching = 0;
        for (int i = 0; i < count && reader->read(seen.data(), seen.size()); ++i) {
            matching += same(seen, want, bgrx) ? 1 : 0;
        }
        EXPECT_EQ(matching, count) << format;
        EXPECT_TRUE(exitedWith(*reader, 0)) << format;
    };
    expectFrames("BGRx", 30, idle);
    expectFrames("YUY2", 3, toYuy2(idle));

    // With the host feeding, its frames; once it is killed, the idle picture again.
    const Frame host = hostFrame();
    struct Arrival {
        std::uint64_t time;
        int kind;  // 0 idle, 1 the host's, -1 anything else
    };
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Arrival> arrivals;
    auto watching = consumer("BGRx", -1);
    std::thread reader([&] {
        Frame seen(kBgrxSize);
        while (watching->read(seen.data(), seen.size())) {
            const std::uint64_t t = now();
            const int kind = same(seen, host, true) ? 1 : same(seen, idle, true) ? 0 : -1;
            {
                std::lock_guard lock(mutex);
                arrivals.push_back({t, kind});
            }
            changed.notify_all();
        }
    });
    const auto waitFor = [&](std::size_t from, auto match) -> long {
        std::unique_lock lock(mutex);
        long found = -1;
        changed.wait_for(lock, 30s, [&] {
            for (std::size_t i = from; i < arrivals.size(); ++i) {
                if (match(arrivals, i)) {
                    found = static_cast<long>(i);
                    return true;
                }
            }
            return false;
        });
        return found;
    };
    auto feeder = std::make_unique<Child>(
        std::vector<std::string>{CORVANE_HOST_BINARY, "--headless", "--camera-backend=synthetic",
                                 "--synthetic-still", "--virtual-camera=on"},
        std::map<std::string, std::string>{}, true);
    // 30 of the host's frames in a row.
    const long run = waitFor(0, [](const std::vector<Arrival>& a, std::size_t i) {
        if (i < 29) {
            return false;
        }
        for (std::size_t k = i - 29; k <= i; ++k) {
            if (a[k].kind != 1) {
                return false;
            }
        }
        return true;
    });
    ASSERT_GE(run, 0) << "no run of 30 host frames";
    const std::uint64_t killed = now();
    feeder->kill(SIGKILL);
    feeder->wait();
    const long firstIdle = waitFor(
        static_cast<std::size_t>(run),
        [&](const auto& a, std::size_t i) { return a[i].time >= killed && a[i].kind == 0; });
    ASSERT_GE(firstIdle, 0) << "no idle picture after the host died";
    {
        std::lock_guard lock(mutex);
        const std::uint64_t gap = arrivals[static_cast<std::size_t>(firstIdle)].time - killed;
        EXPECT_LE(gap, kIdleAfterNs + kFrameIntervalNs + kSchedulingSlackNs);
        RecordProperty("idleAfterHostKilledNs", std::to_string(gap));
        for (std::size_t i = 0; i <= static_cast<std::size_t>(firstIdle); ++i) {
            EXPECT_NE(arrivals[i].kind, -1) << "frame " << i << " is neither picture";
        }
    }
    watching->kill(SIGKILL);
    watching->wait();
    reader.join();

    // The server restarts: a socket viewer goes on getting frames meanwhile, and the node
    // comes back by itself and frames flow.
    auto viewer = std::make_shared<cmio::socket::SocketCameraSystemClient>(
        cmio::socket::ClientOptions{*cmio::socket::defaultSocketPath(), nullptr});
    std::atomic<int> viewed{0};
    cmio::ObjectID device = 0;
    for (cmio::ObjectID d : viewer->devices()) {
        device = viewer->deviceName(d) == "Corvane" ? d : device;
    }
    const cmio::ObjectID output = viewer->deviceStreams(device).at(0);
    ASSERT_EQ(viewer->setFrameHandler(output, [&](const cmio::ReceivedFrame&) { ++viewed; }),
              cmio::kStatusOK);
    ASSERT_EQ(viewer->startStream(device, output), cmio::kStatusOK);
    const std::size_t linesBefore = daemon.stderrLines().size();
    server->stop();
    ASSERT_TRUE(poll([&] { return !fs::exists(runtime.path() + "/pipewire-0"); }));
    if (!journal) {
        EXPECT_TRUE(daemon.waitForStderr(" PipeWire error: ", linesBefore));
    }
    const int viewedAtLoss = viewed.load();
    EXPECT_TRUE(poll([&] { return viewed.load() >= viewedAtLoss + 30; }))
        << "the socket viewer stopped with the PipeWire server";
    (void)viewer->stopStream(device, output);
    viewer.reset();
    server = std::make_unique<Server>();
    ASSERT_TRUE(poll([&] { return findNode() != nullptr; })) << "the node did not come back";
    expectFrames("BGRx", 30, idle);
    if (!journal) {
        std::size_t errors = 0;
        for (const auto& line : daemon.stderrLines()) {
            errors += line.find(" PipeWire error: ") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(errors, 1u) << "one line for the lost server, none per frame or retry";
    }

    // The daemon ends: the node goes with it.
    daemon.kill(SIGTERM);
    EXPECT_TRUE(exitedWith(daemon, 0)) << [&] {
        std::string all;
        for (const auto& line : daemon.stderrLines()) {
            all += line + "\n";
        }
        return all;
    }();
    EXPECT_EQ(findNode(), nullptr);
}

// The grid of samples the pages report: every 60th pixel, from (30, 30).
constexpr int kGridColumns = 32;
constexpr int kGridRows = 18;

// The largest difference of any colour sample between a reported grid and the same points
// of `want` (BGRA).
int gridDifference(const nlohmann::json& grid, const Frame& want) {
    if (!grid.is_array() || grid.size() != std::size_t{kGridColumns} * kGridRows) {
        return 256;
    }
    int largest = 0;
    for (int row = 0; row < kGridRows; ++row) {
        for (int column = 0; column < kGridColumns; ++column) {
            const auto& rgb = grid[static_cast<std::size_t>(row * kGridColumns + column)];
            const std::size_t at = (static_cast<std::size_t>(row * 60 + 30) * kWidth +
                                    static_cast<std::size_t>(column * 60 + 30)) *
                                   4;
            for (int c = 0; c < 3; ++c) {
                largest = std::max(largest, std::abs(rgb[c].get<int>() - int(want[at + 2 - c])));
            }
        }
    }
    return largest;
}

// What a browser needs to open "Corvane" through the camera portal: the daemon and its node
// on a private PipeWire server, the desktop's access dialog (a stand-in that allows) and the
// portal itself. Ended in the reverse order.
struct PortalDesk {
    void start() {
        ASSERT_EQ(::access(kPortal, X_OK), 0)
            << "xdg-desktop-portal is missing: install scripts/packages.txt";
        daemon = std::make_unique<Child>(
            std::vector<std::string>{CORVANE_EXTENSION_BINARY, "--no-loopback", "--host-executable",
                                     CORVANE_HOST_BINARY},
            std::map<std::string, std::string>{{"NOTIFY_SOCKET", notice.path()}}, false);
        ASSERT_TRUE(notice.wait());
        server = std::make_unique<Server>();
        ASSERT_TRUE(poll([&] { return findNode() != nullptr; })) << "no node \"corvane\"";
        access = std::make_unique<Child>(
            std::vector<std::string>{"/usr/bin/python3",
                                     CORVANE_E2E_PORTAL_DIR "/access_stand_in.py"},
            std::map<std::string, std::string>{}, false);
        ASSERT_TRUE(access->waitForStderr("ready"));
        portal = std::make_unique<Child>(
            std::vector<std::string>{kPortal, "--verbose", "--replace"},
            std::map<std::string, std::string>{{"XDG_CURRENT_DESKTOP", "corvanetest"},
                                               {"XDG_DESKTOP_PORTAL_DIR", CORVANE_E2E_PORTAL_DIR}},
            false);
        ASSERT_TRUE(portal->waitForStderr("org.freedesktop.portal.Desktop acquired"));
    }

    static constexpr const char* kPortal = "/usr/libexec/xdg-desktop-portal";
    Session session;
    ReadyNotice notice{session.runtime.path() + "/notify"};
    std::unique_ptr<Child> daemon;
    std::unique_ptr<Server> server;
    std::unique_ptr<Child> access;
    std::unique_ptr<Child> portal;
};

// A page that opens the camera, lists the cameras and reports a grid of the pixels of one
// frame drawn into a canvas, on the console (which headless Chromium writes to stderr).
constexpr const char* kPage = R"(<!doctype html><html><body>
<video id=v autoplay muted playsinline></video><canvas id=c width=1920 height=1080></canvas>
<script>
(async () => {
  try {
    // The browser learns of PipeWire cameras a moment after the portal connects it, later on
    // a loaded machine: until then a request finds no camera, so the page asks again when the
    // list changes or half a second has passed, until a deadline (not a number of tries:
    // other devices' changes can spend those at once).
    let stream = null;
    const deadline = performance.now() + 45000;
    for (let attempt = 0; !stream; ++attempt) {
      try {
        stream = await navigator.mediaDevices.getUserMedia({video: true});
      } catch (e) {
        const seen = (await navigator.mediaDevices.enumerateDevices()).map(d => d.kind);
        console.log('CORVANE-TRY ' + attempt + ' ' + Math.round(performance.now()) + ' ms ' +
                    e.name + ' ' + JSON.stringify(seen));
        if (e.name != 'NotFoundError' || performance.now() > deadline) throw e;
        await new Promise(r => {
          navigator.mediaDevices.addEventListener('devicechange', r, {once: true});
          setTimeout(r, 500);
        });
      }
    }
    const cameras = (await navigator.mediaDevices.enumerateDevices())
        .filter(d => d.kind == 'videoinput').map(d => d.label);
    const v = document.getElementById('v');
    v.srcObject = stream;
    await v.play();
    for (let i = 0; i < 3; ++i) await new Promise(r => v.requestVideoFrameCallback(r));
    const g = document.getElementById('c').getContext('2d');
    g.drawImage(v, 0, 0, 1920, 1080);
    const d = g.getImageData(0, 0, 1920, 1080).data;
    const grid = [];
    for (let y = 30; y < 1080; y += 60)
      for (let x = 30; x < 1920; x += 60) {
        const i = (y * 1920 + x) * 4;
        grid.push([d[i], d[i + 1], d[i + 2]]);
      }
    console.log('CORVANE ' + JSON.stringify({cameras, width: v.videoWidth,
                                             height: v.videoHeight, grid}));
  } catch (e) {
    console.log('CORVANE ' + JSON.stringify({error: String(e)}));
  }
})();
</script></body></html>)";

// Chromium opens cameras through the desktop portal, which asks the desktop's access dialog
// (here a stand-in that allows) and then hands out a PipeWire connection that sees cameras.
TEST(PipeWireEndToEnd, ChromiumListsCorvaneThroughTheCameraPortalAndDrawsItsFrame) {
    expectTools();
    const std::string chromium = tool("chromium");
    ASSERT_FALSE(chromium.empty()) << "chromium is missing: install scripts/packages.txt";
    PortalDesk desk;
    ASSERT_NO_FATAL_FAILURE(desk.start());
    const Session& session = desk.session;

    const std::string page = session.home.path() + "/camera.html";
    {
        std::ofstream out(page);
        out << kPage;
    }
    Child browser({chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                   "--use-fake-ui-for-media-stream", "--enable-features=WebRtcPipeWireCamera",
                   "--enable-logging=stderr",
                   "--user-data-dir=" + session.home.path() + "/chromium", "file://" + page},
                  {{"HOME", session.home.path()}}, false);
    bool reported = false;
    for (int attempt = 0; attempt < 3 && !reported; ++attempt) {
        reported = browser.waitForStderr("CORVANE {");
    }
    ASSERT_TRUE(reported) << "the page reported nothing";
    std::string line;
    for (const auto& l : browser.stderrLines()) {
        line = l.find("CORVANE {") != std::string::npos ? l : line;
    }
    const auto begin = line.find('{', line.find("CORVANE {"));
    const auto result =
        nlohmann::json::parse(line.substr(begin, line.rfind('}') - begin + 1), nullptr, false);
    ASSERT_TRUE(result.is_object()) << line;
    // A failure says what the browser tried and what the portal did, which a run elsewhere
    // cannot be asked afterwards.
    const auto story = [&] {
        std::string all;
        for (const Child* child : {&browser, desk.portal.get(), desk.access.get()}) {
            for (const auto& l : child->stderrLines()) {
                for (const char* word : {"CORVANE-TRY", "amera", "ipe", "ortal", "ermission"}) {
                    if (l.find(word) != std::string::npos) {
                        all += l + "\n";
                        break;
                    }
                }
            }
        }
        return all;
    };
    ASSERT_FALSE(result.contains("error")) << result.dump() << "\n" << story();
    const auto cameras = result["cameras"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(cameras.begin(), cameras.end(), "Corvane"), cameras.end())
        << result["cameras"].dump();
    EXPECT_EQ(result["width"], kWidth);
    EXPECT_EQ(result["height"], kHeight);
    // Nobody feeds the camera: the idle picture, after the browser's own conversions (YUV,
    // chroma subsampling) within a few steps.
    const Frame idle = idlePicture();
    const auto& grid = result["grid"];
    ASSERT_EQ(grid.size(), std::size_t{kGridColumns} * kGridRows);
    const int largest = gridDifference(grid, idle);
    EXPECT_LE(largest, 8);
    RecordProperty("largestDifference", std::to_string(largest));
    end(browser);
}

// The same page for a browser that keeps reporting: a grid of one frame every half second,
// numbered, until the test has seen what it waits for.
constexpr const char* kLivePage = R"(<!doctype html><html><body>
<video id=v autoplay muted playsinline></video><canvas id=c width=1920 height=1080></canvas>
<script>
(async () => {
  try {
    const stream = await navigator.mediaDevices.getUserMedia({video: true});
    const cameras = (await navigator.mediaDevices.enumerateDevices())
        .filter(d => d.kind == 'videoinput').map(d => d.label);
    const v = document.getElementById('v');
    v.srcObject = stream;
    await v.play();
    const g = document.getElementById('c').getContext('2d');
    for (let report = 0; report < 240; ++report) {
      await new Promise(r => v.requestVideoFrameCallback(r));
      g.drawImage(v, 0, 0, 1920, 1080);
      const d = g.getImageData(0, 0, 1920, 1080).data;
      const grid = [];
      for (let y = 30; y < 1080; y += 60)
        for (let x = 30; x < 1920; x += 60) {
          const i = (y * 1920 + x) * 4;
          grid.push([d[i], d[i + 1], d[i + 2]]);
        }
      console.log('CORVANE ' + JSON.stringify({report, cameras, width: v.videoWidth,
                                               height: v.videoHeight, grid}));
      await new Promise(r => setTimeout(r, 500));
    }
  } catch (e) {
    console.log('CORVANE ' + JSON.stringify({error: String(e)}));
  }
})();
</script></body></html>)";

// Firefox ESR opens cameras through the camera portal too, and of the node's formats takes
// only YUY2: it draws the idle picture, then the host's frames once the host feeds.
TEST(PipeWireEndToEnd, FirefoxOpensCorvaneThroughTheCameraPortalAndDrawsTheIdleAndHostFrames) {
    expectTools();
    const std::string firefox = tool("firefox-esr");
    ASSERT_FALSE(firefox.empty()) << "firefox-esr is missing: install scripts/packages.txt";
    PortalDesk desk;
    ASSERT_NO_FATAL_FAILURE(desk.start());
    const Session& session = desk.session;

    const std::string page = session.home.path() + "/camera.html";
    const std::string profile = session.home.path() + "/firefox";
    fs::create_directories(profile);
    {
        std::ofstream out(page);
        out << kLivePage;
        // Cameras through PipeWire (and so the portal), no permission prompt (the portal's
        // access dialog still asks), the page's console on stdout, and nothing that a first
        // run of a new profile would open or fetch.
        std::ofstream prefs(profile + "/user.js");
        for (const char* pref : {
                 R"("media.webrtc.camera.allow-pipewire", true)",
                 R"("media.navigator.permission.disabled", true)",
                 R"("media.navigator.streams.fake", false)",
                 R"("devtools.console.stdout.content", true)",
                 R"("browser.shell.checkDefaultBrowser", false)",
                 R"("browser.aboutwelcome.enabled", false)",
                 R"("datareporting.policy.dataSubmissionEnabled", false)",
                 R"("toolkit.telemetry.reportingpolicy.firstRun", false)",
                 R"("app.update.auto", false)",
                 R"("extensions.autoDisableScopes", 15)",
                 R"("network.connectivity-service.enabled", false)",
                 R"("network.captive-portal-service.enabled", false)",
             }) {
            prefs << "user_pref(" << pref << ");\n";
        }
    }
    auto browser = std::make_unique<Child>(
        std::vector<std::string>{firefox, "--headless", "--no-remote", "--profile", profile,
                                 "file://" + page},
        std::map<std::string, std::string>{{"HOME", session.home.path()},
                                           {"MOZ_CRASHREPORTER_DISABLE", "1"}},
        true);
    // The page's reports, one JSON object per line, in order; the next one within the guard.
    const auto nextReport = [&]() -> nlohmann::json {
        while (auto line = browser->readLine()) {
            const auto at = line->find("CORVANE {");
            if (at == std::string::npos) {
                continue;
            }
            // Firefox writes the logged text as a quoted string: its quotes come escaped.
            std::string text;
            const auto last = line->rfind('}');
            for (auto i = at + std::string_view("CORVANE ").size(); i <= last; ++i) {
                if ((*line)[i] == '\\' && i + 1 <= last) {
                    ++i;
                }
                text += (*line)[i];
            }
            auto report = nlohmann::json::parse(text, nullptr, false);
            if (report.is_object()) {
                return report;
            }
        }
        return nullptr;
    };
    auto first = nextReport();
    ASSERT_TRUE(first.is_object()) << "the page reported nothing";
    ASSERT_FALSE(first.contains("error")) << first.dump();
    const auto cameras = first["cameras"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(cameras.begin(), cameras.end(), "Corvane"), cameras.end())
        << first["cameras"].dump();
    EXPECT_EQ(first["width"], kWidth);
    EXPECT_EQ(first["height"], kHeight);
    // Nobody feeds the camera: the idle picture, after the browser's own conversions (YUV,
    // chroma subsampling) within a few steps.
    const int idleDifference = gridDifference(first["grid"], idlePicture());
    EXPECT_LE(idleDifference, 8);
    RecordProperty("idleDifference", std::to_string(idleDifference));

    // Of the node's formats Firefox settles on YUY2.
    const auto node = findNode();
    ASSERT_NE(node, nullptr);
    const auto& settled = node["info"]["params"]["Format"];
    ASSERT_TRUE(settled.is_array() && !settled.empty()) << node["info"]["params"].dump();
    EXPECT_EQ(settled[0].value("format", ""), "YUY2");

    // The host feeds: within the guard the page draws its frame. Its saturated colours come
    // back a little off (up to 13 steps measured here: Firefox turns YUV into RGB with
    // coefficients of its own), grey exactly, so the bound is wider than the idle picture's;
    // the idle picture is more than 100 steps away from it anywhere but in black.
    Child feeder({CORVANE_HOST_BINARY, "--headless", "--camera-backend=synthetic",
                  "--synthetic-still", "--virtual-camera=on"},
                 {}, true);
    const Frame host = hostFrame();
    int hostDifference = 256;
    int reports = 0;
    for (auto report = nextReport(); report.is_object() && hostDifference > 16 && reports < 60;
         report = nextReport(), ++reports) {
        hostDifference = gridDifference(report["grid"], host);
    }
    EXPECT_LE(hostDifference, 16) << "after " << reports << " reports";
    RecordProperty("hostDifference", std::to_string(hostDifference));
    end(feeder);
    end(*browser);
}

}  // namespace
}  // namespace corvane::e2e
