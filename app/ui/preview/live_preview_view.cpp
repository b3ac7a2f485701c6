#include "app/ui/preview/live_preview_view.h"

#include <QGuiApplication>
#include <QHideEvent>
#include <QImage>
#include <QOffscreenSurface>
#include <QOpenGLBuffer>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QOpenGLWidget>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QShowEvent>
#include <QSurfaceFormat>
#include <cmath>

namespace corvane::ui {
namespace {

QColor backgroundColor() {
    return QColor::fromRgbF(static_cast<float>(kPreviewBackground.red),
                            static_cast<float>(kPreviewBackground.green),
                            static_cast<float>(kPreviewBackground.blue));
}

// What both surface widgets share: the frame to show and how many were shown.
class SurfaceSource {
  public:
    SurfaceSource(const LivePreview& preview, PreviewLayerStyle style)
        : preview_(preview), style_(style) {}
    [[nodiscard]] const std::shared_ptr<image::PreviewSurface>& frame() const {
        return preview_.surface();
    }
    [[nodiscard]] const PreviewLayerStyle& layer() const { return style_; }
    int shown = 0;

  private:
    const LivePreview& preview_;
    PreviewLayerStyle style_;
};

// The buffer drawn as an image at its own size: on a raster backing store of the same
// format this is a plain copy of rows.
class RasterSurface final : public QWidget, public SurfaceSource {
  public:
    RasterSurface(const LivePreview& preview, PreviewLayerStyle style, QWidget* parent)
        : QWidget(parent), SurfaceSource(preview, style) {
        setAttribute(Qt::WA_OpaquePaintEvent, style.opaque);
        setAttribute(Qt::WA_NoSystemBackground, style.opaque);
    }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        if (layer().clipsToBounds) {
            painter.setRenderHint(QPainter::Antialiasing);
            QPainterPath path;
            path.addRoundedRect(QRectF(rect()), layer().cornerRadius, layer().cornerRadius);
            painter.setClipPath(path);
        }
        const std::shared_ptr<image::PreviewSurface>& s = frame();
        if (!s) {
            painter.fillRect(rect(), backgroundColor());
            return;
        }
        media::ScopedPixelLock lock(*s->buffer(), media::LockFlags::readOnly);
        if (!lock.locked()) {
            painter.fillRect(rect(), backgroundColor());
            return;
        }
        // An opaque frame (every alpha 255) is the same bytes as RGB32, which the raster
        // backing store takes as a plain copy of rows instead of a blend.
        QImage image(lock.base(), s->width(), s->height(),
                     static_cast<qsizetype>(s->buffer()->bytesPerRow()),
                     layer().opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied);
        const qreal ratio = devicePixelRatioF();
        const QSize device(static_cast<int>(std::lround(width() * ratio)),
                           static_cast<int>(std::lround(height() * ratio)));
        if (image.size() == device) {
            // Rendered at the view's size in device pixels: drawn one to one, no scale.
            image.setDevicePixelRatio(ratio);
            if (layer().opaque) {
                painter.setCompositionMode(QPainter::CompositionMode_Source);
            }
            painter.drawImage(QPointF(0, 0), image);
        } else {
            // Only for the moment between a resize and the next redraw.
            painter.drawImage(QRectF(rect()), image);
        }
        ++shown;
    }
};

constexpr const char* kVertexShader = R"(
attribute highp vec2 position;
attribute highp vec2 texCoord;
varying highp vec2 v;
void main() {
    v = texCoord;
    gl_Position = vec4(position, 0.0, 1.0);
}
)";

// The buffer is BGRA in memory; it is uploaded as RGBA bytes and swizzled here, which
// every OpenGL and OpenGL ES accepts. A positive radius fades out the corners
// (premultiplied, with a one-pixel antialiased edge).
constexpr const char* kFragmentShader = R"(
varying highp vec2 v;
uniform sampler2D frame;
uniform highp vec2 size;
uniform highp float radius;
void main() {
    lowp vec4 c = texture2D(frame, v).bgra;
    if (radius > 0.0) {
        highp vec2 q = abs(gl_FragCoord.xy - size * 0.5) - (size * 0.5 - vec2(radius));
        highp float d = length(max(q, 0.0)) - radius;
        c *= clamp(0.5 - d, 0.0, 1.0);
    }
    gl_FragColor = c;
}
)";

