#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "platform/log/logger.h"

namespace corvane::log {
namespace {

const char* levelName(Level level) { return level == Level::error ? "error" : "info"; }

class StderrSink final : public Sink {
public:
    void write(const Record& r) override {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        tm local{};
        localtime_r(&ts.tv_sec, &local);
        char when[32];
        std::strftime(when, sizeof when, "%H:%M:%S", &local);
        std::lock_guard lock(mutex_);
        std::fprintf(stderr, "%s.%03ld %s %s %s: %s\n", when, ts.tv_nsec / 1'000'000,
                     r.subsystem.c_str(), r.category.c_str(), levelName(r.level),
                     r.message.c_str());
    }

private:
    std::mutex mutex_;  // keeps lines from two threads apart
};

class JournalSink final : public Sink {
public:
    void write(const Record& r) override {
        // Every value goes through "%s": the message is data, never a format.
        sd_journal_send("MESSAGE=%s", r.message.c_str(), "PRIORITY=%d",
                        r.level == Level::error ? 3 : 6, "SUBSYSTEM=%s", r.subsystem.c_str(),
                        "CATEGORY=%s", r.category.c_str(), "SYSLOG_IDENTIFIER=%s",
                        r.subsystem.c_str(), nullptr);
    }
};

}  // namespace

bool journalAvailable() {
    struct stat st{};
    return ::stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
}

std::shared_ptr<Sink> makeStderrSink() { return std::make_shared<StderrSink>(); }
std::shared_ptr<Sink> makeJournalSink() { return std::make_shared<JournalSink>(); }
std::shared_ptr<Sink> makeSystemSink() {
    return journalAvailable() ? makeJournalSink() : makeStderrSink();
}

void MemorySink::write(const Record& record) {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
}

std::vector<Record> MemorySink::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> MemorySink::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
        out.push_back(r.message);
    }
    return out;
}

std::vector<std::string> MemorySink::messages(Level level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
        if (r.level == level) {
            out.push_back(r.message);
        }
    }
    return out;
}

std::size_t MemorySink::count(std::string_view message) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : records_) {
        n += r.message == message ? 1 : 0;
    }
    return n;
}

void MemorySink::clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
}

void Logger::emit(Level level, std::string message) const {
    if (sink_) {
        sink_->write(Record{level, subsystem_, category_, std::move(message)});
    }
}

}  // namespace corvane::log
