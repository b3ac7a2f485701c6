#pragma once
// The Auto push button shared by the panel and the preview window: sets the model's settings
// from the camera's picture, as one edit; disabled while there is no picture to go by.
// Thread: main thread only.

#include <memory>

#include "app/ui/blocks/model_button.h"

namespace corvane::ui {

class AutoButton : public ModelButton {
    Q_OBJECT

  public:
    explicit AutoButton(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);
};

}  // namespace corvane::ui
