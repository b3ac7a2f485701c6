#pragma once
// Helpers shared by the socket system's tests: a log sink and a frame collector that tests
// wait on (condition variables, generous deadlines that only guard against hangs).

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cmio/client.h"
#include "platform/log/logger.h"

namespace corvane::cmio::testing {

inline constexpr auto kPatience = std::chrono::seconds(20);

// A memory sink whose records can be waited for.
class WaitableSink final : public log::Sink {
  public:
    void write(const log::Record& record) override {
        {
            std::lock_guard lock(mutex_);
            records_.push_back(record);
        }
        changed_.notify_all();
    }
    std::vector<std::string> errors() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& r : records_) {
            if (r.level == log::Level::error) {
                out.push_back(r.message);
            }
        }
        return out;
    }
    std::vector<std::string> messages() const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& r : records_) {
            out.push_back(r.message);
        }
        return out;
    }
    bool waitForErrors(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] {
            std::size_t e = 0;
            for (const auto& r : records_) {
                e += r.level == log::Level::error ? 1 : 0;
            }
            return e >= n;
        });
    }
    void clear() {
        std::lock_guard lock(mutex_);
        records_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<log::Record> records_;
};

// Collects a viewer's frames; `hold` keeps their sample buffers (a viewer that stalls).
class FrameCollector {
  public:
    explicit FrameCollector(bool hold = false) : hold_(hold) {}
    FrameHandler handler() {
        return [this](const ReceivedFrame& f) {
            {
                std::lock_guard lock(mutex_);
                Entry e{f.sampleBuffer->timing(),
                        f.hostTimeInNanoseconds,
                        {},
                        f.sampleBuffer->imageBuffer()->isWritable(),
                        0};
                struct stat st {};
                if (::fstat(f.sampleBuffer->imageBuffer()->memfd(), &st) == 0) {
                    e.inode = st.st_ino;
                }
                {
                    auto& image = *f.sampleBuffer->imageBuffer();
                    media::ScopedPixelLock l(image, media::LockFlags::readOnly);
                    e.head.assign(l.base(), l.base() + 64);
                }
                entries_.push_back(std::move(e));
                last_ = f.sampleBuffer;
                if (hold_) {
                    held_.push_back(f.sampleBuffer);
                }
            }
            changed_.notify_all();
        };
    }
    struct Entry {
        media::SampleTiming timing;
        std::uint64_t hostTime = 0;
        std::vector<std::uint8_t> head;  // the first 64 bytes of the picture
        bool writable = false;
        ino_t inode = 0;
    };
    bool waitFor(std::size_t n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kPatience, [&] { return entries_.size() >= n; });
    }
    std::vector<Entry> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    SampleBufferPtr last() const {
        std::lock_guard lock(mutex_);
        return last_;
    }
    void releaseAll() {
        std::vector<SampleBufferPtr> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
            last_.reset();
        }
    }

  private:
    const bool hold_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Entry> entries_;
    SampleBufferPtr last_;
    std::vector<SampleBufferPtr> held_;
};

// Descriptors a process holds, leaving out the memfds of its own pixel buffer pools, whose
// number follows how far a pool has grown (bounded by its allocation threshold), not leaks.
inline std::size_t openDescriptors(pid_t pid) {
    std::size_t n = 0;
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code error;
        const auto target = std::filesystem::read_symlink(e.path(), error).string();
        if (target.find("memfd:corvane-pixels") == std::string::npos) {
            ++n;
        }
    }
    return n;
}

// A private folder under /tmp, removed with its contents on destruction.
class TempFolder {
  public:
    TempFolder() {
        char name[] = "/tmp/corvane-link-XXXXXX";
        path_ = ::mkdtemp(name);
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

  private:
    std::string path_;
};

}  // namespace corvane::cmio::testing
