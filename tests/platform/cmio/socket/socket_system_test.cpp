// The socket camera system end to end inside one process: the daemon side with a small
// extension, clients over a real socket, and raw sockets playing hostile clients.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <filesystem>
#include <future>
#include <thread>

#include "hostile.h"
#include "platform/base/bundle_identifier.h"
#include "platform/cmio/socket/client.h"
#include "platform/cmio/socket/endpoint.h"
#include "platform/cmio/socket/server.h"
#include "platform/cmio/socket/transport.h"
#include "platform/cmio/socket/wire.h"
#include "platform/media/pixel_buffer_pool.h"
#include "support.h"
#include "test_extension.h"

namespace corvane::cmio::socket {
namespace {

using cmio::testing::FrameCollector;
using cmio::testing::TempFolder;
using cmio::testing::TestExtension;
using cmio::testing::WaitableSink;

constexpr int kWidth = 64;
constexpr int kHeight = 16;

std::uint8_t patternByte(int frame, std::size_t i) {
    return static_cast<std::uint8_t>(frame * 7 + i * 3);
}

class SocketSystemTest : public ::testing::Test {
  protected:
    void startServer(std::string hostExecutable,
                     std::chrono::nanoseconds stallTimeout = std::chrono::milliseconds(300)) {
        std::string error;
        UniqueFd listener = listenForClients(path_, error);
        ASSERT_TRUE(listener) << error;
        ServerOptions options;
        options.hostExecutable = std::move(hostExecutable);
        options.logSink = sink_;
        options.maxClients = 8;
        options.stallTimeout = stallTimeout;
        options.clock = &clock_;
        server_ = SocketCameraServer::create(std::move(listener), options);
        extension_ = std::make_unique<TestExtension>(*server_);
        extension_->start();
    }
    void SetUp() override { startServer(resolvedPath("/proc/self/exe")); }
    void TearDown() override {
        server_->stop();
        extension_.reset();
        server_.reset();
    }

    std::shared_ptr<SocketCameraSystemClient> connect() {
        return std::make_shared<SocketCameraSystemClient>(ClientOptions{path_, sink_});
    }

    struct Ids {
        ObjectID device = 0, output = 0, sink = 0;
    };
    static Ids ids(CameraSystemClient& c) {
        Ids out;
        for (ObjectID d : c.devices()) {
            if (c.deviceName(d) == "Corvane") {
                out.device = d;
                auto s = c.deviceStreams(d);
                if (s.size() == 2) {
                    out.output = s[0];
                    out.sink = s[1];
                }
            }
        }
        return out;
    }

    std::shared_ptr<CameraSystemClient> startViewer(FrameCollector& frames) {
        auto viewer = connect();
        const Ids i = ids(*viewer);
        EXPECT_EQ(viewer->setFrameHandler(i.output, frames.handler()), kStatusOK);
        EXPECT_EQ(viewer->startStream(i.device, i.output), kStatusOK);
        return viewer;
    }

    // A started feeder: its queue and a pool of small shareable buffers.
    // Scheduled-output notices; each comes after the notice that its frame left the queue.
    struct Notices {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<ScheduledOutput> seen;
        bool waitFor(std::size_t n) {
            std::unique_lock lock(mutex);
            return changed.wait_for(lock, cmio::testing::kPatience,
                                    [&] { return seen.size() >= n; });
        }
    };
    struct Feeder {
        std::shared_ptr<CameraSystemClient> client;
        std::shared_ptr<BufferQueue> queue;
        std::shared_ptr<media::PixelBufferPool> pool;
        std::shared_ptr<Notices> notices = std::make_shared<Notices>();
    };
    Feeder startFeeder() {
        Feeder f;
        f.client = connect();
        const Ids i = ids(*f.client);
        EXPECT_EQ(f.client->setScheduledOutputHandler(i.sink,
                                                      [n = f.notices](const ScheduledOutput& o) {
                                                          {
                                                              std::lock_guard lock(n->mutex);
                                                              n->seen.push_back(o);
                                                          }
                                                          n->changed.notify_all();
                                                      }),
                  kStatusOK);
        EXPECT_EQ(f.client->copyBufferQueue(i.sink, f.queue), kStatusOK);
        EXPECT_EQ(f.client->startStream(i.device, i.sink), kStatusOK);
        f.pool = media::PixelBufferPool::create(
            {kWidth, kHeight, media::kPixelFormat32BGRA, true, false});
        return f;
    }
    static bool feed(Feeder& f, int frame) {
        auto buffer = f.pool->createPixelBuffer().buffer;
        {
            media::ScopedPixelLock lock(*buffer, media::LockFlags::readWrite);
            for (std::size_t i = 0; i < buffer->dataSize(); ++i) {
                lock.base()[i] = patternByte(frame, i);
            }
        }
        const media::SampleTiming timing{
            media::MediaTime::make(1, 30),
            media::MediaTime::make(1'000'000'000 + frame * 33'333'333, 1'000'000'000),
            media::MediaTime::invalid()};
        return f.queue &&
               f.queue->enqueue(media::SampleBuffer::createForImageBuffer(
                   buffer, true, media::VideoFormatDescription::forImageBuffer(*buffer), timing));
    }

