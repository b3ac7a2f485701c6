#pragma once
// The content of the preview window: the live preview filling the upper part (at least 220
// tall, taking all the height the controls leave), with the status overlay centred in it
// and a collapse button in its top-trailing corner; below a divider, the controls laid out
// for a wide window (the camera picker with its label, the colour controls two by two, and
// one bottom row with the virtual camera section, Auto, Reset and the overflow menu).
// While the window is visible it holds the capture reason "window".
// Collapse closes the window and, 0.15 s later, opens the tray panel; the window's own close
// control only closes it.
// Lifecycle: a widget owned by the window that shows it (the shell's preview window); it
// holds the model, and the shell it asks outlives it.
// Thread: main thread only.

#include <QWidget>
#include <memory>

#include "app/ui/preview/live_preview_view.h"

class QAbstractButton;

namespace corvane {
class AppModel;
}  // namespace corvane

namespace corvane::ui {

class CameraPicker;
class ColorControlSet;
class OverflowMenu;
class AutoButton;
class ResetButton;
class ShellActions;
class StatusOverlay;
class VirtualCameraSection;
class WindowVisibilityView;

class PreviewWindowView final : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kMinimumWidth = 560;
    static constexpr int kMinimumHeight = 460;
    static constexpr int kDefaultWidth = 720;
    static constexpr int kDefaultHeight = 560;
    static constexpr int kMinimumPreviewHeight = 220;
    static constexpr int kCollapseDiameter = 26;
    static constexpr int kCollapsePadding = 10;
    static constexpr int kControlsPadding = 14;
    static constexpr int kControlsSpacing = 12;
    static constexpr int kBottomRowSpacing = 12;
    // From the collapse until the tray panel opens.
    static constexpr std::chrono::milliseconds kReopenPanelDelay{150};

    PreviewWindowView(std::shared_ptr<AppModel> model, ShellActions& shell,
                      std::shared_ptr<dispatch::Queue> mainQueue, QWidget* parent = nullptr);
    ~PreviewWindowView() override;

    [[nodiscard]] QSize sizeHint() const override;

    // Closes the window, then opens the tray panel 0.15 s later (the collapse button's
    // action).
    void collapse();

    // The parts, for the shell and for tests.
    [[nodiscard]] QWidget* previewArea() const { return previewArea_; }
    [[nodiscard]] LivePreviewView* livePreview() const { return livePreview_; }
    [[nodiscard]] StatusOverlay* statusOverlay() const { return overlay_; }
    [[nodiscard]] QAbstractButton* collapseButton() const { return collapseButton_; }
    [[nodiscard]] QWidget* controls() const { return controls_; }
    [[nodiscard]] CameraPicker* cameraPicker() const { return picker_; }
    [[nodiscard]] ColorControlSet* colorControls() const { return colorControls_; }
    [[nodiscard]] VirtualCameraSection* virtualCameraSection() const { return virtualCamera_; }
    [[nodiscard]] AutoButton* autoButton() const { return auto_; }
    [[nodiscard]] ResetButton* resetButton() const { return reset_; }
    [[nodiscard]] OverflowMenu* overflowMenu() const { return overflow_; }

  protected:
    // Ctrl+Q quits; Ctrl+W and Escape close the window.
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

  private:
    std::shared_ptr<AppModel> model_;
    ShellActions& shell_;
    std::shared_ptr<dispatch::Queue> mainQueue_;

    WindowVisibilityView* visibility_ = nullptr;
    QWidget* previewArea_ = nullptr;
    LivePreviewView* livePreview_ = nullptr;
    StatusOverlay* overlay_ = nullptr;
    QAbstractButton* collapseButton_ = nullptr;
    QWidget* controls_ = nullptr;
    CameraPicker* picker_ = nullptr;
    ColorControlSet* colorControls_ = nullptr;
    VirtualCameraSection* virtualCamera_ = nullptr;
    AutoButton* auto_ = nullptr;
    ResetButton* reset_ = nullptr;
    OverflowMenu* overflow_ = nullptr;
    bool focusPlaced_ = false;  // the first showing put the focus on the first slider
};

}  // namespace corvane::ui
