// corvane-view: opens the virtual camera "Corvane" like any application and
//   --count N    exits 0 after N frames (otherwise runs until SIGINT or SIGTERM)
//   --png FILE   writes the last frame received as a PNG on exit
//   --y4m        writes the frames as YUV4MPEG2 to stdout:  corvane-view --y4m | ffplay -
//   --stats      prints frames per second, the delay from presentation to arrival and the
//                longest wait for a frame
// Exits 1 when no "Corvane" device can be found, when the camera has no room for another
// application (it says it is busy), and when the camera goes away while it
// watches (it does not wait for the daemon to come back; whoever started it may start it again).

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/base/signals.h"
#include "platform/cmio/contract.h"
#include "platform/cmio/socket/client.h"
#include "platform/cmio/socket/endpoint.h"
#include "platform/dispatch/clock.h"
#include "tools/corvane_view/view_output.h"

namespace {

using namespace corvane;

struct Options {
    std::optional<std::size_t> count;
    std::string png;
    bool y4m = false;
    bool stats = false;
};

constexpr const char* kUsage = "usage: corvane-view [--count N] [--png FILE] [--y4m] [--stats]\n";

int usage(const char* why) {
    std::fprintf(stderr, "corvane-view: %s\n%s", why, kUsage);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--count" && i + 1 < argc) {
            char* end = nullptr;
            const unsigned long n = std::strtoul(argv[++i], &end, 10);
            if (*end != '\0' || n == 0) {
                return usage("--count needs a positive number");
            }
            options.count = n;
        } else if (arg == "--png" && i + 1 < argc) {
            options.png = argv[++i];
        } else if (arg == "--y4m") {
            options.y4m = true;
        } else if (arg == "--stats") {
            options.stats = true;
        } else {
            return usage(("unknown argument " + arg).c_str());
        }
    }

    // Signals go to one waiter thread; block them before any other thread starts.
    sigset_t signals = blockForWaiting({SIGINT, SIGTERM, SIGUSR1});

    const auto path = cmio::socket::defaultSocketPath();
    if (!path) {
        std::fprintf(stderr, "corvane-view: XDG_RUNTIME_DIR is not set\n");
        return 1;
    }
    auto client = std::make_shared<cmio::socket::SocketCameraSystemClient>(
        cmio::socket::ClientOptions{*path, log::makeStderrSink()});
    cmio::ObjectID device = 0;
    for (cmio::ObjectID d : client->devices()) {
        if (client->deviceName(d) == cmio::kVirtualCameraName) {
            device = d;
            break;
        }
    }
    const auto streams =
        device != 0 ? client->deviceStreams(device) : std::vector<cmio::ObjectID>{};
    if (streams.empty() && client->refusal()) {
        // The camera is there; it only has no room for one more application just now.
        std::fprintf(stderr,
                     "corvane-view: the \"Corvane\" camera is busy: ostrel-camera-extension "
                     "serves at most %u applications at once and all of them are taken; try "
                     "again once one of them has closed the camera\n",
                     static_cast<unsigned>(client->refusal()->limit));
        return 1;
    }
    if (streams.empty()) {
        std::fprintf(stderr,
                     "corvane-view: no \"Corvane\" camera found at %s (is ostrel-camera-extension "
                     "running?)\n",
                     path->c_str());
        return 1;
    }
    const cmio::ObjectID output = streams.front();

    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    std::size_t received = 0;
    cmio::SampleBufferPtr last;
    view::Stats stats;
    view::Y4mWriter y4m(stdout);
    bool writeFailed = false;

    (void)client->setFrameHandler(output, [&](const cmio::ReceivedFrame& frame) {
        const std::uint64_t arrival = dispatch::MonotonicClock::shared().now();
        std::lock_guard lock(mutex);
        if (finished) {
            return;
        }
        stats.add(media::nanoseconds(frame.sampleBuffer->timing().presentationTimeStamp), arrival);
        if (options.y4m && !y4m.write(*frame.sampleBuffer->imageBuffer())) {
            writeFailed = std::ferror(stdout) != 0;
        }
        if (!options.png.empty()) {
            last = frame.sampleBuffer;
        }
        ++received;
        if ((options.count && received >= *options.count) || writeFailed) {
            finished = true;
            done.notify_all();
        }
    });
    std::thread waiter([&] {
        int signal = 0;
        sigwait(&signals, &signal);
        std::lock_guard lock(mutex);
        finished = true;
        done.notify_all();
    });
    if (client->startStream(device, output) != cmio::kStatusOK) {
        std::fprintf(stderr, "corvane-view: the camera's output stream did not start\n");
        pthread_kill(waiter.native_handle(), SIGUSR1);
        waiter.join();
        return 1;
    }
    bool lost = false;
    {
        std::unique_lock lock(mutex);
        // A daemon that goes away sends no notice; look again now and then.
        while (!done.wait_for(lock, std::chrono::milliseconds(250),
                              [&] { return finished || !client->connected(); })) {
        }
        lost = !finished;
        finished = true;
    }
    pthread_kill(waiter.native_handle(), SIGUSR1);
    waiter.join();
    (void)client->stopStream(device, output);

    std::lock_guard lock(mutex);
    int status = 0;
    if (!options.png.empty()) {
        if (!last || !view::writePng(*last->imageBuffer(), options.png)) {
            std::fprintf(stderr, "corvane-view: could not write %s\n", options.png.c_str());
            status = 1;
        }
    }
    if (options.stats) {
        std::fprintf(stderr, "%s\n", stats.summary().c_str());
    }
    // A viewer of a camera that went away ends, and says so, rather than wait for a daemon
    // that may never come back: whoever started it decides whether to start it again.
    if (lost) {
        std::fprintf(stderr, "corvane-view: the camera went away after %zu frames\n", received);
        status = 1;
    }
    return writeFailed ? 1 : status;
}
