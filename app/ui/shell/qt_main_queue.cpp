#include "app/ui/shell/qt_main_queue.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <limits>

namespace corvane::ui {

QtMainQueue::QtMainQueue(std::string label, const dispatch::Clock& clock)
    : label_(std::move(label)),
      clock_(clock),
      thread_(QThread::currentThread()),
      receiver_(std::make_unique<QObject>()),
      timer_(new QTimer(receiver_.get())) {
    timer_->setSingleShot(true);
    // Coarse timers may fire 5 % late; the debounce and the opener are specified to the
    // tenth of a second and the previews' timers to the frame.
    timer_->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer_, &QTimer::timeout, receiver_.get(), [this] { runDue(); });
}

QtMainQueue::~QtMainQueue() = default;

void QtMainQueue::async(dispatch::Job job) {
    // Due now rather than at time zero, as on every queue: delayed jobs that fell due
    // earlier run first.
    post(clock_.now(), std::move(job));
}

void QtMainQueue::at(std::uint64_t deadline, dispatch::Job job) {
    post(deadline, std::move(job));
}

bool QtMainQueue::isCurrent() const {
    return QThread::currentThread() == thread_;
}

void QtMainQueue::post(std::uint64_t deadline, dispatch::Job job) {
    bool wake = false;
    {
        LockGuard lock(mutex_);
        const bool earliest = entries_.empty() || deadline < entries_.top().deadline;
        entries_.push(Entry{deadline, nextSequence_++, std::move(job)});
        // Only a new earliest deadline changes what the timer must wait for.
        wake = earliest && !wakePosted_;
        wakePosted_ = wakePosted_ || wake;
    }
    if (wake) {
        QMetaObject::invokeMethod(
            receiver_.get(), [this] { runDue(); }, Qt::QueuedConnection);
    }
}

std::size_t QtMainQueue::runDue() {
    {
        LockGuard lock(mutex_);
        wakePosted_ = false;
    }
    std::size_t ran = 0;
    for (;;) {
        dispatch::Job job;
        {
            LockGuard lock(mutex_);
            if (entries_.empty() || entries_.top().deadline > clock_.now()) {
                break;
            }
            // priority_queue::top is const; the entry is popped right after the move.
            job = std::move(const_cast<Entry&>(entries_.top()).job);
            entries_.pop();
        }
        job();
        ++ran;
    }
    arm();
    return ran;
}

void QtMainQueue::arm() {
    std::optional<std::uint64_t> next;
    {
        LockGuard lock(mutex_);
        if (!entries_.empty()) {
            next = entries_.top().deadline;
        }
    }
    if (!next) {
        timer_->stop();
        return;
    }
    const std::uint64_t now = clock_.now();
    const std::uint64_t wait = *next > now ? *next - now : 0;
    // Rounded up: a timer that fires a little early finds nothing due and re-arms.
    constexpr std::uint64_t kMs = 1'000'000;
    const std::uint64_t ms =
        std::min<std::uint64_t>((wait + kMs - 1) / kMs, std::numeric_limits<int>::max());
    timer_->start(static_cast<int>(ms));
}

std::optional<int> QtMainQueue::armedMilliseconds() const {
    if (!timer_->isActive()) {
        return std::nullopt;
    }
    return timer_->interval();
}

}  // namespace corvane::ui
