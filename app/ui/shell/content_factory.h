#pragma once
// The one place that makes the widgets inside the shell's windows: the control panel in the
// tray panel, the preview window's view in the preview window.
// Lifecycle: each call makes a new widget, owned by `parent`.
// Thread: main thread only.

#include <memory>

#include "app/ui/blocks/shell_actions.h"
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
