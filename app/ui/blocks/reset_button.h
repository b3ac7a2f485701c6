#pragma once
// The Reset push button shared by the panel and the preview window: resets the model's
// settings to neutral; disabled while they already are (block_rules.h says when).
// Thread: main thread only.

#include <QPushButton>
#include <memory>

#include "app/core/app_model.h"

namespace corvane::ui {

class ResetButton : public QPushButton {
    Q_OBJECT

  public:
    explicit ResetButton(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);

  private:
    std::shared_ptr<AppModel> model_;
    std::shared_ptr<void> subscription_;
};

}  // namespace corvane::ui
