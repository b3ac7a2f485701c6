#include "bench/common/memcpy_floor.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>

namespace corvane::bench {
namespace {

std::size_t parseSize(const std::string& text) {
    if (text.empty()) {
        return 0;
    }
    std::size_t value = 0;
    try {
        value = std::stoul(text);
    } catch (...) {
        return 0;
    }
    switch (text.back()) {
        case 'K':
            return value << 10;
        case 'M':
            return value << 20;
        case 'G':
            return value << 30;
        default:
            return value;
    }
}

}  // namespace

std::size_t lastLevelCacheBytes() {
    static const std::size_t bytes = [] {
        int bestLevel = 0;
        std::size_t best = 0;
        for (int index = 0; index < 16; ++index) {
            const std::string dir =
                "/sys/devices/system/cpu/cpu0/cache/index" + std::to_string(index) + "/";
            std::ifstream levelFile(dir + "level");
            std::ifstream typeFile(dir + "type");
            std::ifstream sizeFile(dir + "size");
            int level = 0;
            std::string type, size;
            if (!(levelFile >> level) || !(typeFile >> type) || !(sizeFile >> size)) {
                continue;
            }
            if (type == "Instruction") {
                continue;
            }
            if (level > bestLevel) {
                bestLevel = level;
                best = parseSize(size);
            }
        }
        return best > 0 ? best : std::size_t{32} << 20;
    }();
    return bytes;
}

int rotationLength(std::size_t bytesPerBuffer) {
    return static_cast<int>(std::max<std::size_t>(
        4, 2 * lastLevelCacheBytes() / std::max<std::size_t>(bytesPerBuffer, 1) + 1));
}

MemcpyRotation::MemcpyRotation(std::size_t bytes) : bytes_(bytes) {
    const int n = rotationLength(bytes);
    for (int i = 0; i < n; ++i) {
        auto s = std::make_unique<std::uint8_t[]>(bytes);
        auto d = std::make_unique<std::uint8_t[]>(bytes);
        // Fault every page in now, with different contents per buffer.
        std::memset(s.get(), 0x40 + i, bytes);
        std::memset(d.get(), 0, bytes);
        sources_.push_back(std::move(s));
        destinations_.push_back(std::move(d));
    }
}

void MemcpyRotation::copyOne() {
    std::memcpy(destinations_[next_].get(), sources_[next_].get(), bytes_);
    benchmark::DoNotOptimize(destinations_[next_].get());
    benchmark::ClobberMemory();
    next_ = (next_ + 1) % sources_.size();
}

double measureFloor(MemcpyRotation& rotation, int rounds) {
    using Clock = std::chrono::steady_clock;
    // One round untimed: every buffer has been touched once since it was made.
    for (int i = 0; i < rotation.length(); ++i) {
        rotation.copyOne();
    }
    std::vector<double> perCopy;
    for (int r = 0; r < std::max(rounds, 1); ++r) {
        const auto t0 = Clock::now();
        for (int i = 0; i < rotation.length(); ++i) {
            rotation.copyOne();
        }
        perCopy.push_back(std::chrono::duration<double, std::nano>(Clock::now() - t0).count() /
                          rotation.length());
    }
    std::nth_element(perCopy.begin(), perCopy.begin() + static_cast<long>(perCopy.size() / 2),
                     perCopy.end());
    return perCopy[perCopy.size() / 2];
}

namespace {

MemcpyRotation& frameRotation() {
    static MemcpyRotation rotation(kFrameBytes);
    return rotation;
}

// Every measurement of the floor in this run; the floor is their median.
std::vector<double>& floorSamples() {
    static std::vector<double> samples{measureFloor(frameRotation())};
    return samples;
}

}  // namespace

double memcpyFloorNanos() {
    std::vector<double> sorted = floorSamples();
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
}

void refreshFloor() {
    floorSamples().push_back(measureFloor(frameRotation()));
}

void reportAgainstFloor(benchmark::State& state, double nanosPerFrame) {
    state.counters["x_memcpy"] = nanosPerFrame / memcpyFloorNanos();
    state.counters["ms_per_frame"] = nanosPerFrame / 1e6;
}

void registerMemcpyRow() {
    benchmark::RegisterBenchmark("memcpy/1920x1080", [](benchmark::State& state) {
        MemcpyRotation& rotation = frameRotation();
        refreshFloor();
        const double floor = memcpyFloorNanos();
        const auto t0 = std::chrono::steady_clock::now();
        for (auto _ : state) {
            rotation.copyOne();
        }
        const double perFrame =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0)
                .count() /
            static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
        reportAgainstFloor(state, perFrame);
        state.counters["ms_floor"] = floor / 1e6;
    })->UseRealTime();
}

}  // namespace corvane::bench
