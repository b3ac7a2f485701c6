#pragma once
// Clang thread-safety annotations (checked with -Wthread-safety); empty on other compilers.
// Use corvane::Mutex / corvane::LockGuard where a field is annotated with GUARDED_BY.
// Thread: a Mutex is locked from any thread, like std::mutex.

#include <mutex>

#if defined(__clang__)
#define CORVANE_TSA(x) __attribute__((x))
#else
#define CORVANE_TSA(x)
#endif

#define CAPABILITY(x) CORVANE_TSA(capability(x))
#define SCOPED_CAPABILITY CORVANE_TSA(scoped_lockable)
#define GUARDED_BY(x) CORVANE_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) CORVANE_TSA(pt_guarded_by(x))
#define REQUIRES(...) CORVANE_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) CORVANE_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) CORVANE_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) CORVANE_TSA(release_capability(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS CORVANE_TSA(no_thread_safety_analysis)

namespace corvane {

// std::mutex with the annotations that let clang check what it guards.
class CAPABILITY("mutex") Mutex {
  public:
    void lock() ACQUIRE() { m_.lock(); }
    void unlock() RELEASE() { m_.unlock(); }
    bool try_lock() CORVANE_TSA(try_acquire_capability(true)) { return m_.try_lock(); }
    std::mutex& native() { return m_; }

  private:
    std::mutex m_;
};

class SCOPED_CAPABILITY LockGuard {
  public:
    explicit LockGuard(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
    ~LockGuard() RELEASE() { m_.unlock(); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;

  private:
    Mutex& m_;
};

}  // namespace corvane
