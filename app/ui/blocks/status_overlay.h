#pragma once
// What the preview area says when it has no picture: "Camera access denied" with a way to
// the desktop's camera privacy page, or "Connect a camera" when there is none; nothing
// otherwise. In the panel it is small; in the window larger.
// Thread: main thread only.

#include <QWidget>
#include <functional>
#include <memory>

#include "app/core/app_model.h"
#include "app/ui/blocks/block_rules.h"

class QLabel;
class QPushButton;

namespace corvane::ui {
class SymbolView;
}

namespace corvane::ui {

class StatusOverlay : public QWidget {
    Q_OBJECT

  public:
    enum class Presentation { panel, window };

    StatusOverlay(std::shared_ptr<AppModel> model, Presentation presentation,
                  QWidget* parent = nullptr);

    [[nodiscard]] StatusOverlayKind kind() const { return kind_; }
    [[nodiscard]] QPushButton* privacyButton() const { return privacyButton_; }
    // Replaces what "Open Privacy Settings" does (tests; by default the desktop's page).
    void setPrivacyAction(std::function<void()> action) { privacyAction_ = std::move(action); }

  Q_SIGNALS:
    // The overlay's kind or size changed; a host that positions it lays out again.
    void changed();

  private:
    void refresh();

    std::shared_ptr<AppModel> model_;
    QWidget* denied_;
    SymbolView* deniedSymbol_;
    QLabel* deniedText_;
    QPushButton* privacyButton_;
    QLabel* empty_;
    StatusOverlayKind kind_ = StatusOverlayKind::none;
    std::function<void()> privacyAction_;
    std::shared_ptr<void> subscription_;
};

}  // namespace corvane::ui
