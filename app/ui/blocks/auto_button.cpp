#include "app/ui/blocks/auto_button.h"

namespace corvane::ui {

AutoButton::AutoButton(std::shared_ptr<AppModel> model, QWidget* parent)
    : ModelButton(
          QStringLiteral("Auto"), std::move(model), ModelField::cameraPicture,
          [](const AppModel& m) { return m.cameraPictureAvailable(); },
          [](AppModel& m) { (void)m.applyAutoSettings(); }, parent) {
    setToolTip(QStringLiteral("Set brightness and colour from the camera's picture"));
}

}  // namespace corvane::ui
