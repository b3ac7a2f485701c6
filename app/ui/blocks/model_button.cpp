#include "app/ui/blocks/model_button.h"

#include "app/ui/blocks/style.h"

namespace corvane::ui {

ModelButton::ModelButton(const QString& text, std::shared_ptr<AppModel> model, ModelField follows,
                         std::function<bool(const AppModel&)> enabled,
                         std::function<void(AppModel&)> action, QWidget* parent)
    : QPushButton(text, parent), model_(std::move(model)) {
    makeSmallControl(*this);
    setEnabled(enabled(*model_));
    connect(this, &QPushButton::clicked, this,
            [this, action = std::move(action)] { action(*model_); });
    subscription_ = model_->subscribe([this, follows, enabled = std::move(enabled)](ModelField f) {
        if (f == follows) {
            setEnabled(enabled(*model_));
        }
    });
}

}  // namespace corvane::ui
