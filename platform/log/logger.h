#pragma once
// A logger for one subsystem and category, writing to a Sink given at construction.
//   Logger log(sink, kAppBundleIdentifier, "Camera");
//   log.error("No capture device with id %{public}s", id);
// Thread: any thread; sinks are thread-safe.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/log/format.h"

namespace corvane::log {

enum class Level { info, error };

struct Record {
    Level level;
    std::string subsystem;
    std::string category;
    std::string message;
};

class Sink {
  public:
    virtual ~Sink() = default;
    virtual void write(const Record& record) = 0;
};

// The systemd journal when its socket exists, stderr otherwise.
[[nodiscard]] std::shared_ptr<Sink> makeSystemSink();
// One line per record on stderr: time, subsystem, category, level, message.
[[nodiscard]] std::shared_ptr<Sink> makeStderrSink();
// The same lines written to `fd` (not owned; it must stay open while the sink is used).
[[nodiscard]] std::shared_ptr<Sink> makeFdSink(int fd);
// Journal fields MESSAGE, PRIORITY, SUBSYSTEM, CATEGORY; a record the journal refuses goes
// to stderr instead.
[[nodiscard]] std::shared_ptr<Sink> makeJournalSink();
[[nodiscard]] bool journalAvailable();

// The stderr line of a record, newline included:
//   "2026-12-18 09:25:36.123 app.corvane.Ostrel AppModel info: message\n"
// in local time, milliseconds truncated. Line breaks inside the message are written as
// "\n" and "\r", so that a message is always exactly one line.
[[nodiscard]] std::string formatLine(const Record& record,
                                     std::chrono::system_clock::time_point when);

// Keeps every record for tests to read.
class MemorySink final : public Sink {
  public:
    void write(const Record& record) override;
    [[nodiscard]] std::vector<Record> records() const;
    // Messages only, optionally of one level.
    [[nodiscard]] std::vector<std::string> messages() const;
    [[nodiscard]] std::vector<std::string> messages(Level level) const;
    [[nodiscard]] std::size_t count(std::string_view message) const;
    void clear();

  private:
    mutable Mutex mutex_;
    std::vector<Record> records_ GUARDED_BY(mutex_);
};

class Logger {
  public:
    Logger(std::shared_ptr<Sink> sink, std::string_view subsystem, std::string_view category)
        : sink_(std::move(sink)), subsystem_(subsystem), category_(category) {}

    template <class... Args>
    void info(FormatString<std::type_identity_t<Args>...> f, const Args&... args) const {
        emit(Level::info, format<Args...>(f, args...));
    }
    template <class... Args>
    void error(FormatString<std::type_identity_t<Args>...> f, const Args&... args) const {
        emit(Level::error, format<Args...>(f, args...));
    }

    [[nodiscard]] const std::string& subsystem() const { return subsystem_; }
    [[nodiscard]] const std::string& category() const { return category_; }
    [[nodiscard]] const std::shared_ptr<Sink>& sink() const { return sink_; }

  private:
    void emit(Level level, std::string message) const;

    std::shared_ptr<Sink> sink_;
    std::string subsystem_;
    std::string category_;
};

}  // namespace corvane::log
