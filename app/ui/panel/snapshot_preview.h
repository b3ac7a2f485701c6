#pragma once
// The panel's small preview: the renderer's latest snapshot, fitted (the whole picture
// visible, centred) on a near-black background, clipped to a rounded rectangle. It samples
// only while shown and active: shown with active starts the renderer, hidden stops it,
// and a change of active starts or stops it. The bitmap is drawn at the screen's device
// pixel ratio; the renderer is told the view's size in device pixels, so that a snapshot
// fits it as made and is copied one to one rather than scaled at every paint.
// Thread: main thread only.

#include <QWidget>
#include <memory>

#include "app/video/snapshot_renderer.h"

namespace corvane::ui {

class SnapshotPreview : public QWidget {
    Q_OBJECT

  public:
    SnapshotPreview(std::shared_ptr<SnapshotRenderer> renderer, double cornerRadius,
                    QWidget* parent = nullptr);
    ~SnapshotPreview() override;

    void setActive(bool active);
    [[nodiscard]] bool isActive() const { return active_; }
    [[nodiscard]] const std::shared_ptr<SnapshotRenderer>& renderer() const { return renderer_; }
    // Where the snapshot is drawn now (empty without one), in this widget's coordinates.
    [[nodiscard]] QRectF pictureRect() const;

    // sRGB (0.04, 0.04, 0.05).
    [[nodiscard]] static QColor backgroundColor();

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    void tellViewSize();

    std::shared_ptr<SnapshotRenderer> renderer_;
    double cornerRadius_;
    bool active_ = false;
    std::shared_ptr<void> subscription_;
};

}  // namespace corvane::ui
