#include <sys/stat.h>
#include <systemd/sd-journal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/log/logger.h"

namespace corvane::log {
namespace {

const char* levelName(Level level) {
    return level == Level::error ? "error" : "info";
}

void appendOneLine(std::string& out, std::string_view text) {
    for (const char c : text) {
        if (c == '\n') {
            out.append("\\n");
        } else if (c == '\r') {
            out.append("\\r");
        } else {
            out.push_back(c);
        }
    }
}

// Writes all of `line`, retrying short writes and interruptions; a log line that cannot be
// written is dropped, as there is nowhere left to report it.
void writeAll(int fd, const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

class FdSink final : public Sink {
  public:
    explicit FdSink(int fd) : fd_(fd) {}
    void write(const Record& r) override {
        const std::string line = formatLine(r, std::chrono::system_clock::now());
        LockGuard lock(mutex_);  // keeps lines from two threads apart
        writeAll(fd_, line);
    }

  private:
    const int fd_;
    Mutex mutex_;
};

class JournalSink final : public Sink {
  public:
    void write(const Record& r) override {
        // Every value goes through "%s": the message is data, never a format.
        const int rc = sd_journal_send("MESSAGE=%s", r.message.c_str(), "PRIORITY=%d",
                                       r.level == Level::error ? 3 : 6, "SUBSYSTEM=%s",
                                       r.subsystem.c_str(), "CATEGORY=%s", r.category.c_str(),
                                       "SYSLOG_IDENTIFIER=%s", r.subsystem.c_str(), nullptr);
        if (rc < 0) {
            fallback_.write(r);  // the journal went away: the line is not lost
        }
    }

  private:
    FdSink fallback_{STDERR_FILENO};
};

}  // namespace

std::string formatLine(const Record& r, std::chrono::system_clock::time_point when) {
    const auto sinceEpoch = when.time_since_epoch();
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds);
    const time_t t = static_cast<time_t>(seconds.count());
    tm local{};
    localtime_r(&t, &local);
    char stamp[48];
    const std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    char ms[8];
    std::snprintf(ms, sizeof ms, ".%03d", static_cast<int>(millis.count()));

    std::string line;
    line.reserve(n + r.subsystem.size() + r.category.size() + r.message.size() + 24);
    line.append(stamp, n).append(ms).push_back(' ');
    appendOneLine(line, r.subsystem);
    line.push_back(' ');
    appendOneLine(line, r.category);
    line.push_back(' ');
    line.append(levelName(r.level)).append(": ");
    appendOneLine(line, r.message);
    line.push_back('\n');
    return line;
}

bool journalAvailable() {
    struct stat st {};
    return ::stat("/run/systemd/journal/socket", &st) == 0 && S_ISSOCK(st.st_mode);
}

std::shared_ptr<Sink> makeFdSink(int fd) {
    return std::make_shared<FdSink>(fd);
}
std::shared_ptr<Sink> makeStderrSink() {
    return makeFdSink(STDERR_FILENO);
}
std::shared_ptr<Sink> makeJournalSink() {
    return std::make_shared<JournalSink>();
}
std::shared_ptr<Sink> makeSystemSink() {
    return journalAvailable() ? makeJournalSink() : makeStderrSink();
}

void MemorySink::write(const Record& record) {
    LockGuard lock(mutex_);
    records_.push_back(record);
}

std::vector<Record> MemorySink::records() const {
    LockGuard lock(mutex_);
    return records_;
}

std::vector<std::string> MemorySink::messages() const {
    LockGuard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(records_.size());
    for (const auto& r : records_) {
        out.push_back(r.message);
    }
    return out;
}

std::vector<std::string> MemorySink::messages(Level level) const {
    LockGuard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_) {
        if (r.level == level) {
            out.push_back(r.message);
        }
    }
    return out;
}

std::size_t MemorySink::count(std::string_view message) const {
    LockGuard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : records_) {
        n += r.message == message ? 1 : 0;
    }
    return n;
}

void MemorySink::clear() {
    LockGuard lock(mutex_);
    records_.clear();
}

void Logger::emit(Level level, std::string message) const {
    if (sink_) {
        sink_->write(Record{level, subsystem_, category_, std::move(message)});
    }
}

}  // namespace corvane::log
