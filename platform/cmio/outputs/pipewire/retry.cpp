#include "platform/cmio/outputs/pipewire/retry.h"

#include <algorithm>

namespace corvane::cmio::outputs {

RetryPolicy::Next RetryPolicy::failed() {
    delay_ = delay_.count() == 0 ? kFirstDelay : std::min(delay_ * 2, kLongestDelay);
    const bool report = !reported_;
    reported_ = true;
    return {delay_, report};
}

void RetryPolicy::socketAppeared() {
    delay_ = std::chrono::milliseconds{0};
}

void RetryPolicy::succeeded() {
    delay_ = std::chrono::milliseconds{0};
    reported_ = false;
}

}  // namespace corvane::cmio::outputs
