#pragma once
// The Reset push button shared by the panel and the preview window: resets the model's
// settings to neutral; disabled while they already are (block_rules.h says when).
// Thread: main thread only.

#include <memory>

#include "app/ui/blocks/model_button.h"

namespace corvane::ui {

class ResetButton : public ModelButton {
    Q_OBJECT

  public:
    explicit ResetButton(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);
};

}  // namespace corvane::ui
