#pragma once
// The overflow menu behind an ellipsis symbol, with "Quit Corvane".
// Lifecycle: a widget owned by its parent; the shell it asks outlives it.
// Thread: main thread only.

#include <memory>

#include "app/core/app_model.h"
#include "app/ui/blocks/shell_actions.h"
#include "app/ui/blocks/symbol_button.h"

class QMenu;

namespace corvane::ui {

class OverflowMenu : public SymbolButton {
    Q_OBJECT

  public:
    static constexpr int kWidth = 22;

    // The model is not used by the menu's content; it keeps the blocks' common shape.
    OverflowMenu(std::shared_ptr<AppModel> model, ShellActions& shell, QWidget* parent = nullptr);
    [[nodiscard]] QMenu* popupMenu() const { return menu_; }
    [[nodiscard]] QAction* quitAction() const { return quit_; }

  private:
    QMenu* menu_;
    QAction* quit_;
};

}  // namespace corvane::ui
