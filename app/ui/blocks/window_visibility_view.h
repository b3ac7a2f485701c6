#pragma once
// The invisible child that reports whether the window hosting it is visible, and the
// visibility handler that turns those reports into a capture reason on the model. The
// view follows its top-level window through show, hide, minimise and expose changes (a
// minimised or unexposed window is not visible) and re-attaches when it, or any of its
// ancestors, is moved into another window. Reports reach the handler through the main
// queue, once per change; destroying the view reports false.
// Thread: main thread only.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/core/app_model.h"
#include "app/video/window_visibility.h"

namespace corvane::ui {

// On visible: `before(true)`, then acquire `reason`; on not visible: `before(false)`, then
// release it. The model is held weakly: a report after it is gone does nothing more.
[[nodiscard]] WindowVisibility::OnChange visibilityHandler(std::weak_ptr<AppModel> model,
                                                           std::string reason,
                                                           std::function<void(bool)> before = {});

// Whether a top-level widget counts as visible: shown, not minimised, and exposed where
// the platform says so.
[[nodiscard]] bool isWindowVisible(const QWidget* window);

class WindowVisibilityView : public QWidget {
    Q_OBJECT

  public:
    WindowVisibilityView(std::shared_ptr<dispatch::Queue> mainQueue,
                         WindowVisibility::OnChange onChange, QWidget* parent);
    ~WindowVisibilityView() override;

    [[nodiscard]] const WindowVisibility& reporter() const { return reporter_; }
    // The window followed now (null when none).
    [[nodiscard]] QWidget* followedWindow() const { return followed_; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool event(QEvent* event) override;

  private:
    class QtWindow;
    void reattach();

    WindowVisibility reporter_;
    std::vector<QPointer<QWidget>> ancestors_;
    QPointer<QWidget> followed_;
    std::unique_ptr<QtWindow> window_;
};

}  // namespace corvane::ui
