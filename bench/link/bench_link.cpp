// The virtual camera link at full size and rate: this process feeds the sink through
// VirtualCameraSink (the daemon knows it as the host) and watches the output stream; the
// daemon is the real ostrel-camera-extension. Reports the delay from each frame's
// presentation time to its arrival at the viewer, frames lost, and the daemon's CPU time
// per forwarded frame next to the program's memcpy floor of one frame (bench/common), split by the
// daemon's threads, and its thread wake-ups per forwarded frame; with 1, 2, 4 and 8 viewers
// that keep up and one more that stalls (holds every frame until the daemon drops it).
// The delay's tail is set beside what the frames waited for a CPU: for each frame of the
// first viewer, the run-queue wait (schedstat) that the threads on its road (this program's
// sender, every thread of the daemon, the viewer's reader) piled up between its send and
// its arrival; `delay_less_runqueue_p99_ms` is the p99 of the delay without that wait, and
// `load_1min` the machine's load as the round began.
// BM_TimedWakeupFloor measures what one thread costs that wakes 30 times a
// second to do nothing, as the idle timer does while the host feeds: on a virtual machine
// that alone can be a good part of the daemon's budget.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "app/virtual_camera/virtual_camera_sink.h"
#include "bench/common/daemon_process.h"
#include "bench/common/memcpy_floor.h"
#include "platform/cmio/socket/client.h"
#include "platform/cmio/socket/endpoint.h"
#include "process.h"

namespace {

using namespace corvane;

constexpr int kFrames = 300;  // 10 s at 30 fps
constexpr std::uint64_t kInterval = 33'333'333;
constexpr std::uint32_t kMarker = 0x4B4E4C42;

std::uint64_t now() {
    return dispatch::MonotonicClock::shared().now();
}

// Times the daemon's threads went to sleep (voluntary context switches): each is one
// wake-up ending.
std::uint64_t wakeups(pid_t pid) {
    std::uint64_t sum = 0;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in(task.path() / "status");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
                sum += std::stoull(line.substr(line.find(':') + 1));
            }
        }
    }
    return sum;
}

pid_t threadId() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// Nanoseconds a thread has spent runnable but waiting for a CPU (schedstat's second field);
// 0 when the thread is gone or unknown.
std::uint64_t runQueueWait(pid_t pid, pid_t tid) {
    if (tid <= 0) {
        return 0;
    }
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) +
                     "/schedstat");
    std::uint64_t running = 0;
    std::uint64_t waiting = 0;
    in >> running >> waiting;
    return waiting;
}

// The threads of `pid`.
std::vector<pid_t> threadsOf(pid_t pid) {
    std::vector<pid_t> threads;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        threads.push_back(static_cast<pid_t>(std::stoi(task.path().filename().string())));
    }
    return threads;
}

double loadAverage() {
    std::ifstream in("/proc/loadavg");
    double load = 0;
    in >> load;
    return load;
}

std::uint64_t threadCpuNs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u +
           static_cast<std::uint64_t>(ts.tv_nsec);
}

double percentile(std::vector<std::int64_t> v, double p) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const auto rank =
        static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    return static_cast<double>(v[std::clamp<std::size_t>(rank, 1, v.size()) - 1]) / 1e6;
}

// A viewer that takes frames and never gives them back, until the daemon drops it.
class StalledViewer {
  public:
    explicit StalledViewer(const std::string& socket, std::shared_ptr<log::Sink> logSink)
        : client_(std::make_shared<cmio::socket::SocketCameraSystemClient>(
              cmio::socket::ClientOptions{socket, std::move(logSink)})) {
        const cmio::ObjectID device = VirtualCameraSink::findDeviceID(*client_).value_or(0);
        const cmio::ObjectID output = client_->deviceStreams(device).at(0);
        (void)client_->setFrameHandler(output, [this](const cmio::ReceivedFrame& f) {
            std::lock_guard lock(mutex_);
            held_.push_back(f.sampleBuffer);
        });
        (void)client_->startStream(device, output);
    }
    ~StalledViewer() {
        client_.reset();
        held_.clear();
    }

  private:
    std::shared_ptr<cmio::socket::SocketCameraSystemClient> client_;
    std::mutex mutex_;
    std::vector<cmio::SampleBufferPtr> held_;
};

