// The PipeWire camera node's cost inside the daemon. This process feeds the sink through
// VirtualCameraSink at 1920 × 1080, 30 fps for 10 s (the daemon knows it as the host); the
// daemon is the real ostrel-camera-extension; the server is a private PipeWire with
// WirePlumber; the consumer is GStreamer's pipewiresrc asking for BGRx or YUY2. Each row
// reports the daemon's CPU per forwarded frame, split by thread, next to the memcpy floor of
// one frame that every benchmark program shares (bench/common), measured again before each row:
//   BGRx, YUY2, I420  one consumer streaming in that format
//   NoConsumer      the node published, nobody streaming
//   NodeOff         the daemon with --no-pipewire (the cost without the node)
// "added" compares with the NodeOff row of the same run. Runs itself under dbus-run-session
// when there is no session bus (WirePlumber needs one).
// The yuy2_pack rows time the node's YUY2 conversion of one frame alone, with each kernel set
// that runs here (CORVANE_KERNELS caps them) and libyuv's ARGBToYUY2 beside it, from and to
// buffers that rotate through more than twice the last-level cache (x_memcpy over the floor).
#include <benchmark/benchmark.h>
#include <libyuv/convert_from_argb.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "app/virtual_camera/virtual_camera_sink.h"
#include "bench/common/bench_main.h"
#include "bench/common/daemon_process.h"
#include "bench/common/memcpy_floor.h"
#include "bench/common/test_pattern_frames.h"
#include "platform/cmio/socket/client.h"
#include "platform/cmio/socket/endpoint.h"
#include "platform/image/yuy2.h"
#include "process.h"

namespace {

using namespace corvane;

constexpr int kFrames = 300;  // 10 s at 30 fps
constexpr std::uint64_t kInterval = 33'333'333;
constexpr std::size_t kFrameBytes = 1920u * 1080u * 4u;

std::uint64_t now() {
    return dispatch::MonotonicClock::shared().now();
}

// Minor page faults of each thread of a process by thread name.
std::map<std::string, std::uint64_t> minorFaults(pid_t pid) {
    std::map<std::string, std::uint64_t> faults;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        // Fields after the name in parentheses: state ppid pgrp session tty tpgid flags minflt.
        std::istringstream rest(stat.substr(stat.rfind(')') + 2));
        std::string field;
        for (int i = 0; i < 7; ++i) {
            rest >> field;
        }
        std::uint64_t minflt = 0;
        rest >> minflt;
        faults[name] += minflt;
    }
    return faults;
}

// One private PipeWire server with WirePlumber for the whole run.
struct Server {
    Server() {
        char name[] = "/tmp/corvane-bench-pw-XXXXXX";
        runtime = ::mkdtemp(name);
        ::chmod(runtime.c_str(), 0700);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        ::setenv("XDG_STATE_HOME", (runtime + "/state").c_str(), 1);
        ::unsetenv("PIPEWIRE_REMOTE");
        ::unsetenv("PIPEWIRE_RUNTIME_DIR");
        pipewire = std::make_unique<e2e::Child>(std::vector<std::string>{"/usr/bin/pipewire"},
                                                std::map<std::string, std::string>{}, false);
        wireplumber = std::make_unique<e2e::Child>(std::vector<std::string>{"/usr/bin/wireplumber"},
                                                   std::map<std::string, std::string>{}, false);
    }
    ~Server() {
        for (auto* child : {&wireplumber, &pipewire}) {
            (*child)->kill(SIGTERM);
            (*child)->wait();
        }
        std::filesystem::remove_all(runtime);
    }
    std::string runtime;
    std::unique_ptr<e2e::Child> pipewire;
    std::unique_ptr<e2e::Child> wireplumber;
};

Server& server() {
    static Server s;
    return s;
}

