#pragma once
// A push button that carries out one model action, enabled while the model says the action
// has something to do; it follows the one field that decides that. Auto and Reset are two.
// Thread: main thread only.

#include <QPushButton>
#include <functional>
#include <memory>

#include "app/core/app_model.h"

namespace corvane::ui {

class ModelButton : public QPushButton {
    Q_OBJECT

  public:
    ModelButton(const QString& text, std::shared_ptr<AppModel> model, ModelField follows,
                std::function<bool(const AppModel&)> enabled, std::function<void(AppModel&)> action,
                QWidget* parent);

  private:
    std::shared_ptr<AppModel> model_;
    std::shared_ptr<void> subscription_;
};

}  // namespace corvane::ui
