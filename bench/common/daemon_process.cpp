#include "bench/common/daemon_process.h"

#include <filesystem>
#include <fstream>

namespace corvane::bench {

std::map<std::string, std::uint64_t> threadCpuTimes(pid_t pid) {
    std::map<std::string, std::uint64_t> times;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream in(task.path() / "schedstat");
        std::ifstream comm(task.path() / "comm");
        std::uint64_t ns = 0;
        in >> ns;
        std::string name;
        std::getline(comm, name);
        times[name] += ns;
    }
    return times;
}

std::uint64_t total(const std::map<std::string, std::uint64_t>& perThread) {
    std::uint64_t sum = 0;
    for (const auto& [name, value] : perThread) {
        sum += value;
    }
    return sum;
}

}  // namespace corvane::bench
