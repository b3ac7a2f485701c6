#include "app/video/window_visibility.h"

namespace corvane {

void WindowVisibility::Coordinator::report(bool visible) {
    if (last_ == visible) {
        return;
    }
    last_ = visible;
    // Deferred even on the main thread, so the consumer runs after the change that caused
    // it has finished; the job keeps the coordinator alive until then.
    mainQueue_->async([self = shared_from_this(), visible] {
        if (self->onChange_) {
            self->onChange_(visible);
        }
    });
}

WindowVisibility::WindowVisibility(std::shared_ptr<dispatch::Queue> mainQueue, OnChange onChange)
    : coordinator_(std::make_shared<Coordinator>(std::move(mainQueue), std::move(onChange))) {}

WindowVisibility::~WindowVisibility() {
    dismantle();
}

void WindowVisibility::viewDidMoveToWindow(WatchedWindow* window) {
    if (dismantled_) {
        return;
    }
    coordinator_->observation_.reset();
    if (window == nullptr) {
        coordinator_->report(false);
        return;
    }
    coordinator_->report(window->isVisible());
    std::weak_ptr<Coordinator> weak = coordinator_;
    coordinator_->observation_ = window->observeVisibility([weak](std::optional<bool> value) {
        if (!value) {
            return;
        }
        if (auto coordinator = weak.lock()) {
            coordinator->report(*value);
        }
    });
}

void WindowVisibility::dismantle() {
    if (dismantled_) {
        return;
    }
    dismantled_ = true;
    coordinator_->observation_.reset();
    coordinator_->report(false);
}

}  // namespace corvane
