#include "app/ui/blocks/auto_button.h"

#include "app/ui/blocks/style.h"

namespace corvane::ui {

AutoButton::AutoButton(std::shared_ptr<AppModel> model, QWidget* parent)
    : QPushButton(QStringLiteral("Auto"), parent), model_(std::move(model)) {
    makeSmallControl(*this);
    setToolTip(QStringLiteral("Set brightness and colour from the camera's picture"));
    setEnabled(model_->cameraPictureAvailable());
    connect(this, &QPushButton::clicked, this, [this] { (void)model_->applyAutoSettings(); });
    subscription_ = model_->subscribe([this](ModelField field) {
        if (field == ModelField::cameraPicture) {
            setEnabled(model_->cameraPictureAvailable());
        }
    });
}

}  // namespace corvane::ui
