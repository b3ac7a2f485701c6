#include "app/ui/blocks/corner_button.h"

#include <QPaintDevice>
#include <QPainter>
#include <algorithm>

namespace corvane::ui {

CornerButton::CornerButton(Symbol symbol, int symbolSize, int diameter, const QString& toolTip,
                           QWidget* parent)
    : QAbstractButton(parent), symbol_(symbol), symbolSize_(symbolSize), diameter_(diameter) {
    setFixedSize(diameter, diameter);
    setToolTip(toolTip);
    setAccessibleName(toolTip);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

void CornerButton::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromRgbF(0, 0, 0, isDown() ? 0.55f : 0.38f));
    painter.drawEllipse(QRectF(rect()));
    // On a dark picture the translucent circle vanishes: a light rim keeps the button's
    // edge in sight.
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QColor::fromRgbF(1, 1, 1, 0.45f), 1));
    painter.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));

    // The device's ratio, or the scale of a picture this is rendered into.
    const qreal dpr =
        std::max(painter.device()->devicePixelRatioF(), painter.deviceTransform().m11());
    const QPixmap symbol = symbolPixmap(symbol_, Qt::white, symbolSize_, dpr);
    const QSizeF size = QSizeF(symbol.size()) / symbol.devicePixelRatio();
    const QPointF at((width() - size.width()) / 2, (height() - size.height()) / 2);
    // On a light picture the white glyph would sit on mid grey: a dark halo around its
    // strokes keeps it apart from whatever shows through.
    const QPixmap halo = symbolPixmap(symbol_, QColor::fromRgbF(0, 0, 0, 0.6f), symbolSize_, dpr);
    for (const QPointF d :
         {QPointF(-1, 0), QPointF(1, 0), QPointF(0, -1), QPointF(0, 1), QPointF(-0.7, -0.7),
          QPointF(0.7, -0.7), QPointF(-0.7, 0.7), QPointF(0.7, 0.7)}) {
        painter.drawPixmap(at + d, halo);
    }
    painter.drawPixmap(at, symbol);
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
        painter.drawEllipse(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75));
    }
}

}  // namespace corvane::ui
