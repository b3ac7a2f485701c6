#include "app/ui/blocks/reset_button.h"

#include "app/ui/blocks/block_rules.h"

namespace corvane::ui {

ResetButton::ResetButton(std::shared_ptr<AppModel> model, QWidget* parent)
    : ModelButton(
          QStringLiteral("Reset"), std::move(model), ModelField::settings,
          [](const AppModel& m) { return resetEnabled(m.settings()); },
          [](AppModel& m) { m.resetSettings(); }, parent) {}

}  // namespace corvane::ui
