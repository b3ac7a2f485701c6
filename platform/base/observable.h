#pragma once
// Change notification for published fields (the application model's, the snapshot
// renderer's), free of any UI toolkit: observers subscribe and are called synchronously, on
// the main thread, after a field changes.
// Lifecycle: an observer stays subscribed while the token subscribe() returned lives; a
// token may outlive the observable.
// Thread: main thread only.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>

namespace corvane {

template <class Field>
class Observable {
  public:
    using Observer = std::function<void(Field)>;

    // The observer stays subscribed while the returned token lives.
    [[nodiscard]] std::shared_ptr<void> subscribe(Observer observer) {
        const std::size_t id = nextId_++;
        observers_->emplace(id, std::move(observer));
        std::weak_ptr<std::map<std::size_t, Observer>> weak = observers_;
        return std::shared_ptr<void>(nullptr, [weak, id](void*) {
            if (auto observers = weak.lock()) {
                observers->erase(id);
            }
        });
    }

  protected:
    void notify(Field field) {
        // A copy, so that observers may subscribe or unsubscribe while being notified.
        const auto observers = *observers_;
        for (const auto& [id, observer] : observers) {
            observer(field);
        }
    }

  private:
    std::shared_ptr<std::map<std::size_t, Observer>> observers_ =
        std::make_shared<std::map<std::size_t, Observer>>();
    std::size_t nextId_ = 0;
};

}  // namespace corvane