// state.range(0) viewers that keep up, plus one that stalls (holds every frame it gets).
void BM_LinkFullHd30(benchmark::State& state) {
    char name[] = "/tmp/corvane-bench-XXXXXX";
    const std::string runtime = ::mkdtemp(name);
    const std::string self = cmio::socket::resolvedPath("/proc/self/exe");
    e2e::ReadyNotice notice(runtime + "/notify");
    e2e::Child daemon({CORVANE_EXTENSION_BINARY, "--no-loopback", "--host-executable", self},
                      {{"XDG_RUNTIME_DIR", runtime}, {"NOTIFY_SOCKET", notice.path()}}, false);
    if (!notice.wait()) {
        state.SkipWithError("the daemon did not start");
        return;
    }
    const std::string socket = runtime + "/app.corvane.Ostrel/camera.sock";
    auto logSink = log::makeStderrSink();

    const int viewerCount = static_cast<int>(state.range(0));
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::int64_t> delays;
    std::vector<std::vector<bool>> seen(static_cast<std::size_t>(viewerCount),
                                        std::vector<bool>(kFrames, false));
    // The first viewer's frames: the run-queue wait on their road at send and at arrival.
    const pid_t bench = ::getpid();
    const pid_t sender = threadId();
    std::atomic<pid_t> firstViewer{0};
    const auto roadWait = [&] {
        std::uint64_t sum = runQueueWait(bench, sender) +
                            runQueueWait(bench, firstViewer.load(std::memory_order_relaxed));
        for (const pid_t thread : threadsOf(daemon.pid())) {
            sum += runQueueWait(daemon.pid(), thread);
        }
        return sum;
    };
    std::vector<std::uint64_t> waitAtSend(kFrames, 0);
    std::vector<std::uint64_t> waitAtArrival(kFrames, 0);
    std::vector<std::int64_t> firstDelays(kFrames, -1);
    StalledViewer stalled(socket, logSink);
    std::vector<std::shared_ptr<cmio::socket::SocketCameraSystemClient>> viewers;
    for (int v = 0; v < viewerCount; ++v) {
        auto viewer = std::make_shared<cmio::socket::SocketCameraSystemClient>(
            cmio::socket::ClientOptions{socket, logSink});
        viewers.push_back(viewer);
        const cmio::ObjectID device = VirtualCameraSink::findDeviceID(*viewer).value_or(0);
        const cmio::ObjectID output = viewer->deviceStreams(device).at(0);
        (void)viewer->setFrameHandler(output, [&, v](const cmio::ReceivedFrame& f) {
            const std::uint64_t arrival = now();
            if (v == 0 && firstViewer.load(std::memory_order_relaxed) == 0) {
                firstViewer.store(threadId(), std::memory_order_relaxed);
            }
            const auto& image = *f.sampleBuffer->imageBuffer();
            media::ScopedPixelLock lock(const_cast<media::PixelBuffer&>(image),
                                        media::LockFlags::readOnly);
            const std::uint8_t* const base = lock.base();
            if (base == nullptr) {
                return;
            }
            std::uint32_t marker = 0;
            int index = -1;
            std::memcpy(&marker, base, 4);
            std::memcpy(&index, base + 4, 4);
            if (marker != kMarker || index < 0 || index >= kFrames) {
                return;  // the idle picture
            }
            const std::int64_t delay = static_cast<std::int64_t>(arrival) -
                                       static_cast<std::int64_t>(media::nanoseconds(
                                           f.sampleBuffer->timing().presentationTimeStamp));
            const std::uint64_t wait = v == 0 ? roadWait() : 0;
            std::lock_guard guard(mutex);
            auto& mine = seen[static_cast<std::size_t>(v)];
            if (!mine[static_cast<std::size_t>(index)]) {
                mine[static_cast<std::size_t>(index)] = true;
                delays.push_back(delay);
                if (v == 0) {
                    waitAtArrival[static_cast<std::size_t>(index)] = wait;
                    firstDelays[static_cast<std::size_t>(index)] = delay;
                }
            }
            changed.notify_all();
        });
        (void)viewer->startStream(device, output);
    }

    VirtualCameraSink sink(std::make_shared<cmio::socket::SocketCameraSystemClient>(
                               cmio::socket::ClientOptions{socket, logSink}),
                           logSink, dispatch::MonotonicClock::shared());
    if (auto error = sink.start()) {
        state.SkipWithError(error->description().c_str());
        return;
    }
    // Warm up the pools and the mappings on both sides before measuring.
    for (int i = 0; i < 10; ++i) {
        if (auto b = sink.makePixelBuffer()) {
            (void)sink.send(b);
        }
        std::this_thread::sleep_for(std::chrono::nanoseconds(kInterval));
    }
    const double memcpyNs = bench::memcpyFloorNanos();
    int sent = 0;
    int refused = 0;
    {
        std::lock_guard guard(mutex);
        delays.clear();
        for (auto& mine : seen) {
            std::fill(mine.begin(), mine.end(), false);
        }
        std::fill(firstDelays.begin(), firstDelays.end(), -1);
    }
    for (auto _ : state) {
        state.counters["load_1min"] = loadAverage();
        const auto cpuBefore = bench::threadCpuTimes(daemon.pid());
        const std::uint64_t wakeupsBefore = wakeups(daemon.pid());
        const std::uint64_t start = now();
        for (int i = 0; i < kFrames; ++i) {
            const std::uint64_t due = start + static_cast<std::uint64_t>(i) * kInterval;
            while (now() < due) {
                std::this_thread::sleep_for(std::chrono::nanoseconds(due - now()));
            }
            auto buffer = sink.makePixelBuffer();
            if (!buffer) {
                ++refused;
                continue;
            }
            waitAtSend[static_cast<std::size_t>(i)] = roadWait();
            {
                // A real host renders the whole frame on the GPU; only the frame number is written
                // here.
                media::ScopedPixelLock lock(*buffer, media::LockFlags::readWrite);
                std::uint8_t* const base = lock.base();
                if (base != nullptr) {
                    std::memcpy(base, &kMarker, 4);
                    std::memcpy(base + 4, &i, 4);
                }
            }
            if (sink.send(std::move(buffer))) {
                ++sent;
            } else {
                ++refused;
            }
        }
        {
            std::unique_lock lock(mutex);
            changed.wait_for(lock, std::chrono::seconds(2),
                             [&] { return static_cast<int>(delays.size()) >= sent * viewerCount; });
        }
        const auto cpuAfter = bench::threadCpuTimes(daemon.pid());
        const std::uint64_t wakeupCount = wakeups(daemon.pid()) - wakeupsBefore;
        const std::uint64_t cpu = bench::total(cpuAfter) - bench::total(cpuBefore);
        const auto threadCpu = [&](const std::string& thread) {
            const auto before = cpuBefore.find(thread);
            const auto after = cpuAfter.find(thread);
            if (after == cpuAfter.end()) {
                return std::uint64_t{0};
            }
            return after->second - (before == cpuBefore.end() ? 0 : before->second);
        };
        const std::uint64_t service = threadCpu("cameraService");
        const std::uint64_t timer = threadCpu("idleFrameTimer");
        std::lock_guard guard(mutex);
        // Frames the daemon forwarded from the host: each went to every viewer.
        const double received = static_cast<double>(delays.size()) / viewerCount;
        state.counters["frames_sent"] = sent;
        state.counters["frames_refused_by_sink"] = refused;
        state.counters["frames_lost"] =
            static_cast<double>(sent) * viewerCount - static_cast<double>(delays.size());
        state.counters["daemon_wakeups_per_frame"] =
            received > 0 ? static_cast<double>(wakeupCount) / received : 0;
        state.counters["delay_median_ms"] = percentile(delays, 50);
        state.counters["delay_p99_ms"] = percentile(delays, 99);
        // The first viewer's frames without the time their road waited for a CPU.
        std::vector<std::int64_t> firstAll;
        std::vector<std::int64_t> lessWait;
        std::vector<std::int64_t> waits;
        for (std::size_t i = 0; i < firstDelays.size(); ++i) {
            if (firstDelays[i] >= 0) {
                const auto wait = static_cast<std::int64_t>(waitAtArrival[i] - waitAtSend[i]);
                firstAll.push_back(firstDelays[i]);
                lessWait.push_back(firstDelays[i] - std::min(wait, firstDelays[i]));
                waits.push_back(wait);
            }
        }
        state.counters["first_viewer_delay_p99_ms"] = percentile(firstAll, 99);
        state.counters["delay_less_runqueue_p99_ms"] = percentile(lessWait, 99);
        state.counters["runqueue_wait_p99_ms"] = percentile(waits, 99);
        state.counters["daemon_cpu_per_frame_us"] =
            received > 0 ? static_cast<double>(cpu) / received / 1e3 : 0;
        if (received > 0) {
            state.counters["daemon_service_cpu_per_frame_us"] =
                static_cast<double>(service) / received / 1e3;
            state.counters["daemon_idle_timer_cpu_per_frame_us"] =
                static_cast<double>(timer) / received / 1e3;
            state.counters["daemon_other_cpu_per_frame_us"] =
                static_cast<double>(cpu - service - timer) / received / 1e3;
        }
        state.counters["memcpy_frame_us"] = memcpyNs / 1e3;
        state.counters["daemon_cpu_over_memcpy"] =
            received > 0 ? static_cast<double>(cpu) / received / memcpyNs : 0;
    }
    sink.stop();
    daemon.kill(SIGTERM);
    daemon.wait();
    std::filesystem::remove_all(runtime);
}
BENCHMARK(BM_LinkFullHd30)
    ->ArgName("viewers")
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A thread that sleeps until the next point of a 30 Hz grid and does nothing: the CPU one
// such wake-up costs on this machine, the least an idle tick can cost.
void BM_TimedWakeupFloor(benchmark::State& state) {
    constexpr int kWakeups = 90;
    for (auto _ : state) {
        std::uint64_t cpu = 0;
        std::thread sleeper([&] {
            std::uint64_t due = now();
            const std::uint64_t start = threadCpuNs();
            for (int i = 0; i < kWakeups; ++i) {
                due += kInterval;
                const timespec at{static_cast<time_t>(due / 1'000'000'000u),
                                  static_cast<long>(due % 1'000'000'000u)};
                while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
                }
            }
            cpu = threadCpuNs() - start;
        });
        sleeper.join();
        state.counters["cpu_per_wakeup_us"] = static_cast<double>(cpu) / kWakeups / 1e3;
    }
}
BENCHMARK(BM_TimedWakeupFloor)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    (void)corvane::bench::memcpyFloorNanos();  // measured before any row, untimed
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
