#pragma once
// Tells a view whether the window that hosts it is visible: the reporter follows whatever
// window its view sits in, and calls onChange once per actual change, always deferred to
// the main queue (never from inside report). Moving into a window reports that window's
// state; leaving a window, and dismantling, report false. The toolkit side feeds it through
// WatchedWindow (the Qt widget in app/ui/blocks does); tests feed it a fake window.
// Thread: main thread only.

#include <functional>
#include <memory>
#include <optional>

#include "platform/dispatch/queue.h"

namespace corvane {

// A window whose visibility can be read and watched. A window that is minimised, hidden
// or not shown on any screen counts as not visible.
class WatchedWindow {
  public:
    using VisibilityHandler = std::function<void(std::optional<bool> newValue)>;
    virtual ~WatchedWindow() = default;
    [[nodiscard]] virtual bool isVisible() const = 0;
    // Calls the handler on each later change (no initial call) while the handle lives.
    [[nodiscard]] virtual std::shared_ptr<void> observeVisibility(VisibilityHandler handler) = 0;
};

class WindowVisibility {
  public:
    using OnChange = std::function<void(bool visible)>;

    // The single path through which a value reaches onChange.
    class Coordinator : public std::enable_shared_from_this<Coordinator> {
      public:
        Coordinator(std::shared_ptr<dispatch::Queue> mainQueue, OnChange onChange)
            : mainQueue_(std::move(mainQueue)), onChange_(std::move(onChange)) {}
        void report(bool visible);
        [[nodiscard]] std::optional<bool> last() const { return last_; }

      private:
        friend class WindowVisibility;
        std::shared_ptr<dispatch::Queue> mainQueue_;
        OnChange onChange_;
        std::shared_ptr<void> observation_;
        std::optional<bool> last_;
    };

    WindowVisibility(std::shared_ptr<dispatch::Queue> mainQueue, OnChange onChange);
    // Dismantles.
    ~WindowVisibility();
    WindowVisibility(const WindowVisibility&) = delete;
    WindowVisibility& operator=(const WindowVisibility&) = delete;

    // The view was put into `window`, moved to it from another, or (null) taken out of one.
    void viewDidMoveToWindow(WatchedWindow* window);
    // Ends the watch and reports false; later calls do nothing.
    void dismantle();

    [[nodiscard]] const std::shared_ptr<Coordinator>& coordinator() const { return coordinator_; }

  private:
    std::shared_ptr<Coordinator> coordinator_;
    bool dismantled_ = false;
};

}  // namespace corvane
