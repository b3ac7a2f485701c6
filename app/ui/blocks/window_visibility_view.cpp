#include "app/ui/blocks/window_visibility_view.h"

#include <QEvent>
#include <QWindow>

namespace corvane::ui {

WindowVisibility::OnChange visibilityHandler(std::weak_ptr<AppModel> model, std::string reason,
                                             std::function<void(bool)> before) {
    return [model = std::move(model), reason = std::move(reason),
            before = std::move(before)](bool visible) {
        if (before) {
            before(visible);
        }
        auto m = model.lock();
        if (!m) {
            return;
        }
        if (visible) {
            m->acquireCaptureReason(reason);
        } else {
            m->releaseCaptureReason(reason);
        }
    };
}

bool isWindowVisible(const QWidget* window) {
    if (window == nullptr || !window->isVisible() || window->isMinimized()) {
        return false;
    }
    const QWindow* handle = window->windowHandle();
    return handle == nullptr || handle->isExposed();
}

// The watched window: an event filter on the top-level widget and its native window that
// passes every show, hide, state and expose change on while the observation handle lives.
class WindowVisibilityView::QtWindow final : public QObject, public WatchedWindow {
  public:
    explicit QtWindow(QWidget* window) : window_(window) {
        window_->installEventFilter(this);
        watchHandle();
    }
    ~QtWindow() override = default;

    [[nodiscard]] bool isVisible() const override { return isWindowVisible(window_); }

    std::shared_ptr<void> observeVisibility(VisibilityHandler handler) override {
        auto shared = std::make_shared<VisibilityHandler>(std::move(handler));
        handler_ = shared;
        return shared;
    }

  protected:
    bool eventFilter(QObject* /*watched*/, QEvent* event) override {
        switch (event->type()) {
            case QEvent::Show:
            case QEvent::Hide:
            case QEvent::WindowStateChange:
            case QEvent::Expose:
            case QEvent::WinIdChange:
                watchHandle();
                if (auto handler = handler_.lock(); handler && window_) {
                    (*handler)(isWindowVisible(window_));
                }
                break;
            default:
                break;
        }
        return false;
    }

  private:
    void watchHandle() {
        if (!window_) {
            return;
        }
        QWindow* handle = window_->windowHandle();
        if (handle != nullptr && handle != handle_) {
            if (handle_) {
                handle_->removeEventFilter(this);
            }
            handle_ = handle;
            handle_->installEventFilter(this);
        }
    }

    QPointer<QWidget> window_;
    QPointer<QWindow> handle_;
    std::weak_ptr<VisibilityHandler> handler_;
};

WindowVisibilityView::WindowVisibilityView(std::shared_ptr<dispatch::Queue> mainQueue,
                                           WindowVisibility::OnChange onChange, QWidget* parent)
    : QWidget(parent), reporter_(std::move(mainQueue), std::move(onChange)) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setFixedSize(0, 0);
    reattach();
}

WindowVisibilityView::~WindowVisibilityView() {
    for (const auto& a : ancestors_) {
        if (a) {
            a->removeEventFilter(this);
        }
    }
    window_.reset();
    reporter_.dismantle();
}

bool WindowVisibilityView::event(QEvent* event) {
    if (event->type() == QEvent::ParentChange) {
        reattach();
    }
    return QWidget::event(event);
}

bool WindowVisibilityView::eventFilter(QObject* /*watched*/, QEvent* event) {
    if (event->type() == QEvent::ParentChange) {
        reattach();
    }
    return false;
}

void WindowVisibilityView::reattach() {
    // Watch every ancestor for a move, since moving any of them may change the window.
    for (const auto& a : ancestors_) {
        if (a) {
            a->removeEventFilter(this);
        }
    }
    ancestors_.clear();
    QWidget* top = nullptr;
    for (QWidget* w = parentWidget(); w != nullptr; w = w->parentWidget()) {
        w->installEventFilter(this);
        ancestors_.emplace_back(w);
        top = w;
        if (w->isWindow()) {
            break;
        }
    }
    if (top == followed_.data() && (top == nullptr || window_)) {
        return;  // still in the same window
    }
    followed_ = top;
    window_.reset();
    if (top == nullptr) {
        reporter_.viewDidMoveToWindow(nullptr);
        return;
    }
    window_ = std::make_unique<QtWindow>(top);
    reporter_.viewDidMoveToWindow(window_.get());
}

}  // namespace corvane::ui