// The buffer uploaded into a texture when it changed, then drawn as one quad.
class GlSurface final : public QOpenGLWidget, protected QOpenGLFunctions, public SurfaceSource {
  public:
    GlSurface(const LivePreview& preview, PreviewLayerStyle style, QWidget* parent)
        : QOpenGLWidget(parent), SurfaceSource(preview, style) {
        if (!style.opaque) {
            QSurfaceFormat format = QSurfaceFormat::defaultFormat();
            format.setAlphaBufferSize(8);
            setFormat(format);
            setAttribute(Qt::WA_AlwaysStackOnTop);
        }
    }
    ~GlSurface() override {
        if (context() == nullptr) {
            return;
        }
        makeCurrent();
        if (texture_ != 0) {
            glDeleteTextures(1, &texture_);
        }
        quad_.destroy();
        program_.reset();
        doneCurrent();
    }

  protected:
    void initializeGL() override {
        initializeOpenGLFunctions();
        program_ = std::make_unique<QOpenGLShaderProgram>();
        program_->addShaderFromSourceCode(QOpenGLShader::Vertex, kVertexShader);
        program_->addShaderFromSourceCode(QOpenGLShader::Fragment, kFragmentShader);
        program_->bindAttributeLocation("position", 0);
        program_->bindAttributeLocation("texCoord", 1);
        if (!program_->link()) {
            program_.reset();
        }
        glGenTextures(1, &texture_);
        glBindTexture(GL_TEXTURE_2D, texture_);
        // Nearest: texels map one to one onto device pixels.
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        quad_.create();
        uploaded_ = nullptr;
    }

    void paintGL() override {
        const std::shared_ptr<image::PreviewSurface>& s = frame();
        const QColor bg = backgroundColor();
        if (!s || !program_) {
            glClearColor(bg.redF(), bg.greenF(), bg.blueF(), 1);
            glClear(GL_COLOR_BUFFER_BIT);
            return;
        }
        glClearColor(0, 0, 0, layer().opaque ? 1 : 0);
        glClear(GL_COLOR_BUFFER_BIT);
        glBindTexture(GL_TEXTURE_2D, texture_);
        if (!upload(*s)) {
            return;
        }
        const auto ratio = static_cast<float>(devicePixelRatioF());
        program_->bind();
        program_->setUniformValue("frame", 0);
        program_->setUniformValue("size", QVector2D(static_cast<float>(width()) * ratio,
                                                    static_cast<float>(height()) * ratio));
        program_->setUniformValue("radius", static_cast<float>(layer().cornerRadius) * ratio);
        quad_.bind();
        program_->enableAttributeArray(0);
        program_->enableAttributeArray(1);
        program_->setAttributeBuffer(0, GL_FLOAT, 0, 2, 4 * sizeof(float));
        program_->setAttributeBuffer(1, GL_FLOAT, 2 * sizeof(float), 2, 4 * sizeof(float));
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        program_->disableAttributeArray(0);
        program_->disableAttributeArray(1);
        quad_.release();
        program_->release();
        ++shown;
    }

  private:
    // The texture is as wide as a buffer row (its padding included), so the rows go up in
    // one call on any OpenGL; the quad samples only the picture's columns.
    bool upload(const image::PreviewSurface& s) {
        if (uploaded_ == &s && generation_ == s.generation()) {
            return true;
        }
        media::ScopedPixelLock lock(*s.buffer(), media::LockFlags::readOnly);
        if (!lock.locked()) {
            return false;
        }
        const int stride = static_cast<int>(s.buffer()->bytesPerRow() / 4);
        if (stride != textureWidth_ || s.height() != textureHeight_) {
            glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, stride, s.height(), 0, GL_RGBA,
                         GL_UNSIGNED_BYTE, lock.base());
            textureWidth_ = stride;
            textureHeight_ = s.height();
        } else {
            glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, stride, s.height(), GL_RGBA, GL_UNSIGNED_BYTE,
                            lock.base());
        }
        if (uploaded_ != &s || columns_ != s.width()) {
            const float u = static_cast<float>(s.width()) / static_cast<float>(stride);
            // Clip-space position, then texture coordinate; the buffer's top row first.
            const float vertices[] = {-1, -1, 0, 1, 1, -1, u, 1, -1, 1, 0, 0, 1, 1, u, 0};
            quad_.bind();
            quad_.allocate(vertices, sizeof(vertices));
            quad_.release();
            columns_ = s.width();
        }
        uploaded_ = &s;
        generation_ = s.generation();
        return true;
    }

    std::unique_ptr<QOpenGLShaderProgram> program_;
    QOpenGLBuffer quad_{QOpenGLBuffer::VertexBuffer};
    GLuint texture_ = 0;
    int textureWidth_ = 0;
    int textureHeight_ = 0;
    int columns_ = 0;
    const image::PreviewSurface* uploaded_ = nullptr;
    std::uint64_t generation_ = 0;
};

}  // namespace

