#include "bench/common/bench_main.h"

#include "bench/common/memcpy_floor.h"

#include <benchmark/benchmark.h>

namespace corvane::bench {

int runWithMemcpyRow(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    (void)memcpyFloorNanos();  // measured before any row, untimed
    registerMemcpyRow();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace corvane::bench
