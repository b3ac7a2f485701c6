#include "app/ui/blocks/corner_button.h"

#include <QPaintDevice>
#include <QPainter>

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
    const QPixmap symbol = symbolPixmap(symbol_, Qt::white, symbolSize_, painter.device()->devicePixelRatioF());
    const QSizeF size = QSizeF(symbol.size()) / symbol.devicePixelRatio();
    painter.drawPixmap(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2),
                       symbol);
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
        painter.drawEllipse(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75));
    }
}

}  // namespace corvane::ui
