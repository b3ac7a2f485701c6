#pragma once
// The live preview on screen: LivePreview's drawing shown by a child widget. Where OpenGL
// runs on a GPU the frame is uploaded into a texture and drawn as one textured quad;
// otherwise (no OpenGL, or a software renderer such as Mesa's llvmpipe) a raster widget
// draws the same buffer as an image, one to one. Each redraw renders at the view's size in
// device pixels, so the display itself never scales or converts a pixel.
// Lifecycle: redraws while the widget is shown; hidden (its window closed) it has no timer.
// Thread: main thread only; the redraw clock runs on the main queue.

#include <QWidget>
#include <memory>
#include <optional>
#include <string>

#include "app/video/live_preview.h"

namespace corvane::ui {

enum class PreviewRenderer { automatic, openGL, raster };

// Whether an OpenGL context can be made on this display (asked once, then remembered).
[[nodiscard]] bool openGLAvailable();
// That context's GL_RENDERER; none without OpenGL.
[[nodiscard]] const std::optional<std::string>& openGLRenderer();
// Set to 1, the automatic choice takes OpenGL even on a software renderer (for the tests
// of that path under Xvfb).
inline constexpr const char* kPreviewOpenGLVariable = "CORVANE_PREVIEW_OPENGL";

class LivePreviewView final : public QWidget {
    Q_OBJECT

  public:
    LivePreviewView(const FrameRelay& relay, std::shared_ptr<image::Context> context,
                    double cornerRadius, std::shared_ptr<dispatch::Queue> mainQueue,
                    std::shared_ptr<log::Sink> logSink,
                    PreviewRenderer renderer = PreviewRenderer::automatic,
                    QWidget* parent = nullptr);
    ~LivePreviewView() override;

    [[nodiscard]] LivePreview& preview() { return *preview_; }
    // openGL or raster: what this view draws with.
    [[nodiscard]] PreviewRenderer renderer() const { return renderer_; }
    [[nodiscard]] const PreviewLayerStyle& layerStyle() const { return style_; }
    // The widget that shows the frames (a QOpenGLWidget or a raster QWidget).
    [[nodiscard]] QWidget* surfaceWidget() const { return surface_; }
    // Frames shown on screen so far (paint calls that had a frame).
    [[nodiscard]] int framesShown() const;

  protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    [[nodiscard]] std::optional<DrawableSize> drawableSize() const;
    // Asks for a repaint when the preview drew a frame that is not on screen yet.
    void present();

    PreviewLayerStyle style_;
    PreviewRenderer renderer_;
    QWidget* surface_ = nullptr;
    std::unique_ptr<LivePreview> preview_;
    // The frame last handed to the surface widget (its surface and generation).
    const image::PreviewSurface* presented_ = nullptr;
    std::uint64_t presentedGeneration_ = 0;
};

}  // namespace corvane::ui
