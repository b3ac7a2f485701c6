#include "app/ui/shell/content_factory.h"

#include <QWidget>

#include "app/core/app_model.h"
#include "app/ui/panel/control_panel.h"
#include "app/ui/preview/preview_window_view.h"

namespace corvane::ui {

QWidget* makePanelContent(std::shared_ptr<AppModel> model, ShellActions& shell,
                          std::shared_ptr<dispatch::Queue> mainQueue, QWidget* parent) {
    return new ControlPanel(std::move(model), shell, std::move(mainQueue), parent);
}

QWidget* makePreviewContent(std::shared_ptr<AppModel> model, ShellActions& shell,
                            std::shared_ptr<dispatch::Queue> mainQueue, QWidget* parent) {
    return new PreviewWindowView(std::move(model), shell, std::move(mainQueue), parent);
}

}  // namespace corvane::ui
