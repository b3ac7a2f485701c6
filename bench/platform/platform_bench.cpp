// Pool acquire/release, SimpleQueue enqueue/dequeue, a queue hop and a log line, with the
// copy of one 1920x1080 BGRA frame as the yardstick: a frame's budget at 30 fps is 33.3 ms.
#include <benchmark/benchmark.h>

#include <cstring>
#include <future>
#include <vector>

#include "bench/common/memcpy_floor.h"
#include "platform/dispatch/run_loop.h"
#include "platform/log/format.h"
#include "platform/media/pixel_buffer_pool.h"
#include "platform/media/sample_buffer.h"
#include "platform/media/simple_queue.h"

namespace corvane {
namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Acquire and release of a recycled buffer (the steady state of every pool in the system).
void PoolAcquireRelease(benchmark::State& state) {
    const bool shareable = state.range(0) != 0;
    auto pool = media::PixelBufferPool::create(
        {.width = kWidth, .height = kHeight, .shareable = shareable});
    std::optional<std::size_t> threshold;
    if (state.range(1) > 0) {
        threshold = static_cast<std::size_t>(state.range(1));
    }
    for (auto _ : state) {
        auto result = pool->createPixelBuffer(threshold);
        benchmark::DoNotOptimize(result.buffer.get());
    }
    state.SetLabel(shareable ? "shareable (sealed memfd)" : "plain memory");
}
BENCHMARK(PoolAcquireRelease)
    ->ArgNames({"shareable", "threshold"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 5});

// The refusal path: five buffers out, threshold 5 (an idle tick that is skipped).
void PoolRefusedAtThreshold(benchmark::State& state) {
    auto pool =
        media::PixelBufferPool::create({.width = kWidth, .height = kHeight, .shareable = true});
    std::vector<std::shared_ptr<media::PixelBuffer>> held;
    for (int i = 0; i < 5; ++i) {
        held.push_back(pool->createPixelBuffer().buffer);
    }
    for (auto _ : state) {
        auto result = pool->createPixelBuffer(5);
        benchmark::DoNotOptimize(result.status);
    }
}
BENCHMARK(PoolRefusedAtThreshold);

// What a pool miss costs: a new buffer made and freed (memfd, size, map, seal; or malloc).
void BufferCreateDestroy(benchmark::State& state) {
    const bool shareable = state.range(0) != 0;
    for (auto _ : state) {
        auto buffer = media::PixelBuffer::create(kWidth, kHeight, {.shareable = shareable});
        benchmark::DoNotOptimize(buffer.get());
    }
    state.SetLabel(shareable ? "shareable (sealed memfd)" : "plain memory (zeroed)");
}
BENCHMARK(BufferCreateDestroy)->ArgName("shareable")->Arg(1)->Arg(0);

// One enqueue and one dequeue of a sample buffer (the sink stream's queue, capacity 10).
void SimpleQueueEnqueueDequeue(benchmark::State& state) {
    media::SimpleQueue<std::shared_ptr<const media::SampleBuffer>> queue(10);
    auto image = media::PixelBuffer::create(kWidth, kHeight, {.shareable = true});
    auto sample = media::SampleBuffer::createForImageBuffer(
        image, true, media::VideoFormatDescription::forImageBuffer(*image), {});
    for (auto _ : state) {
        const bool queued = queue.enqueue(sample);
        auto out = queue.dequeue();
        benchmark::DoNotOptimize(queued);
        benchmark::DoNotOptimize(out);
    }
}
BENCHMARK(SimpleQueueEnqueueDequeue);

// The same from two threads at once on one queue (producer and consumer contending).
void SimpleQueueContended(benchmark::State& state) {
    static media::SimpleQueue<int> queue(10);
    for (auto _ : state) {
        if (state.thread_index() == 0) {
            benchmark::DoNotOptimize(queue.enqueue(1));
        } else {
            benchmark::DoNotOptimize(queue.dequeue());
        }
    }
}
BENCHMARK(SimpleQueueContended)->Threads(2)->UseRealTime();

// A job posted to a serial queue and waited for: the cost of one hop between threads.
void SerialQueueHop(benchmark::State& state) {
    dispatch::SerialQueue queue("bench", dispatch::QualityOfService::userInteractive);
    for (auto _ : state) {
        std::promise<void> done;
        queue.async([&] { done.set_value(); });
        done.get_future().wait();
    }
}
BENCHMARK(SerialQueueHop)->UseRealTime();

// Rendering one log line of the capture path.
void LogFormat(benchmark::State& state) {
    const std::string device = "HD Webcam C615";
    for (auto _ : state) {
        auto line =
            log::format("session started=%{bool,public}d device=%{public}s inputs=%ld outputs=%ld",
                        true, device, 1L, 1L);
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(LogFormat);

}  // namespace
}  // namespace corvane

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The yardstick: copying one 1920x1080 BGRA frame, the floor every program shares.
    (void)corvane::bench::memcpyFloorNanos();
    corvane::bench::registerMemcpyRow();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