// `format` empty: no consumer.
void run(benchmark::State& state, const std::string& format, bool nodeOn) {
    Server& pw = server();
    const std::string self = cmio::socket::resolvedPath("/proc/self/exe");
    e2e::ReadyNotice notice(pw.runtime + "/notify");
    std::vector<std::string> args = {CORVANE_EXTENSION_BINARY, "--no-loopback", "--host-executable",
                                     self};
    if (!nodeOn) {
        args.push_back("--no-pipewire");
    }
    e2e::Child daemon(args, {{"NOTIFY_SOCKET", notice.path()}}, false);
    if (!notice.wait()) {
        state.SkipWithError("the daemon did not start");
        return;
    }
    // The consumer's frames arrive through a pipe; it counts them.
    std::unique_ptr<e2e::Child> consumer;
    std::atomic<int> received{0};
    std::thread reader;
    if (!format.empty()) {
        consumer = std::make_unique<e2e::Child>(
            std::vector<std::string>{
                "/usr/bin/gst-launch-1.0", "-q", "pipewiresrc", "target-object=corvane", "!",
                "video/x-raw,format=" + format + ",width=1920,height=1080", "!", "fdsink", "fd=1"},
            std::map<std::string, std::string>{}, true);
        const std::size_t size = format == "BGRx"   ? kFrameBytes
                                 : format == "YUY2" ? kFrameBytes / 2
                                                    : kFrameBytes / 8 * 3;
        reader = std::thread([&consumer, &received, size] {
            std::vector<std::uint8_t> frame(size);
            while (consumer->read(frame.data(), frame.size())) {
                received.fetch_add(1);
            }
        });
        // Streaming (idle pictures) before the host starts.
        const std::uint64_t until = now() + 20'000'000'000u;
        while (received.load() < 5 && now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (received.load() < 5) {
            state.SkipWithError("the consumer got no frames");
        }
    }
    const std::string socket = pw.runtime + "/app.corvane.Ostrel/camera.sock";
    auto logSink = log::makeStderrSink();
    VirtualCameraSink sink(std::make_shared<cmio::socket::SocketCameraSystemClient>(
                               cmio::socket::ClientOptions{socket, logSink}),
                           logSink, dispatch::MonotonicClock::shared());
    if (auto error = sink.start()) {
        state.SkipWithError(error->description().c_str());
        return;
    }
    for (int i = 0; i < 10; ++i) {  // warm up the pools and mappings
        if (auto b = sink.makePixelBuffer()) {
            sink.send(b);
        }
        std::this_thread::sleep_for(std::chrono::nanoseconds(kInterval));
    }
    bench::refreshFloor();
    const double memcpyNs = bench::memcpyFloorNanos();
    for (auto _ : state) {
        const int receivedBefore = received.load();
        auto faultsBefore = minorFaults(daemon.pid());
        const auto cpuBefore = bench::threadCpuTimes(daemon.pid());
        const std::uint64_t start = now();
        int sent = 0;
        for (int i = 0; i < kFrames; ++i) {
            const std::uint64_t due = start + static_cast<std::uint64_t>(i) * kInterval;
            while (now() < due) {
                std::this_thread::sleep_for(std::chrono::nanoseconds(due - now()));
            }
            if (auto buffer = sink.makePixelBuffer()) {
                sink.send(std::move(buffer));
                ++sent;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the last frames out
        const auto cpuAfter = bench::threadCpuTimes(daemon.pid());
        auto faultsAfter = minorFaults(daemon.pid());
        const auto threadCpu = [&](const std::string& thread) {
            const auto before = cpuBefore.find(thread);
            const auto after = cpuAfter.find(thread);
            return after == cpuAfter.end()
                       ? std::uint64_t{0}
                       : after->second - (before == cpuBefore.end() ? 0 : before->second);
        };
        const double frames = sent > 0 ? sent : 1;
        const double cpu = static_cast<double>(bench::total(cpuAfter) - bench::total(cpuBefore));
        state.counters["frames_sent"] = sent;
        state.counters["frames_to_consumer"] = received.load() - receivedBefore;
        state.counters["daemon_cpu_per_frame_us"] = cpu / frames / 1e3;
        state.counters["pipewire_thread_cpu_per_frame_us"] =
            static_cast<double>(threadCpu("pipewireNode")) / frames / 1e3;
        state.counters["service_cpu_per_frame_us"] =
            static_cast<double>(threadCpu("cameraService")) / frames / 1e3;
        state.counters["pipewire_thread_faults_per_frame"] =
            static_cast<double>(faultsAfter["pipewireNode"] - faultsBefore["pipewireNode"]) /
            frames;
        state.counters["memcpy_frame_us"] = memcpyNs / 1e3;
        state.counters["daemon_cpu_over_memcpy"] = cpu / frames / memcpyNs;
        state.counters["pipewire_thread_over_memcpy"] =
            static_cast<double>(threadCpu("pipewireNode")) / frames / memcpyNs;
    }
    sink.stop();
    if (consumer) {
        consumer->kill(SIGKILL);
        consumer->wait();
        reader.join();
    }
    daemon.kill(SIGTERM);
    daemon.wait();
}

void BM_PipeWireConsumerBGRx(benchmark::State& state) {
    run(state, "BGRx", true);
}
void BM_PipeWireConsumerYUY2(benchmark::State& state) {
    run(state, "YUY2", true);
}
void BM_PipeWireConsumerI420(benchmark::State& state) {
    run(state, "I420", true);
}
void BM_PipeWireNoConsumer(benchmark::State& state) {
    run(state, "", true);
}
void BM_PipeWireNodeOff(benchmark::State& state) {
    run(state, "", false);
}
BENCHMARK(BM_PipeWireNodeOff)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PipeWireNoConsumer)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PipeWireConsumerBGRx)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PipeWireConsumerYUY2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PipeWireConsumerI420)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// `isa` null: libyuv's conversion.
void BM_Yuy2Pack(benchmark::State& state, std::optional<image::Isa> isa) {
    if (isa && image::usableIsa(*isa) != *isa) {
        state.SkipWithError("this kernel set does not run here");
        return;
    }
    static const auto sources = bench::testPatternFrames(1920, 1080);
    static std::vector<std::vector<std::uint8_t>> destinations(
        sources.size(), std::vector<std::uint8_t>(kFrameBytes / 2, 1));
    const image::Yuy2Row row = isa ? image::yuy2RowFor(*isa) : nullptr;
    std::size_t next = 0;
    bench::timedAgainstFloor(state, [&] {
        media::PixelBuffer& frame = *sources[next];
        std::uint8_t* const out = destinations[next].data();
        next = (next + 1) % sources.size();
        media::ScopedPixelLock lock(frame, media::LockFlags::readOnly);
        const std::size_t stride = frame.bytesPerRow();
        if (row == nullptr) {
            libyuv::ARGBToYUY2(lock.base(), static_cast<int>(stride), out, 1920 * 2, 1920, 1080);
        } else {
            for (int y = 0; y < 1080; ++y) {
                row(lock.base() + static_cast<std::size_t>(y) * stride, 1920,
                    out + static_cast<std::size_t>(y) * 1920 * 2);
            }
            image::storeFence();
        }
        benchmark::ClobberMemory();
    });
}
BENCHMARK_CAPTURE(BM_Yuy2Pack, libyuv, std::nullopt)->Name("yuy2_pack/libyuv")->UseRealTime();
BENCHMARK_CAPTURE(BM_Yuy2Pack, scalar, image::Isa::scalar)->Name("yuy2_pack/scalar")->UseRealTime();
BENCHMARK_CAPTURE(BM_Yuy2Pack, sse41, image::Isa::sse41)->Name("yuy2_pack/sse41")->UseRealTime();
BENCHMARK_CAPTURE(BM_Yuy2Pack, avx2, image::Isa::avx2)->Name("yuy2_pack/avx2")->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        std::vector<char*> args = {const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
        const std::string self = cmio::socket::resolvedPath("/proc/self/exe");
        args.push_back(const_cast<char*>(self.c_str()));
        for (int i = 1; i < argc; ++i) {
            args.push_back(argv[i]);
        }
        args.push_back(nullptr);
        ::execv("/usr/bin/dbus-run-session", args.data());
        std::perror("dbus-run-session");
        return 1;
    }
    return corvane::bench::runWithMemcpyRow(argc, argv);
}
