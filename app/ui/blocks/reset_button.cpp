#include "app/ui/blocks/reset_button.h"

#include "app/ui/blocks/block_rules.h"
#include "app/ui/blocks/style.h"

namespace corvane::ui {

ResetButton::ResetButton(std::shared_ptr<AppModel> model, QWidget* parent)
    : QPushButton(QStringLiteral("Reset"), parent), model_(std::move(model)) {
    makeSmallControl(*this);
    setEnabled(resetEnabled(model_->settings()));
    connect(this, &QPushButton::clicked, this, [this] { model_->resetSettings(); });
    subscription_ = model_->subscribe([this](ModelField field) {
        if (field == ModelField::settings) {
            setEnabled(resetEnabled(model_->settings()));
        }
    });
}

}  // namespace corvane::ui
