#include "app/ui/panel/snapshot_preview.h"

#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QScreen>
#include <cmath>

namespace corvane::ui {

SnapshotPreview::SnapshotPreview(std::shared_ptr<SnapshotRenderer> renderer, double cornerRadius,
                                 QWidget* parent)
    : QWidget(parent), renderer_(std::move(renderer)), cornerRadius_(cornerRadius) {
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    subscription_ = renderer_->subscribe([this](SnapshotField) { update(); });
}

SnapshotPreview::~SnapshotPreview() {
    subscription_.reset();
    renderer_->stop();
}

QColor SnapshotPreview::backgroundColor() {
    return QColor::fromRgbF(0.04f, 0.04f, 0.05f);
}

void SnapshotPreview::setActive(bool active) {
    if (active == active_) {
        return;
    }
    active_ = active;
    if (active_) {
        renderer_->start();
    } else {
        renderer_->stop();
    }
}

void SnapshotPreview::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    tellViewSize();
    if (active_) {
        renderer_->start();
    }
}

void SnapshotPreview::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    renderer_->stop();
}

void SnapshotPreview::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    tellViewSize();
}

namespace {

qreal screenRatio(const QWidget& w) {
    if (const QScreen* screen = w.screen()) {
        return screen->devicePixelRatio();
    }
    if (const QScreen* primary = QGuiApplication::primaryScreen()) {
        return primary->devicePixelRatio();
    }
    return 2;
}

}  // namespace

void SnapshotPreview::tellViewSize() {
    const qreal ratio = screenRatio(*this);
    renderer_->setViewSize(width() * ratio, height() * ratio);
}

QRectF SnapshotPreview::pictureRect() const {
    const auto& frame = renderer_->frame();
    if (!frame || frame->width <= 0 || frame->height <= 0) {
        return {};
    }
    const QSizeF fitted = QSizeF(frame->width, frame->height).scaled(size(), Qt::KeepAspectRatio);
    return {(width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(),
            fitted.height()};
}

void SnapshotPreview::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), cornerRadius_, cornerRadius_);
    painter.setClipPath(clip);
    painter.fillRect(rect(), backgroundColor());
    const auto frame = renderer_->frame();  // kept alive while the image wraps its pixels
    if (!frame) {
        return;
    }
    // Premultiplied BGRA in memory is Qt's premultiplied ARGB32 on little-endian machines.
    QImage image(frame->pixels.data(), frame->width, frame->height,
                 static_cast<qsizetype>(frame->bytesPerRow), QImage::Format_ARGB32_Premultiplied);
    const qreal ratio = screenRatio(*this);
    image.setDevicePixelRatio(ratio);
    const QRectF at = pictureRect();
    if (std::abs(at.width() * ratio - frame->width) < 1 &&
        std::abs(at.height() * ratio - frame->height) < 1) {
        // Made at the fitted size: copied one to one, at whole device pixels.
        const QPointF corner(std::round(at.x() * ratio) / ratio,
                             std::round(at.y() * ratio) / ratio);
        painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
        painter.drawImage(corner, image);
        return;
    }
    painter.drawImage(at, image);
}

}  // namespace corvane::ui
