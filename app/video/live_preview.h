#pragma once
// The live preview's drawing, free of any UI toolkit: on its own clock, 30 times a second
// whether or not camera frames arrive, it takes the relay's newest image (a recipe is
// corrected at the camera's pixels, then fitted; the virtual camera's frame is only fitted),
// fits it (the whole picture visible, centred) on a near-black background and renders the
// result with the colour processor's context straight into a surface of the view's size in
// device pixels, which the view then shows as it is. The camera path renders with the same context
// on the video queue at the same time; the preview only reads the relay, so it never waits for it.
// Lifecycle: start() begins the redraws, stop() ends them (the view's owner does so while
// the view is not shown); they stop too when the object goes.
// Thread: main thread only (the timer's queue); fitPlacement, previewFrame and
// previewLayerStyle anywhere.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/video/frame_relay.h"
#include "platform/dispatch/queue.h"
#include "platform/dispatch/timer.h"
#include "platform/image/context.h"
#include "platform/image/image.h"
#include "platform/log/logger.h"

namespace corvane {

inline constexpr image::Color kPreviewBackground{0.04, 0.04, 0.05, 1};
inline constexpr int kPreviewFramesPerSecond = 30;
inline constexpr std::int64_t kPreviewLogEvery = 120;

// Where an image of `extent` lands when fitted into a width × height drawable: its scale and
// its rectangle in drawable pixels (origin bottom-left). None when either extent is empty.
struct FitPlacement {
    double scale = 0;
    image::Rect frame;
};
[[nodiscard]] std::optional<FitPlacement> fitPlacement(image::Rect extent, double width,
                                                       double height);

// One preview frame: the background cropped to (0, 0, width, height) with `image` fitted and
// centred over it; the background alone for a null image or one with an empty extent.
[[nodiscard]] image::ImagePtr previewFrame(const image::ImagePtr& image, double width,
                                           double height);

// How the view's surface is composed into its window: a radius of 0 is square, opaque and
// unclipped; a positive radius clips the corners, so what lies outside them shows through.
struct PreviewLayerStyle {
    double cornerRadius = 0;
    bool opaque = true;
    bool clipsToBounds = false;
};
[[nodiscard]] PreviewLayerStyle previewLayerStyle(double cornerRadius);

// How the view shows the frames: a texture on one quad, or an image on a raster widget.
enum class PreviewPath { openGL, raster };

// Whether an OpenGL renderer's name (GL_RENDERER) is a software rasteriser, such as Mesa's
// llvmpipe, softpipe or swrast.
[[nodiscard]] bool isSoftwareRenderer(std::string_view glRenderer);

// The path for a display whose OpenGL renderer is `glRenderer` (none: no context can be
// made). Software OpenGL is no GPU: it only adds per-pixel work, and the toolkit would then
// compose the whole window through it at every frame, so it takes the raster path unless
// `openGLForced`.
[[nodiscard]] PreviewPath previewPathFor(std::optional<std::string_view> glRenderer,
                                         bool openGLForced);

// The size of the view's drawable in device pixels.
struct DrawableSize {
    int width = 0;
    int height = 0;
    friend bool operator==(const DrawableSize&, const DrawableSize&) = default;
};

class LivePreview {
  public:
    struct Hooks {
        // The view's drawable now, or none while it has none (not on screen).
        std::function<std::optional<DrawableSize>()> drawable;
        // Called after a draw that left a frame in surface() to show.
        std::function<void()> present;
    };

    LivePreview(const FrameRelay& relay, std::shared_ptr<image::Context> context,
                std::shared_ptr<dispatch::Queue> mainQueue, std::shared_ptr<log::Sink> logSink,
                Hooks hooks);
    ~LivePreview();
    LivePreview(const LivePreview&) = delete;
    LivePreview& operator=(const LivePreview&) = delete;

    // Starts the redraw timer on the main queue: a draw at once, then every 1/30 s.
    void start();
    // Ends the redraws and lets go of the last image; start() begins them again.
    void stop();
    [[nodiscard]] bool isRunning() const { return timer_ != nullptr; }

    // One redraw. Returns true when surface() holds the frame to show.
    bool draw();

    // Draws so far (the log's pacing).
    [[nodiscard]] std::int64_t frameCount() const { return frameCount_; }
    // Renders into the surface so far; a draw that would repeat the last render (the same
    // image at the same size) shows the surface again instead of recomputing it.
    [[nodiscard]] std::int64_t renderCount() const { return renderCount_; }
    // The last frame drawn; null before the first draw into a drawable.
    [[nodiscard]] const std::shared_ptr<image::PreviewSurface>& surface() const { return surface_; }

  private:
    // Renders the frame for `image` (null: the background alone) into surface_.
    image::RenderResult render(const image::ImagePtr& image, DrawableSize size);

    const FrameRelay& relay_;
    std::shared_ptr<image::Context> context_;
    std::shared_ptr<dispatch::Queue> mainQueue_;
    log::Logger log_;
    Hooks hooks_;
    std::shared_ptr<dispatch::TimerSource> timer_;
    std::shared_ptr<image::PreviewSurface> surface_;
    // What surface_ shows: the image (null for the background alone), kept so that an
    // unchanged frame is not rendered again.
    FrameRelay::ImagePtr drawnImage_;
    bool surfaceCurrent_ = false;
    std::int64_t frameCount_ = 0;
    std::int64_t renderCount_ = 0;
};

}  // namespace corvane
