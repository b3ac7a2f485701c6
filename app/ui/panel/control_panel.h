#pragma once
// The content of the tray panel, in a column 292 wide: the header with the application's
// symbol and the camera picker; the preview area (the snapshot preview with the status
// overlay, the expand button and a thin border); the four colour sliders; the virtual
// camera section between two dividers; and the bottom row with Auto, Reset and the
// overflow menu. While the window showing it is visible it holds the capture reason
// "popover" and its snapshot preview samples; the reason is released when the window
// hides or the panel is destroyed.
// Lifecycle: a widget owned by the window that shows it (the shell's panel window); it
// holds the model, and the shell it asks outlives it.
// Thread: main thread only.

#include <QWidget>
#include <memory>

#include "app/core/app_model.h"
#include "app/ui/blocks/shell_actions.h"
#include "platform/dispatch/queue.h"

namespace corvane {
class SnapshotRenderer;
}

namespace corvane::ui {

class CameraPicker;
class ColorControlSet;
class CornerButton;
class OverflowMenu;
class AutoButton;
class ResetButton;
class SnapshotPreview;
class StatusOverlay;
class VirtualCameraSection;
class WindowVisibilityView;

class ControlPanel : public QWidget {
    Q_OBJECT

  public:
    static constexpr int kWidth = 292;
    static constexpr int kPadding = 14;
    static constexpr int kSpacing = 12;
    static constexpr int kPreviewHeight = 148;
    static constexpr double kCornerRadius = 7;

    // Snapshots are made on a serial queue of its own thread.
    ControlPanel(std::shared_ptr<AppModel> model, ShellActions& shell,
                 std::shared_ptr<dispatch::Queue> mainQueue, QWidget* parent = nullptr);
    // The snapshot queue comes from `queues` (tests hand manual ones).
    ControlPanel(std::shared_ptr<AppModel> model, ShellActions& shell,
                 std::shared_ptr<dispatch::Queue> mainQueue, dispatch::QueueFactory& queues,
                 QWidget* parent = nullptr);
    ~ControlPanel() override;

    [[nodiscard]] bool panelVisible() const { return panelVisible_; }

    [[nodiscard]] CameraPicker* picker() const { return picker_; }
    [[nodiscard]] QWidget* previewArea() const { return previewArea_; }
    [[nodiscard]] SnapshotPreview* snapshotPreview() const { return preview_; }
    [[nodiscard]] StatusOverlay* statusOverlay() const { return overlay_; }
    [[nodiscard]] CornerButton* expandButton() const { return expand_; }
    [[nodiscard]] ColorControlSet* colorControls() const { return controls_; }
    [[nodiscard]] VirtualCameraSection* virtualCameraSection() const { return section_; }
    [[nodiscard]] AutoButton* autoButton() const { return auto_; }
    [[nodiscard]] ResetButton* resetButton() const { return reset_; }
    [[nodiscard]] OverflowMenu* overflowMenu() const { return menu_; }
    [[nodiscard]] const std::shared_ptr<SnapshotRenderer>& snapshotRenderer() const {
        return renderer_;
    }

    // Opens the preview window (raised and activated), then closes the panel.
    void expand();

    // 292 wide and as tall as the content needs; the panel keeps its height fixed to it.
    [[nodiscard]] QSize sizeHint() const override;

  protected:
    void changeEvent(QEvent* event) override;
    // Ctrl+Q quits (Escape, which closes the panel, is the shell's).
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool event(QEvent* event) override;

  private:
    class PreviewArea;
    void setPanelVisible(bool visible);
    void fitHeight();
    void takeSizeNow();
    [[nodiscard]] int contentHeight() const;
    void updateHeaderIcon();

    std::shared_ptr<AppModel> model_;
    ShellActions& shell_;
    std::shared_ptr<SnapshotRenderer> renderer_;
    bool panelVisible_ = false;
    bool focusPlaced_ = false;  // the first showing put the focus on the first slider

    QWidget* headerIcon_ = nullptr;
    CameraPicker* picker_ = nullptr;
    QWidget* previewArea_ = nullptr;
    SnapshotPreview* preview_ = nullptr;
    StatusOverlay* overlay_ = nullptr;
    CornerButton* expand_ = nullptr;
    ColorControlSet* controls_ = nullptr;
    VirtualCameraSection* section_ = nullptr;
    AutoButton* auto_ = nullptr;
    ResetButton* reset_ = nullptr;
    OverflowMenu* menu_ = nullptr;
    WindowVisibilityView* visibility_ = nullptr;
    std::shared_ptr<void> subscription_;
};

}  // namespace corvane::ui
