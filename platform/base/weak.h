#pragma once
// Callbacks, timers and queued work hold their owner weakly and do nothing once it is gone.
//
//   queue.async(weakly(weak_from_this(), [](Model& self) { self.refresh(); }));
//
// The wrapped callable receives the owner as a reference, alive for the duration of the call.
// Thread: the wrapper runs on whichever thread calls it; the owner is held only for the call.

#include <memory>
#include <utility>

namespace corvane {

template <class Owner, class Fn>
auto weakly(std::weak_ptr<Owner> owner, Fn fn) {
    return [owner = std::move(owner), fn = std::move(fn)](auto&&... args) mutable {
        if (auto self = owner.lock()) {
            fn(*self, std::forward<decltype(args)>(args)...);
        }
    };
}

// The same from a strong reference, which is not kept: weakly(shared_from_this(), ...).
template <class Owner, class Fn>
auto weakly(const std::shared_ptr<Owner>& owner, Fn fn) {
    return weakly(std::weak_ptr<Owner>(owner), std::move(fn));
}

}  // namespace corvane
