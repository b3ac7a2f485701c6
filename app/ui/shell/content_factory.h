#pragma once
// The one place that chooses the widgets inside the shell's windows: the control panel and
// the preview window's view when their areas are built, simple stand-ins otherwise.
// Thread: main thread only.

#include <memory>

#include "app/ui/shell/shell_actions.h"
#include "platform/dispatch/queue.h"

class QWidget;

namespace corvane {
class AppModel;
}

namespace corvane::ui {

[[nodiscard]] QWidget* makePanelContent(std::shared_ptr<AppModel> model, ShellActions& shell,
                                        std::shared_ptr<dispatch::Queue> mainQueue,
                                        QWidget* parent);
[[nodiscard]] QWidget* makePreviewContent(std::shared_ptr<AppModel> model, ShellActions& shell,
                                          std::shared_ptr<dispatch::Queue> mainQueue,
                                          QWidget* parent);

}  // namespace corvane::ui
