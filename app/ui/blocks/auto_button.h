#pragma once
// The Auto push button shared by the panel and the preview window: sets the model's settings
// from the camera's picture, as one edit; disabled while there is no picture to go by.
// Thread: main thread only.

#include <QPushButton>
#include <memory>

#include "app/core/app_model.h"

namespace corvane::ui {

class AutoButton : public QPushButton {
    Q_OBJECT

  public:
    explicit AutoButton(std::shared_ptr<AppModel> model, QWidget* parent = nullptr);

  private:
    std::shared_ptr<AppModel> model_;
    std::shared_ptr<void> subscription_;
};

}  // namespace corvane::ui
