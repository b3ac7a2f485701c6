#include "app/video/live_preview.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/bundle_identifier.h"

namespace corvane {
namespace {

constexpr dispatch::Duration kRedrawInterval{1'000'000'000 / kPreviewFramesPerSecond};

// The image scaled and centred as the fit places it, without the background.
image::ImagePtr placed(const image::ImagePtr& image, double scale, double width, double height) {
    const image::ImagePtr scaled = image->transformed(image::Affine::scale(scale, scale));
    const image::Rect e = scaled->extent();
    return scaled->transformed(
        image::Affine::translation((width - e.width) * 0.5 - e.x, (height - e.height) * 0.5 - e.y));
}

}  // namespace

std::optional<FitPlacement> fitPlacement(image::Rect extent, double width, double height) {
    if (!(extent.width > 0) || !(extent.height > 0) || !(width > 0) || !(height > 0)) {
        return std::nullopt;
    }
    const double s = std::min(width / extent.width, height / extent.height);
    const image::Rect scaled = image::Affine::scale(s, s).apply(extent);
    const double dx = (width - scaled.width) * 0.5 - scaled.x;
    const double dy = (height - scaled.height) * 0.5 - scaled.y;
    return FitPlacement{s, {scaled.x + dx, scaled.y + dy, scaled.width, scaled.height}};
}

image::ImagePtr previewFrame(const image::ImagePtr& image, double width, double height) {
    const image::Rect frame{0, 0, width, height};
    const image::ImagePtr background =
        image::Image::constantColor(kPreviewBackground)->cropped(frame);
    if (!image) {
        return background;
    }
    const image::Rect extent = image->extent();
    const std::optional<FitPlacement> fit = fitPlacement(extent, width, height);
    if (!fit) {
        return background;
    }
    return placed(image, fit->scale, width, height)->compositedOver(background)->cropped(frame);
}

bool isSoftwareRenderer(std::string_view glRenderer) {
    std::string name(glRenderer);
    for (char& c : name) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    // Mesa names its rasterisers in the renderer string (also under zink or a virtual GPU's
    // host side, "zink (llvmpipe ...)"); "Software Rasterizer" is its old swrast.
    constexpr std::array<std::string_view, 4> kSoftware{"llvmpipe", "softpipe", "swrast",
                                                        "software"};
    for (const std::string_view word : kSoftware) {
        if (name.find(word) != std::string::npos) {
            return true;
        }
    }
    return name.rfind("swr ", 0) == 0;  // OpenSWR: "SWR AVX2 (LLVM ...)"
}

PreviewPath previewPathFor(std::optional<std::string_view> glRenderer, bool openGLForced) {
    if (!glRenderer) {
        return PreviewPath::raster;
    }
    if (openGLForced) {
        return PreviewPath::openGL;
    }
    return isSoftwareRenderer(*glRenderer) ? PreviewPath::raster : PreviewPath::openGL;
}

PreviewLayerStyle previewLayerStyle(double cornerRadius) {
    return PreviewLayerStyle{cornerRadius, cornerRadius == 0, cornerRadius > 0};
}

LivePreview::LivePreview(const FrameRelay& relay, std::shared_ptr<image::Context> context,
                         std::shared_ptr<dispatch::Queue> mainQueue,
                         std::shared_ptr<log::Sink> logSink, Hooks hooks)
    : relay_(relay),
      context_(std::move(context)),
      mainQueue_(std::move(mainQueue)),
      log_(std::move(logSink), kAppBundleIdentifier, "Preview"),
      hooks_(std::move(hooks)) {}

LivePreview::~LivePreview() {
    // The handler refers to this object; no tick starts once cancel() has returned, and
    // ticks run on this (the main) thread, so none is under way either.
    if (timer_) {
        timer_->cancel();
    }
}

void LivePreview::start() {
    if (timer_) {
        return;
    }
    dispatch::TimerSpec spec;
    spec.firstDeadline = mainQueue_->clock().now();
    spec.interval = kRedrawInterval;
    spec.strict = true;
    timer_ = dispatch::TimerSource::make(mainQueue_, spec, [this] {
        if (draw() && hooks_.present) {
            hooks_.present();
        }
    });
    timer_->resume();
}

void LivePreview::stop() {
    if (!timer_) {
        return;
    }
    timer_->cancel();
    timer_.reset();
    // The surface stays for a quick return; the camera's buffer goes back to its pool.
    drawnImage_.reset();
    surfaceCurrent_ = false;
}

bool LivePreview::draw() {
    DrawableSize size;
    bool hasDrawable = false;
    if (hooks_.drawable) {
        if (const std::optional<DrawableSize> d = hooks_.drawable()) {
            size = *d;
            hasDrawable = true;
        }
    }
    // Read once: the image logged is the image drawn.
    FrameRelay::ImagePtr image = relay_.image();

    ++frameCount_;
    if (frameCount_ % kPreviewLogEvery == 1) {
        log_.info("draw #%ld drawable=%{bool,public}d size=%fx%f hasImage=%{bool,public}d",
                  static_cast<long>(frameCount_), hasDrawable, static_cast<double>(size.width),
                  static_cast<double>(size.height), image != nullptr);
    }
    if (!hasDrawable || size.width <= 0 || size.height <= 0) {
        // Off screen: let go of the camera's buffer rather than keep it for a later repeat.
        drawnImage_.reset();
        surfaceCurrent_ = false;
        return false;
    }
    if (image && image->extent().isEmpty()) {
        image = nullptr;  // drawn like no image
    }
    if (!surface_ || surface_->width() != size.width || surface_->height() != size.height) {
        surface_ = image::PreviewSurface::create(size.width, size.height);
        surfaceCurrent_ = false;
        if (!surface_) {
            return false;
        }
    }
    if (surfaceCurrent_ && image == drawnImage_) {
        return true;  // the same frame again: the surface already holds it
    }
    if (render(image, size) != image::RenderResult::ok) {
        surfaceCurrent_ = false;
        return false;  // skipped silently; the next redraw tries again
    }
    ++renderCount_;
    drawnImage_ = std::move(image);
    surfaceCurrent_ = true;
    return true;
}

image::RenderResult LivePreview::render(const image::ImagePtr& image, DrawableSize size) {
    // The renderer applies a recipe's colour stages to the camera's pixels and resamples the
    // corrected rows, so the view shows the picture corrected first, then fitted.
    const double w = size.width;
    const double h = size.height;
    return context_->render(previewFrame(image, w, h), *surface_, image::Rect{0, 0, w, h},
                            image::ColorSpace::sRGB);
}

}  // namespace corvane
