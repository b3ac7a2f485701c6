#pragma once
// What the daemon benchmarks read of another process from /proc: the CPU time of each of
// its threads.
// Thread: any.

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>

namespace corvane::bench {

// CPU time of every thread of a process by thread name, in nanoseconds (schedstat's first
// field); threads of the same name add up.
[[nodiscard]] std::map<std::string, std::uint64_t> threadCpuTimes(pid_t pid);

// The sum over all threads of a map from threadCpuTimes (or any per-thread count).
[[nodiscard]] std::uint64_t total(const std::map<std::string, std::uint64_t>& perThread);

}  // namespace corvane::bench
