// The virtual camera across real processes: the extension daemon, a feeder built from
// VirtualCameraSink (this binary run again, so that the daemon knows it as the host), and
// viewers. Waits are on conditions, each with a generous guard.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <numeric>
#include <thread>

#include "app/virtual_camera/virtual_camera_sink.h"
#include "hostile.h"
#include "platform/cmio/socket/client.h"
#include "platform/cmio/socket/endpoint.h"
#include "process.h"
#include "support.h"
#include "tests/support/eventually.h"

namespace corvane::e2e {
namespace {

using cmio::ObjectID;
using cmio::testing::TempFolder;

constexpr std::uint32_t kMagic = 0x44465643;  // "CVFD": a feeder frame, followed by its number
constexpr std::uint64_t kIdleAfterNs = 500'000'000;
constexpr std::uint64_t kFrameIntervalNs = 33'333'334;
// The idle timer's own tick may run late on a loaded machine (sanitizers, parallel tests).
constexpr std::uint64_t kTickSlackNs = 50'000'000;

std::string self() {
    return cmio::socket::resolvedPath("/proc/self/exe");
}

std::uint8_t rowByte(int frame, int y) {
    return static_cast<std::uint8_t>(frame * 13 + y);
}

void paint(media::PixelBuffer& buffer, int frame) {
    media::ScopedPixelLock lock(buffer, media::LockFlags::readWrite);
    std::uint8_t* const base = lock.base();
    if (base == nullptr) {
        return;
    }
    for (int y = 0; y < buffer.height(); ++y) {
        std::memset(base + y * buffer.bytesPerRow(), rowByte(frame, y), buffer.bytesPerRow());
    }
    std::memcpy(base, &kMagic, 4);
    std::memcpy(base + 4, &frame, 4);
}

// The feeder's frame number, or -1 for anything else (the idle picture); `intact` tells
// whether every byte is what the feeder painted.
int feederFrame(const media::PixelBuffer& buffer, bool& intact) {
    media::ScopedPixelLock lock(const_cast<media::PixelBuffer&>(buffer),
                                media::LockFlags::readOnly);
    if (!lock.base()) {
        return -1;
    }
    std::uint32_t magic;
    int frame;
    std::memcpy(&magic, lock.base(), 4);
    std::memcpy(&frame, lock.base() + 4, 4);
    if (magic != kMagic) {
        return -1;
    }
    intact = true;
    for (int y = 0; y < buffer.height() && intact; ++y) {
        const std::uint8_t* row = lock.base() + y * buffer.bytesPerRow();
        const std::uint8_t want = rowByte(frame, y);
        for (std::size_t x = y == 0 ? 8 : 0; x < buffer.bytesPerRow(); ++x) {
            if (row[x] != want) {
                intact = false;
                break;
            }
        }
    }
    return frame;
}

// The peer process: feeds the sink on command ("frame K"), answering "sent K" or "drop K".
TEST(Peer, Feeder) {
    if (std::getenv("CORVANE_E2E_FEEDER") == nullptr) {
        GTEST_SKIP() << "runs only as the feeder of the end-to-end tests";
    }
    auto client = std::make_shared<cmio::socket::SocketCameraSystemClient>(
        cmio::socket::ClientOptions{*cmio::socket::defaultSocketPath(), log::makeStderrSink()});
    VirtualCameraSink sink(client, log::makeStderrSink(), dispatch::MonotonicClock::shared());
    if (auto error = sink.start()) {
        std::printf("error %s\n", error->description().c_str());
        std::fflush(stdout);
        return;
    }
    std::mutex noticeMutex;
    std::condition_variable noticeChanged;
    std::size_t notices = 0;
    const auto device = VirtualCameraSink::findDeviceID(*client);
    (void)client->setScheduledOutputHandler(client->deviceStreams(device.value_or(0)).at(1),
                                            [&](const cmio::ScheduledOutput&) {
                                                {
                                                    std::lock_guard lock(noticeMutex);
                                                    ++notices;
                                                }
                                                noticeChanged.notify_all();
                                            });
    std::printf("started\n");
    std::fflush(stdout);
    char line[64];
    while (std::fgets(line, sizeof(line), stdin)) {
        const std::string command = line;
        if (command == "await running\n" || command == "await stopped\n") {
            // Until the sink reaches that state (after the daemon came or went), bounded.
            const bool want = command == "await running\n";
            for (int i = 0; i < 2000 && sink.isRunning() != want; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::printf("%s\n", sink.isRunning() ? "running" : "stopped");
            std::fflush(stdout);
            continue;
        }
        int frame = 0;
        if (std::sscanf(line, "frame %d", &frame) != 1) {
            break;
        }
        if (!sink.isRunning()) {
            std::printf("drop %d\n", frame);
            std::fflush(stdout);
            continue;
        }
        auto buffer = sink.makePixelBuffer();
        // The queue's count may lag behind the daemon by a notice or two on a loaded
        // machine: the next scheduled-output notice comes after them.
        for (int attempt = 0; !buffer && attempt < 20; ++attempt) {
            std::unique_lock lock(noticeMutex);
            const std::size_t seen = notices;
            noticeChanged.wait_for(lock, std::chrono::seconds(1), [&] { return notices > seen; });
            lock.unlock();
            buffer = sink.makePixelBuffer();
        }
        if (!buffer) {
            std::printf("drop %d\n", frame);
        } else {
            paint(*buffer, frame);
            std::printf(sink.send(std::move(buffer)) ? "sent %d\n" : "drop %d\n", frame);
        }
        std::fflush(stdout);
    }
    sink.stop();
}

struct Seen {
    int frame = -1;  // -1: the idle picture
    bool intact = false;
    media::SampleTiming timing;
    std::uint64_t hostTime = 0;
};

class Viewer {
  public:
    explicit Viewer(const std::string& socketPath)
        : client_(std::make_shared<cmio::socket::SocketCameraSystemClient>(
              cmio::socket::ClientOptions{socketPath, log::makeStderrSink()})) {
        for (ObjectID d : client_->devices()) {
            if (client_->deviceName(d) == "Corvane") {
                device_ = d;
                output_ = client_->deviceStreams(d).at(0);
            }
        }
        EXPECT_EQ(client_->setFrameHandler(output_,
                                           [this](const cmio::ReceivedFrame& f) {
                                               Seen s;
                                               s.frame = feederFrame(*f.sampleBuffer->imageBuffer(),
                                                                     s.intact);
                                               s.timing = f.sampleBuffer->timing();
                                               s.hostTime = f.hostTimeInNanoseconds;
                                               {
                                                   std::lock_guard lock(mutex_);
                                                   seen_.push_back(s);
                                               }
                                               changed_.notify_all();
                                           }),
                  cmio::kStatusOK);
        EXPECT_EQ(client_->startStream(device_, output_), cmio::kStatusOK);
    }
    // The connection (and its reader thread) ends before the state its handler writes.
    ~Viewer() { client_.reset(); }
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    // Waits for a frame after index `from` that `match` accepts; its index, or -1.
    template <class Match>
    long waitFor(std::size_t from, Match match) {
        std::unique_lock lock(mutex_);
        long found = -1;
        changed_.wait_for(lock, cmio::testing::kPatience, [&] {
            for (std::size_t i = from; i < seen_.size(); ++i) {
                if (match(seen_[i])) {
                    found = static_cast<long>(i);
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    std::vector<Seen> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }

  private:
    std::shared_ptr<cmio::socket::SocketCameraSystemClient> client_;
    ObjectID device_ = 0;
    ObjectID output_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Seen> seen_;
};

class Daemon {
  public:
    // `wrapper` runs the daemon (a command line that ends by running its arguments).
    explicit Daemon(const std::string& hostExecutable, std::vector<std::string> wrapper = {})
        : hostExecutable_(hostExecutable),
          wrapper_(std::move(wrapper)),
          notice_(tmp_.path() + "/notify") {
        launch();
    }
    // Killed (as a crash would end it) and started again on the same socket path.
    void restart() {
        process_->kill(SIGKILL);
        process_->wait();
        launch();
    }
    std::map<std::string, std::string> environment() const {
        return {{"XDG_RUNTIME_DIR", tmp_.path()}, {"NOTIFY_SOCKET", notice_.path()}};
    }
    [[nodiscard]] bool ready() const { return ready_; }
    [[nodiscard]] std::string socketPath() const {
        return tmp_.path() + "/app.corvane.Ostrel/camera.sock";
    }
    [[nodiscard]] std::string runtimeDir() const { return tmp_.path(); }
    Child& process() { return *process_; }
    [[nodiscard]] std::size_t descriptors() const {
        return cmio::testing::openDescriptors(process_->pid());
    }
    // Error lines the daemon logged (to stderr: no journal in the test environment).
    [[nodiscard]] std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (auto& l : process_->stderrLines()) {
            if (l.find(" error: ") != std::string::npos) {
                out.push_back(l);
            }
        }
        return out;
    }

  private:
    void launch() {
        std::vector<std::string> argv = wrapper_;
        for (const char* arg : {CORVANE_EXTENSION_BINARY, "--no-loopback", "--host-executable"}) {
            argv.emplace_back(arg);
        }
        argv.push_back(hostExecutable_);
        process_ = std::make_unique<Child>(std::move(argv), environment(), false);
        ready_ = notice_.wait();
    }

    const std::string hostExecutable_;
    const std::vector<std::string> wrapper_;
    TempFolder tmp_;
    ReadyNotice notice_;
    std::unique_ptr<Child> process_;
    bool ready_ = false;
};

// Starts the feeder peer against `daemon`; null unless its sink started.
std::unique_ptr<Child> startFeeder(const Daemon& daemon) {
    auto env = daemon.environment();
    env["CORVANE_E2E_FEEDER"] = "1";
    auto feeder = std::make_unique<Child>(
        std::vector<std::string>{self(), "--gtest_filter=Peer.Feeder"}, env, true);
    std::optional<std::string> line;
    do {
        line = feeder->readLine();  // gtest prints its own lines first
    } while (line && *line != "started" && line->rfind("error", 0) != 0);
    return line == "started" ? std::move(feeder) : nullptr;
}

bool journalInUse() {
    return log::journalAvailable();
}

TEST(Link, FeederFramesReachTwoViewersUnchangedAndTheIdlePictureFollowsItsDeath) {
    Daemon daemon(self());
    ASSERT_TRUE(daemon.ready());
    Viewer a(daemon.socketPath()), b(daemon.socketPath());
    auto env = daemon.environment();
    env["CORVANE_E2E_FEEDER"] = "1";
    Child feeder({self(), "--gtest_filter=Peer.Feeder"}, env, true);
    std::optional<std::string> line;
    do {
        line = feeder.readLine();  // gtest prints its own lines first
    } while (line && *line != "started" && line->rfind("error", 0) != 0);
    ASSERT_EQ(line, "started");

    constexpr int kFrames = 30;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> window(
        kFrames);  // before command, after reply
    for (int k = 0; k < kFrames; ++k) {
        window[k].first = dispatch::MonotonicClock::shared().now();
        ASSERT_TRUE(feeder.writeLine("frame " + std::to_string(k)));
        ASSERT_EQ(feeder.readLine(), "sent " + std::to_string(k));
        window[k].second = dispatch::MonotonicClock::shared().now();
        for (Viewer* v : {&a, &b}) {
            ASSERT_GE(v->waitFor(0, [k](const Seen& s) { return s.frame == k; }), 0)
                << "frame " << k;
        }
    }
    feeder.kill(SIGKILL);
    feeder.wait();

    for (Viewer* v : {&a, &b}) {
        const auto seen = v->seen();
        std::vector<int> order;
        std::size_t last = 0;
        for (std::size_t i = 0; i < seen.size(); ++i) {
            if (seen[i].frame < 0) {
                continue;
            }
            const Seen& s = seen[i];
            order.push_back(s.frame);
            last = i;
            EXPECT_TRUE(s.intact) << "frame " << s.frame << " arrived changed";
            EXPECT_EQ(s.timing.duration, media::MediaTime::make(1, 30));
            EXPECT_FALSE(s.timing.decodeTimeStamp.valid);
            const std::uint64_t pts = media::nanoseconds(s.timing.presentationTimeStamp);
            EXPECT_GE(pts, window[s.frame].first);
            EXPECT_LE(pts, window[s.frame].second);
            EXPECT_GE(s.hostTime, pts);
        }
        std::vector<int> expected(kFrames);
        std::iota(expected.begin(), expected.end(), 0);
        EXPECT_EQ(order, expected) << "every frame, once, in order";

        // The idle picture follows the feeder's last frame by the half-second rule.
        const long idle = v->waitFor(last + 1, [](const Seen& s) { return s.frame < 0; });
        ASSERT_GE(idle, 0) << "no idle picture after the feeder died";
        const std::uint64_t gap = v->seen()[idle].hostTime - seen[last].hostTime;
        EXPECT_GE(gap, kIdleAfterNs);
        EXPECT_LE(gap, kIdleAfterNs + kFrameIntervalNs + kTickSlackNs);
        RecordProperty("idleGapNs", std::to_string(gap));
    }
}

// A daemon restart (a crash, an update, systemd's Restart=): the host notices, says it is not
// feeding, and feeds again by itself once the daemon is back.
TEST(Link, AfterTheDaemonRestartsTheHostFeedsAgainWithoutHelp) {
    Daemon daemon(self());
    ASSERT_TRUE(daemon.ready());
    auto feeder = startFeeder(daemon);
    ASSERT_TRUE(feeder);
    {
        Viewer before(daemon.socketPath());
        ASSERT_TRUE(feeder->writeLine("frame 0"));
        ASSERT_EQ(feeder->readLine(), "sent 0");
        ASSERT_GE(before.waitFor(0, [](const Seen& s) { return s.frame == 0; }), 0);
    }
    daemon.restart();
    ASSERT_TRUE(daemon.ready());
    ASSERT_TRUE(feeder->writeLine("await running"));
    ASSERT_EQ(feeder->readLine(), "running");
    Viewer after(daemon.socketPath());
    ASSERT_TRUE(feeder->writeLine("frame 1"));
    ASSERT_EQ(feeder->readLine(), "sent 1");
    EXPECT_GE(after.waitFor(0, [](const Seen& s) { return s.frame == 1; }), 0)
        << "host frames reach viewers of the new daemon";
    // Gone again for good: every frame is reported dropped, none as sent.
    daemon.process().kill(SIGKILL);
    daemon.process().wait();
    ASSERT_TRUE(feeder->writeLine("await stopped"));
    ASSERT_EQ(feeder->readLine(), "stopped");
    ASSERT_TRUE(feeder->writeLine("frame 2"));
    EXPECT_EQ(feeder->readLine(), "drop 2");
}

// A host that comes and goes, and a probe that only looks whether the daemon serves, are
// ordinary events: nothing is logged as an error, and a clean exit removes the socket file.
TEST(Link, ClientsThatLeaveAreNoErrorAndACleanExitRemovesTheSocket) {
    Daemon daemon(self());
    ASSERT_TRUE(daemon.ready());
    for (int round = 0; round < 2; ++round) {
        auto feeder = startFeeder(daemon);
        ASSERT_TRUE(feeder);
        ASSERT_TRUE(feeder->writeLine("frame " + std::to_string(round)));
        ASSERT_EQ(feeder->readLine(), "sent " + std::to_string(round));
        feeder->kill(SIGTERM);
        feeder->wait();
        if (!journalInUse()) {
            // The daemon has seen this host go before anything else happens: a stop that
            // overtook it would end the host's request as the daemon's own stop instead.
            const auto leftSoFar = [&] {
                std::size_t left = 0;
                for (const auto& line : daemon.process().stderrLines()) {
                    left += line.find("the host left (client ") != std::string::npos ? 1 : 0;
                }
                return left;
            };
            ASSERT_TRUE(corvane::testing::eventually([&] {
                return leftSoFar() == static_cast<std::size_t>(round) + 1;
            })) <<
                [&] {
                    std::string all;
                    for (const auto& line : daemon.process().stderrLines()) {
                        all += line + "\n";
                    }
                    return all;
                }();
        }
    }
    for (int probe = 0; probe < 3; ++probe) {
        (void)cmio::socket::connectTo(daemon.socketPath());  // connects and closes at once
    }
    cmio::socket::SocketCameraSystemClient last({daemon.socketPath(), log::makeStderrSink()});
    ASSERT_EQ(last.devices().size(), 1u);
    daemon.process().kill(SIGTERM);
    const int status = daemon.process().wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    if (!journalInUse()) {
        EXPECT_EQ(daemon.errors(), std::vector<std::string>{});
        // Each host that quit is told as such, and not as a request that failed.
        std::size_t left = 0;
        for (const auto& line : daemon.process().stderrLines()) {
            EXPECT_EQ(line.find("consumeSampleBuffer failed"), std::string::npos) << line;
            left += line.find("the host left (client ") != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(left, 2u);
    }
    struct stat st {};
    EXPECT_NE(::stat(daemon.socketPath().c_str(), &st), 0) << "the socket file stays behind";
}

TEST(Link, AProgramThatIsNotTheHostIsRefusedAsSink) {
    Daemon daemon("/nonexistent/ostrel");
    ASSERT_TRUE(daemon.ready());
    auto client = std::make_shared<cmio::socket::SocketCameraSystemClient>(
        cmio::socket::ClientOptions{daemon.socketPath(), log::makeStderrSink()});
    auto logSink = std::make_shared<log::MemorySink>();
    VirtualCameraSink sink(client, logSink, dispatch::MonotonicClock::shared());
    const auto error = sink.start();
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, StartError::startFailed(cmio::kStatusIllegalOperation));
    EXPECT_FALSE(sink.isRunning());
}

TEST(Link, HostileInputCostsOnlyThatConnection) {
    Daemon daemon(self());
    ASSERT_TRUE(daemon.ready());
    Viewer viewer(daemon.socketPath());
    ASSERT_GE(viewer.waitFor(0, [](const Seen&) { return true; }), 0);
    cmio::socket::SocketCameraSystemClient probe({daemon.socketPath(), log::makeStderrSink()});
    const auto devices = probe.devices();
    ASSERT_EQ(devices.size(), 1u);
    const ObjectID output = probe.deviceStreams(devices[0]).at(0);
    const ObjectID sink = probe.deviceStreams(devices[0]).at(1);
    const std::size_t baseline = daemon.descriptors();
    for (const auto& h : cmio::socket::hostileInputs()) {
        SCOPED_TRACE(h.name);
        const std::size_t errorsBefore = daemon.errors().size();
        const std::size_t linesBefore = daemon.process().stderrLines().size();
        {
            UniqueFd fd = cmio::socket::connectTo(daemon.socketPath());
            ASSERT_TRUE(fd);
            timeval guard{30, 0};
            ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
            cmio::socket::Packet p;
            auto readOne = [&] {
                return cmio::socket::receivePacket(fd.get(), cmio::wire::kMaxPacketSize, p,
                                                   false) == cmio::socket::ReceiveStatus::packet;
            };
            if (h.openQueue) {
                cmio::socket::sendRaw(fd.get(), cmio::wire::encode(cmio::wire::Hello{}));
                ASSERT_TRUE(readOne());
                cmio::socket::sendRaw(fd.get(),
                                      cmio::wire::encode(cmio::wire::OpenBufferQueue{1, sink}));
                ASSERT_TRUE(readOne());
            }
            h.send(fd.get(), sink);
            while (readOne()) {
            }
        }
        ASSERT_TRUE(probe.streamProperties(output, {cmio::PropertyName::streamFrameDuration}));
        // The daemon closes the hostile connection in its own time (the probe's round trip
        // goes through another): the count comes back to where it was.
        EXPECT_TRUE(corvane::testing::eventually([&] { return daemon.descriptors() == baseline; }))
            << daemon.descriptors() << " descriptors, " << baseline << " before";
        if (!journalInUse()) {
            ASSERT_TRUE(daemon.process().waitForStderr(h.expect, linesBefore));
            const auto errors = daemon.errors();
            ASSERT_EQ(errors.size(), errorsBefore + 1);
            EXPECT_NE(errors.back().find(h.expect), std::string::npos) << errors.back();
        }
    }
    // The viewer is still served.
    const std::size_t before = viewer.seen().size();
    EXPECT_GE(viewer.waitFor(before, [](const Seen&) { return true; }), 0);
}

TEST(Link, AViewerKilledCostsOnlyItsConnection) {
    Daemon daemon(self());
    ASSERT_TRUE(daemon.ready());
    cmio::socket::SocketCameraSystemClient probe({daemon.socketPath(), log::makeStderrSink()});
    ASSERT_EQ(probe.devices().size(), 1u);
    const std::size_t baseline = daemon.descriptors();
    Viewer survivor(daemon.socketPath());
    // Once a frame came, the idle picture's font files are open too.
    ASSERT_GE(survivor.waitFor(0, [](const Seen&) { return true; }), 0);
    const std::size_t withSurvivor = daemon.descriptors();
    std::size_t linesBefore = 0;
    {
        Child view({CORVANE_VIEW_BINARY, "--count", "1000000"}, daemon.environment(), false);
        ASSERT_TRUE(daemon.process().waitForStderr("connected: pid " + std::to_string(view.pid())));
        linesBefore = daemon.process().stderrLines().size();
        view.kill(SIGKILL);
        view.wait();
    }
    ASSERT_TRUE(daemon.process().waitForStderr("disconnected", linesBefore));
    // A round trip: the daemon has finished with the killed viewer's connection.
    ASSERT_TRUE(probe.streamProperties(probe.deviceStreams(probe.devices().at(0)).at(0),
                                       {cmio::PropertyName::streamFrameDuration}));
    EXPECT_EQ(daemon.descriptors(), withSurvivor);
    const std::size_t before = survivor.seen().size();
    EXPECT_GE(survivor.waitFor(before, [](const Seen&) { return true; }), 0);
    EXPECT_GE(withSurvivor, baseline);
}

TEST(Link, CorvaneViewWritesPngY4mAndStatistics) {
    Daemon daemon(self());
    ASSERT_TRUE(daemon.ready());
    TempFolder out;
    const std::string png = out.path() + "/last.png";
    {
        Child view({CORVANE_VIEW_BINARY, "--count", "3", "--png", png, "--stats"},
                   daemon.environment(), false);
        const int status = view.wait();
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        // The summary line, e.g. "frames 3, 30.02 fps, delay median 2.402 ms, p99 2.611 ms".
        EXPECT_TRUE(view.waitForStderr("frames 3, "));
        bool stats = false;
        for (const auto& l : view.stderrLines()) {
            stats =
                stats || (l.find("frames 3,") != std::string::npos &&
                          l.find("fps") != std::string::npos && l.find("p99") != std::string::npos);
        }
        EXPECT_TRUE(stats);
    }
    std::ifstream in(png, std::ios::binary);
    std::vector<unsigned char> head(24);
    in.read(reinterpret_cast<char*>(head.data()), 24);
    ASSERT_TRUE(in);
    EXPECT_EQ(std::memcmp(head.data(), "\x89PNG\r\n\x1a\n", 8), 0);
    EXPECT_EQ((head[16] << 24 | head[17] << 16 | head[18] << 8 | head[19]), 1920);
    EXPECT_EQ((head[20] << 24 | head[21] << 16 | head[22] << 8 | head[23]), 1080);

    Child y4m({CORVANE_VIEW_BINARY, "--count", "2", "--y4m"}, daemon.environment(), true);
    const std::string stream = y4m.readAll();
    y4m.wait();
    const std::string header = "YUV4MPEG2 W1920 H1080 F30:1 Ip A1:1 C420jpeg\n";
    ASSERT_EQ(stream.substr(0, header.size()), header);
    EXPECT_EQ(stream.size(), header.size() + 2 * (6 + 1920 * 1080 * 3 / 2));
    EXPECT_EQ(stream.substr(header.size(), 6), "FRAME\n");
}

TEST(Link, CorvaneViewEndsWithAClearMessageWhenTheCameraGoesAway) {
    Daemon daemon(self());
    ASSERT_TRUE(daemon.ready());
    Child view({CORVANE_VIEW_BINARY, "--y4m"}, daemon.environment(), true);
    // The stream's header comes with its first frame: the viewer watches.
    ASSERT_EQ(view.readLine().value_or("").rfind("YUV4MPEG2 ", 0), 0U);
    daemon.process().kill(SIGKILL);
    (void)view.readAll();
    const int status = view.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(view.waitForStderr("corvane-view: the camera went away after"))
        << ::testing::PrintToString(view.stderrLines());
}

// The daemon serves as many viewers as its descriptors allow, and 32 with few of them. This
// process is not the host here, so its connections take the slots that viewers share.
TEST(Link, CorvaneViewWithEverySlotTakenSaysTheCameraIsBusy) {
    Daemon daemon("/nonexistent/ostrel", {"/usr/bin/prlimit", "--nofile=100:100"});
    ASSERT_TRUE(daemon.ready());
    std::vector<std::unique_ptr<cmio::socket::SocketCameraSystemClient>> slots;
    for (int i = 0; i < 32; ++i) {
        slots.push_back(std::make_unique<cmio::socket::SocketCameraSystemClient>(
            cmio::socket::ClientOptions{daemon.socketPath(), log::makeStderrSink()}));
        ASSERT_EQ(slots.back()->devices().size(), 1u) << "slot " << i;
    }
    Child view({CORVANE_VIEW_BINARY, "--count", "1"}, daemon.environment(), false);
    const int status = view.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    EXPECT_TRUE(view.waitForStderr("the \"Corvane\" camera is busy"))
        << ::testing::PrintToString(view.stderrLines());
    EXPECT_TRUE(view.waitForStderr("at most 32 applications"));
    for (const auto& line : view.stderrLines()) {
        EXPECT_EQ(line.find("no \"Corvane\" camera found"), std::string::npos) << line;
    }

    // A slot that frees up lets the next viewer watch.
    slots.pop_back();
    Child next({CORVANE_VIEW_BINARY, "--count", "1"}, daemon.environment(), false);
    const int nextStatus = next.wait();
    ASSERT_TRUE(WIFEXITED(nextStatus));
    EXPECT_EQ(WEXITSTATUS(nextStatus), 0) << ::testing::PrintToString(next.stderrLines());
}

TEST(Link, CorvaneViewWithoutTheCameraSaysSoAndFails) {
    TempFolder empty;
    Child view({CORVANE_VIEW_BINARY, "--count", "1"}, {{"XDG_RUNTIME_DIR", empty.path()}}, false);
    const int status = view.wait();
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    ASSERT_TRUE(view.waitForStderr("no \"Corvane\" camera found"));
}

}  // namespace
}  // namespace corvane::e2e