const std::optional<std::string>& openGLRenderer() {
    static const std::optional<std::string> renderer = []() -> std::optional<std::string> {
        // QOpenGLWidget needs a platform that composes GL into its windows; the offscreen
        // and minimal platforms make GL contexts but have no such windows.
        const QString platform = QGuiApplication::platformName();
        if (platform != QLatin1String("xcb") && !platform.startsWith(QLatin1String("wayland")) &&
            platform != QLatin1String("eglfs")) {
            return std::nullopt;
        }
        QOpenGLContext context;
        if (!context.create()) {
            return std::nullopt;
        }
        QOffscreenSurface surface;
        surface.setFormat(context.format());
        surface.create();
        if (!surface.isValid() || !context.makeCurrent(&surface)) {
            return std::nullopt;
        }
        const auto* name =
            reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
        std::string result = name != nullptr ? name : "";
        context.doneCurrent();
        return result;
    }();
    return renderer;
}

bool openGLAvailable() {
    return openGLRenderer().has_value();
}

LivePreviewView::LivePreviewView(const FrameRelay& relay, std::shared_ptr<image::Context> context,
                                 double cornerRadius, std::shared_ptr<dispatch::Queue> mainQueue,
                                 std::shared_ptr<log::Sink> logSink, PreviewRenderer renderer,
                                 QWidget* parent)
    : QWidget(parent), style_(previewLayerStyle(cornerRadius)) {
    if (renderer == PreviewRenderer::automatic) {
        const bool forced = qEnvironmentVariable(kPreviewOpenGLVariable) == QLatin1String("1");
        const std::optional<std::string>& gl = openGLRenderer();
        renderer = previewPathFor(gl ? std::optional<std::string_view>(*gl) : std::nullopt,
                                  forced) == PreviewPath::openGL
                       ? PreviewRenderer::openGL
                       : PreviewRenderer::raster;
    }
    renderer_ = renderer;
    setAttribute(Qt::WA_OpaquePaintEvent, style_.opaque);
    preview_ = std::make_unique<LivePreview>(
        relay, std::move(context), std::move(mainQueue), std::move(logSink),
        LivePreview::Hooks{[this] { return drawableSize(); }, [this] { present(); }});
    if (renderer_ == PreviewRenderer::openGL) {
        surface_ = new GlSurface(*preview_, style_, this);
    } else {
        surface_ = new RasterSurface(*preview_, style_, this);
    }
    surface_->setGeometry(rect());
}

LivePreviewView::~LivePreviewView() {
    // The surface widget reads the preview's frame; it goes first.
    delete surface_;
    surface_ = nullptr;
}

void LivePreviewView::present() {
    // A repeat of the frame on screen needs no repaint: its pixels are there already.
    const std::shared_ptr<image::PreviewSurface>& frame = preview_->surface();
    if (surface_ == nullptr || !frame ||
        (frame.get() == presented_ && frame->generation() == presentedGeneration_)) {
        return;
    }
    presented_ = frame.get();
    presentedGeneration_ = frame->generation();
    surface_->update();
}

int LivePreviewView::framesShown() const {
    return dynamic_cast<const SurfaceSource*>(surface_) != nullptr
               ? dynamic_cast<const SurfaceSource*>(surface_)->shown
               : 0;
}

void LivePreviewView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (surface_ != nullptr) {
        surface_->setGeometry(rect());
    }
}

void LivePreviewView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    preview_->start();
}

void LivePreviewView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    preview_->stop();
}

std::optional<DrawableSize> LivePreviewView::drawableSize() const {
    if (!isVisible() || window()->isMinimized()) {
        return std::nullopt;
    }
    const qreal ratio = devicePixelRatioF();
    return DrawableSize{static_cast<int>(std::lround(width() * ratio)),
                        static_cast<int>(std::lround(height() * ratio))};
}

}  // namespace corvane::ui
