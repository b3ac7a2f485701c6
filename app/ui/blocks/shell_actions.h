#pragma once
// What the views inside the panel and the preview window may ask of the application shell:
// open or close the preview window, hide or show the tray panel, and quit. It sits with the
// blocks that call it; the shell (app/ui/shell) implements it.
// Lifecycle: the views hold a reference to the shell, which outlives them.
// Thread: main thread only.

namespace corvane::ui {

class ShellActions {
  public:
    virtual ~ShellActions() = default;
    // Opens the preview window, or raises it when it is open, and activates it.
    virtual void openPreviewWindow() = 0;
    virtual void closePreviewWindow() = 0;
    // Hides every visible panel window; does nothing when none is shown.
    virtual void closeMenuBarPanel() = 0;
    // Shows the panel anchored to the tray icon; false when there is no panel to show.
    virtual bool openMenuBarPanel() = 0;
    // Ends the application through the normal termination path.
    virtual void quit() = 0;
};

}  // namespace corvane::ui