    // Starts at the real clock's time and follows it, unless a test moves it on.
    struct FollowingClock final : dispatch::Clock {
        std::uint64_t now() const override {
            return dispatch::MonotonicClock::shared().now() + ahead.load();
        }
        std::atomic<std::uint64_t> ahead{0};
    };
    FollowingClock clock_;
    TempFolder tmp_;
    const std::string path_ = tmp_.path() + "/app.corvane.Ostrel/camera.sock";
    std::shared_ptr<WaitableSink> sink_ = std::make_shared<WaitableSink>();
    std::shared_ptr<SocketCameraServer> server_;
    std::unique_ptr<TestExtension> extension_;
};

TEST_F(SocketSystemTest, ClientsSeeTheDeviceItsStreamsAndProperties) {
    auto client = connect();
    const auto devices = client->devices();
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(client->deviceName(devices[0]), "Corvane");
    EXPECT_EQ(client->deviceModel(devices[0]), "Corvane Camera Extension");
    const auto streams = client->deviceStreams(devices[0]);
    ASSERT_EQ(streams.size(), 2u);
    EXPECT_EQ(client->streamName(streams[0]), "Corvane.Video");
    EXPECT_EQ(client->streamName(streams[1]), "Corvane.Video.Sink");
    const PropertySet wanted = {PropertyName::streamSinkBufferQueueSize,
                                PropertyName::streamFrameDuration};
    EXPECT_EQ(client->streamProperties(streams[1], wanted)->sinkBufferQueueSize, 3u);
    EXPECT_EQ(client->streamProperties(streams[0], wanted)->sinkBufferQueueSize, std::nullopt);
    EXPECT_EQ(client->streamProperties(streams[0], wanted)->frameDuration,
              media::MediaTime::make(1, 30));
    EXPECT_EQ(client->streamProperties(999, wanted), std::nullopt);
    EXPECT_EQ(client->deviceName(999), std::nullopt);
    std::shared_ptr<BufferQueue> queue;
    EXPECT_EQ(client->copyBufferQueue(streams[0], queue), kStatusIllegalOperation);
    EXPECT_EQ(client->startStream(devices[0], 999), kStatusBadObject);
    EXPECT_EQ(client->stopStream(devices[0], streams[0]),
              kStatusIllegalOperation);  // never started
}

TEST_F(SocketSystemTest, HostFramesReachEveryViewerUnchangedWithoutCopies) {
    FrameCollector a, b;
    auto viewerA = startViewer(a);
    auto viewerB = startViewer(b);
    Feeder feeder = startFeeder();
    ASSERT_EQ(feeder.queue->capacity(), 3);
    constexpr int kFrames = 12;
    for (int n = 0; n < kFrames; ++n) {
        ASSERT_TRUE(feed(feeder, n));
        ASSERT_TRUE(a.waitFor(n + 1) && b.waitFor(n + 1)) << "frame " << n;
        ASSERT_TRUE(feeder.notices->waitFor(n + 1));
    }
    for (auto* frames : {&a, &b}) {
        const auto got = frames->entries();
        ASSERT_EQ(got.size(), static_cast<std::size_t>(kFrames));
        for (int n = 0; n < kFrames; ++n) {
            for (std::size_t i = 0; i < got[n].head.size(); ++i) {
                ASSERT_EQ(got[n].head[i], patternByte(n, i)) << "frame " << n << " byte " << i;
            }
            EXPECT_EQ(got[n].timing.presentationTimeStamp,
                      media::MediaTime::make(1'000'000'000 + n * 33'333'333, 1'000'000'000));
            EXPECT_EQ(got[n].timing.duration, media::MediaTime::make(1, 30));
            EXPECT_FALSE(got[n].timing.decodeTimeStamp.valid);
            EXPECT_EQ(got[n].hostTime, media::nanoseconds(got[n].timing.presentationTimeStamp));
            EXPECT_FALSE(got[n].writable) << "viewers map frames read-only";
        }
    }
    // Both viewers map the very memory the feeder filled.
    std::set<ino_t> feederInodes;
    for (auto& e : a.entries()) {
        feederInodes.insert(e.inode);
    }
    EXPECT_LE(feederInodes.size(), feeder.pool->allocatedCount());
    EXPECT_EQ(a.entries().back().inode, b.entries().back().inode);
    EXPECT_EQ(extension_->framesConsumed.load(), kFrames);
    std::lock_guard lock(feeder.notices->mutex);
    ASSERT_EQ(feeder.notices->seen.size(), static_cast<std::size_t>(kFrames));
    for (int n = 0; n < kFrames; ++n) {
        EXPECT_EQ(feeder.notices->seen[n].sequenceNumber, static_cast<std::uint64_t>(n + 1));
    }
}

TEST_F(SocketSystemTest, BuffersReturnToTheFeederOnlyWhenEveryViewerReleasedThem) {
    FrameCollector holding(true);
    auto viewer = startViewer(holding);
    Feeder feeder = startFeeder();
    ASSERT_TRUE(feed(feeder, 0));
    ASSERT_TRUE(holding.waitFor(1));
    // Still held by the viewer process: not back in the pool.
    EXPECT_EQ(feeder.pool->outstandingCount(), 1u);
    holding.releaseAll();
    const auto deadline = std::chrono::steady_clock::now() + cmio::testing::kPatience;
    while (feeder.pool->outstandingCount() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(feeder.pool->outstandingCount(), 0u);
    EXPECT_EQ(feeder.queue->count(), 0);
}

TEST_F(SocketSystemTest, StalledViewerLosesFramesAloneAndIsDisconnected) {
    FrameCollector stalled(true), healthy;
    auto slow = startViewer(stalled);
    auto fast = startViewer(healthy);
    Feeder feeder = startFeeder();
    for (int n = 0; n < 8; ++n) {
        ASSERT_TRUE(feed(feeder, n));
        ASSERT_TRUE(healthy.waitFor(n + 1));
        ASSERT_TRUE(feeder.notices->waitFor(n + 1));
    }
    ASSERT_TRUE(stalled.waitFor(2));
    EXPECT_EQ(stalled.entries().size(), 2u) << "at most two frames wait for a viewer";
    ASSERT_TRUE(sink_->waitForErrors(1));
    EXPECT_NE(sink_->errors().front().find("viewer stalled"), std::string::npos);
    // The others go on.
    ASSERT_TRUE(feed(feeder, 8));
    EXPECT_TRUE(healthy.waitFor(9));
    stalled.releaseAll();
}

class RefusingHostTest : public SocketSystemTest {
  protected:
    void SetUp() override { startServer("/nonexistent/ostrel"); }
};

class PatientServerTest : public SocketSystemTest {
  protected:
    void SetUp() override { startServer(resolvedPath("/proc/self/exe"), std::chrono::hours(1)); }
};

// Slow viewers that joined one after another each hold different frames. Those frames must
// not keep the feeder's buffers: its memory may not depend on how the viewers behave.
TEST_F(PatientServerTest, FramesHeldBySlowViewersDoNotHoldTheFeedersBuffers) {
    FrameCollector healthy;
    auto fast = startViewer(healthy);
    Feeder feeder = startFeeder();
    std::vector<std::unique_ptr<FrameCollector>> slowFrames;
    std::vector<std::shared_ptr<CameraSystemClient>> slow;
    constexpr int kSlow = 6;
    int fed = 0;
    auto feedOne = [&] {
        ASSERT_TRUE(feed(feeder, fed));
        ++fed;
        ASSERT_TRUE(healthy.waitFor(static_cast<std::size_t>(fed)));
        ASSERT_TRUE(feeder.notices->waitFor(static_cast<std::size_t>(fed)));
    };
    for (int v = 0; v < kSlow; ++v) {
        slowFrames.push_back(std::make_unique<FrameCollector>(true));
        slow.push_back(startViewer(*slowFrames.back()));
        feedOne();
        feedOne();
        ASSERT_TRUE(slowFrames.back()->waitFor(2));
    }
    for (int n = 0; n < 4; ++n) {
        feedOne();
    }
    // Round trips on the feeder's connection: the releases of this turn have gone out.
    for (int n = 0; n < 3; ++n) {
        ASSERT_TRUE(feeder.client->streamProperties(ids(*feeder.client).sink,
                                                    {PropertyName::streamFrameDuration}));
    }
    // The newest two frames may still be held by every slow viewer, the one the extension
    // handles now by it: never one pair per slow viewer.
    EXPECT_LE(feeder.pool->outstandingCount(), 4U) << "with " << kSlow << " slow viewers";
    EXPECT_EQ(healthy.entries().size(), static_cast<std::size_t>(fed)) << "the fast one got all";
    for (auto& frames : slowFrames) {
        EXPECT_EQ(frames->entries().size(), 2U);
        frames->releaseAll();
    }
}

TEST_F(SocketSystemTest, ClientThatGoesAwayStopsWhatItStarted) {
    FrameCollector frames;
    auto viewer = startViewer(frames);
    {
        Feeder feeder = startFeeder();
        ASSERT_TRUE(feed(feeder, 0));
        ASSERT_TRUE(frames.waitFor(1));
        EXPECT_TRUE(extension_->sinkStarted.load());
    }
    // Any later request is answered after the server handled the disconnect.
    auto probe = connect();
    ASSERT_EQ(probe->devices().size(), 1u);
    const auto deadline = std::chrono::steady_clock::now() + cmio::testing::kPatience;
    while (extension_->sinkStops.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(extension_->sinkStops.load(), 1);
    EXPECT_FALSE(extension_->sinkStarted.load());
    EXPECT_EQ(extension_->streaming.load(), 1);
}

// A request the extension makes for a feeder that has already gone (its loop raced the
// disconnect) is answered as the end of that feed, as one made just before would have
// been, instead of waiting for the server to stop.
TEST_F(SocketSystemTest, AConsumeRequestAfterItsClientWentIsAnsweredAsTheEndOfItsFeed) {
    FrameCollector frames;
    auto viewer = startViewer(frames);
    ClientPtr gone;
    {
        Feeder feeder = startFeeder();
        ASSERT_TRUE(feed(feeder, 0));
        ASSERT_TRUE(frames.waitFor(1));
        gone = extension_->sinkClient();
    }
    ASSERT_TRUE(gone);
    const auto deadline = std::chrono::steady_clock::now() + cmio::testing::kPatience;
    while (extension_->sinkStops.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    ASSERT_EQ(extension_->sinkStops.load(), 1);
    auto answer = std::make_shared<std::promise<ConsumeResult>>();
    extension_->sinkStream->consumeSampleBuffer(
        gone, [answer](ConsumeResult r) { answer->set_value(std::move(r)); });
    auto future = answer->get_future();
    ASSERT_EQ(future.wait_for(cmio::testing::kPatience), std::future_status::ready);
    const ConsumeResult result = future.get();
    EXPECT_FALSE(result.sampleBuffer);
    ASSERT_TRUE(result.error);
    EXPECT_EQ(result.error->code, kErrorClientDisconnected);
}

TEST_F(SocketSystemTest, InProcessWatchersCountAsViewersAndGetTheFramesAsSent) {
    auto tap = server_->outputTap();
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<SampleBufferPtr> got;
    auto watch = tap->watch([&](const ReceivedFrame& f) {
        {
            std::lock_guard lock(mutex);
            got.push_back(f.sampleBuffer);
        }
        changed.notify_all();
    });
    ASSERT_TRUE(watch);
    EXPECT_EQ(extension_->streaming.load(), 1) << "a watch is one more watcher";
    auto second = tap->watch([](const ReceivedFrame&) {});
    ASSERT_TRUE(second);
    EXPECT_EQ(extension_->streaming.load(), 2);

    // Sent on the output stream, the frame reaches the watcher as that very sample buffer.
    auto pool =
        media::PixelBufferPool::create({kWidth, kHeight, media::kPixelFormat32BGRA, true, false});
    auto buffer = pool->createPixelBuffer().buffer;
    auto sample = media::SampleBuffer::createForImageBuffer(
        buffer, true, media::VideoFormatDescription::forImageBuffer(*buffer),
        {media::MediaTime::make(1, 30), media::MediaTime::make(1, 1), media::MediaTime::invalid()});
    extension_->outputStream->sendSampleBuffer(sample, 0, 1'000'000'000);
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, cmio::testing::kPatience, [&] { return !got.empty(); }));
        EXPECT_EQ(got.front(), sample);
        got.clear();
    }
    // A host frame goes the same way, without a round trip through the socket.
    Feeder feeder = startFeeder();
    ASSERT_TRUE(feed(feeder, 0));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, cmio::testing::kPatience, [&] { return !got.empty(); }));
        EXPECT_EQ(got.front()->imageBuffer()->width(), kWidth);
        got.clear();
    }
    second.reset();
    watch.reset();
    // Its stop reaches the stream on the service thread; a round trip waits for it.
    auto probe = connect();
    ASSERT_TRUE(probe->streamProperties(ids(*probe).output, {PropertyName::streamFrameDuration}));
    EXPECT_EQ(extension_->streaming.load(), 0);
    extension_->outputStream->sendSampleBuffer(sample, 0, 2'000'000'000);
    ASSERT_TRUE(probe->streamProperties(ids(*probe).output, {PropertyName::streamFrameDuration}));
    std::lock_guard lock(mutex);
    EXPECT_TRUE(got.empty()) << "no frame after the watch ended";
}

TEST_F(RefusingHostTest, AClientThatIsNotTheHostCannotFeedTheSink) {
    auto client = connect();
    const Ids i = ids(*client);
    std::shared_ptr<BufferQueue> queue;
    EXPECT_EQ(client->copyBufferQueue(i.sink, queue), kStatusOK);
    EXPECT_EQ(client->startStream(i.device, i.sink), kStatusIllegalOperation);
    EXPECT_EQ(extension_->sinkStarts.load(), 0);
    // Watching is open to everyone.
    EXPECT_EQ(client->startStream(i.device, i.output), kStatusOK);
}

// Reads one packet (blocking, with a guard timeout); false when the connection ended.
bool readOne(int fd, Packet& p) {
    return receivePacket(fd, wire::kMaxPacketSize, p, false) == ReceiveStatus::packet;
}

// A process that connects as the host, then forks and feeds from the child (after exec'ing
// the host binary in the parent, say): only messages of the verified process count.
TEST_F(SocketSystemTest, FeedingFromAnotherProcessOnTheHostsConnectionIsRefused) {
    auto probe = connect();
    const Ids i = ids(*probe);
    UniqueFd fd = connectTo(path_);
    ASSERT_TRUE(fd);
    timeval guard{20, 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
    Packet p;
    sendRaw(fd.get(), wire::encode(wire::Hello{}));
    ASSERT_TRUE(readOne(fd.get(), p));  // catalog
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const auto open = wire::encode(wire::OpenBufferQueue{1, i.sink});
        const auto start = wire::encode(wire::StartStream{2, i.device, i.sink});
        const bool sent = sendPacket(fd.get(), open, {}, false) == SendStatus::sent &&
                          sendPacket(fd.get(), start, {}, false) == SendStatus::sent;
        ::_exit(sent ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    while (readOne(fd.get(), p)) {
    }
    ASSERT_TRUE(probe->streamProperties(i.output, {PropertyName::streamFrameDuration}));
    EXPECT_EQ(extension_->sinkStarts.load(), 0);
    const auto errors = sink_->errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("other than the verified host"), std::string::npos) << errors[0];
}

TEST_F(SocketSystemTest, HostileInputClosesOnlyThatClientWithOneErrorLine) {
    FrameCollector frames;
    auto viewer = startViewer(frames);
    auto probe = connect();
    const ObjectID sink = ids(*probe).sink;
    const ObjectID output = ids(*probe).output;
    const std::size_t baseline = cmio::testing::openDescriptors(::getpid());
    for (const Hostile& h : hostileInputs()) {
        SCOPED_TRACE(h.name);
        sink_->clear();
        {
            UniqueFd fd = connectTo(path_);
            ASSERT_TRUE(fd);
            timeval guard{20, 0};
            ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof(guard));
            Packet p;
            if (h.openQueue) {
                sendRaw(fd.get(), wire::encode(wire::Hello{}));
                ASSERT_TRUE(readOne(fd.get(), p));  // catalog
                sendRaw(fd.get(), wire::encode(wire::OpenBufferQueue{1, sink}));
                ASSERT_TRUE(readOne(fd.get(), p));
            }
            h.send(fd.get(), sink);
            // Whatever is still answered, the connection then ends.
            while (readOne(fd.get(), p)) {
            }
        }
        // A round trip on another connection: the server has finished with the hostile one.
        ASSERT_TRUE(probe->streamProperties(output, {PropertyName::streamFrameDuration}));
        const auto errors = sink_->errors();
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_NE(errors[0].find(h.expect), std::string::npos) << errors[0];
        EXPECT_EQ(cmio::testing::openDescriptors(::getpid()), baseline);
    }
    // The viewer was served throughout.
    EXPECT_EQ(server_->counters().connections, 2u);
}

TEST_F(RefusingHostTest, ConnectionsThatNeverSayHelloAreClosedInTime) {
    auto probe = connect();
    ASSERT_EQ(probe->devices().size(), 1u);
    std::vector<UniqueFd> silent;
    for (int i = 0; i < 7; ++i) {
        silent.push_back(connectTo(path_));
    }
    ASSERT_TRUE(probe->streamProperties(ids(*probe).output, {PropertyName::streamFrameDuration}));
    EXPECT_EQ(server_->counters().connections, 8u) << "every slot taken";
    clock_.ahead += 6'000'000'000;  // past the hello timeout
    // The next loop turn (this round trip brings one) closes them.
    ASSERT_TRUE(probe->streamProperties(ids(*probe).output, {PropertyName::streamFrameDuration}));
    EXPECT_EQ(server_->counters().connections, 1u);
    ASSERT_TRUE(sink_->waitForErrors(7));
    EXPECT_NE(sink_->errors().front().find("no hello in time"), std::string::npos);
    auto next = connect();
    EXPECT_EQ(next->devices().size(), 1u) << "their slots are free again";
}

TEST_F(RefusingHostTest, ConnectionFloodIsRefusedBeyondTheLimit) {
    auto probe = connect();
    ASSERT_EQ(probe->devices().size(), 1u);
    const std::size_t baseline = cmio::testing::openDescriptors(::getpid());
    std::vector<UniqueFd> flood;
    for (int i = 0; i < 12; ++i) {
        flood.push_back(connectTo(path_));
    }
    // The probe is one of 8; 7 more fit, 5 are refused with one line each.
    ASSERT_TRUE(sink_->waitForErrors(5));
    ASSERT_TRUE(probe->streamProperties(ids(*probe).output, {PropertyName::streamFrameDuration}));
    EXPECT_EQ(sink_->errors().size(), 5u);
    EXPECT_EQ(server_->counters().connections, 8u);
    flood.clear();
    ASSERT_TRUE(probe->streamProperties(ids(*probe).output, {PropertyName::streamFrameDuration}));
    const auto deadline = std::chrono::steady_clock::now() + cmio::testing::kPatience;
    while (server_->counters().connections != 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(server_->counters().connections, 1u);
    EXPECT_EQ(cmio::testing::openDescriptors(::getpid()), baseline);
}

// The host is another program here (Python, saying hello by hand), so that this process's
// connections are ordinary clients that can fill every slot.
class PythonHostTest : public SocketSystemTest {
  protected:
    void SetUp() override { startServer(resolvedPath(kPython)); }
    static constexpr const char* kPython = "/usr/bin/python3";
};

TEST_F(PythonHostTest, ClientsThatFillEverySlotDoNotLockTheHostOut) {
    if (resolvedPath(kPython).empty()) {
        GTEST_SKIP() << "needs " << kPython;
    }
    std::vector<std::shared_ptr<CameraSystemClient>> idle;
    for (int i = 0; i < 8; ++i) {
        idle.push_back(connect());
        ASSERT_EQ(idle.back()->devices().size(), 1u);  // greeted, and then idle
    }
    UniqueFd refused = connectTo(path_);
    ASSERT_TRUE(sink_->waitForErrors(1));
    EXPECT_NE(sink_->errors().front().find("already connected"), std::string::npos);
    std::string hello;
    for (std::uint8_t byte : wire::encode(wire::Hello{})) {
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        hello += hex;
    }
    const std::string command =
        std::string(kPython) +
        " -c 'import socket,sys; s=socket.socket(socket.AF_UNIX,socket.SOCK_SEQPACKET); "
        "s.connect(sys.argv[1]); s.settimeout(20); s.send(bytes.fromhex(sys.argv[2])); "
        "print(\"catalog\" if len(s.recv(4096)) >= 16 else \"refused\")' " +
        path_ + " " + hello;
    std::FILE* child = ::popen(command.c_str(), "r");
    ASSERT_TRUE(child);
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, child) != nullptr;
    ::pclose(child);
    ASSERT_TRUE(read);
    EXPECT_EQ(std::string(line), "catalog\n") << "the host got its slot";
}

// A viewer turned away for want of a slot learns that the camera is busy, not missing.
TEST_F(PythonHostTest, AClientWithoutASlotIsToldTheCameraIsFull) {
    std::vector<std::shared_ptr<SocketCameraSystemClient>> idle;
    for (int i = 0; i < 8; ++i) {
        idle.push_back(connect());
        ASSERT_EQ(idle.back()->devices().size(), 1u);
        EXPECT_FALSE(idle.back()->refusal());
    }
    auto late = connect();
    EXPECT_TRUE(late->devices().empty());
    ASSERT_TRUE(late->refusal()) << "refused without a word";
    EXPECT_EQ(late->refusal()->reason, wire::RefusalReason::tooManyClients);
    EXPECT_EQ(late->refusal()->limit, 8u);
    EXPECT_FALSE(late->connected());

    // Once a slot is free the same client gets through, and the refusal is forgotten.
    idle.pop_back();
    const auto deadline = std::chrono::steady_clock::now() + cmio::testing::kPatience;
    while (server_->counters().connections != 7 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    EXPECT_EQ(late->devices().size(), 1u);
    EXPECT_FALSE(late->refusal());
}

// In a private mount namespace (no privileges needed) any program can be mounted over the
// installed host's path; the daemon must see through it.
class MountedOverHostTest : public SocketSystemTest {
  protected:
    void SetUp() override {
        host_ = tmp_.path() + "/ostrel";
        std::filesystem::copy_file("/bin/true", host_);
        ::chmod(host_.c_str(), 0755);
        startServer(resolvedPath(host_));
    }
    std::string host_;
};

TEST_F(MountedOverHostTest, AProgramMountedOverTheHostsPathIsNotTheHost) {
    const std::string python = resolvedPath("/usr/bin/python3");
    if (python.empty() || ::system("unshare -Urm true 2>/dev/null") != 0) {
        GTEST_SKIP() << "needs python3 and unprivileged mount namespaces";
    }
    auto probe = connect();
    const Ids i = ids(*probe);
    auto hex = [](const std::vector<std::uint8_t>& bytes) {
        std::string out;
        for (std::uint8_t byte : bytes) {
            char h[3];
            std::snprintf(h, sizeof h, "%02x", byte);
            out += h;
        }
        return out;
    };
    // Says hello, opens the sink's queue and starts the sink; prints the start's status.
    const std::string script =
        "import socket,sys,struct; s=socket.socket(socket.AF_UNIX,socket.SOCK_SEQPACKET); "
        "s.connect(sys.argv[1]); s.settimeout(20); "
        "[(s.send(bytes.fromhex(m)), s.recv(4096)) for m in sys.argv[2:4]]; "
        "s.send(bytes.fromhex(sys.argv[4])); r=s.recv(4096); "
        "print(struct.unpack_from(\"<i\", r, 20)[0] if len(r) >= 24 else \"closed\")";
    const std::string command = "unshare -Urm sh -c 'mount --bind " + python + " " + host_ +
                                " && exec " + host_ + " -c \"$0\" \"$@\"' '" + script + "' " +
                                path_ + " " + hex(wire::encode(wire::Hello{})) + " " +
                                hex(wire::encode(wire::OpenBufferQueue{1, i.sink})) + " " +
                                hex(wire::encode(wire::StartStream{2, i.device, i.sink}));
    std::FILE* child = ::popen(command.c_str(), "r");
    ASSERT_TRUE(child);
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, child) != nullptr;
    ::pclose(child);
    ASSERT_TRUE(read) << "the program in the namespace did not run";
    EXPECT_EQ(std::string(line), std::to_string(kStatusIllegalOperation) + "\n");
    ASSERT_TRUE(probe->streamProperties(i.output, {PropertyName::streamFrameDuration}));
    EXPECT_EQ(extension_->sinkStarts.load(), 0);
}

}  // namespace
}  // namespace corvane::cmio::socket
