#include "app/ui/blocks/toggle_switch.h"

#include <QPainter>
#include <QSignalBlocker>

#include "app/ui/blocks/style.h"

namespace corvane::ui {

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    connect(this, &QAbstractButton::clicked, this, [this] { Q_EMIT requested(!isChecked()); });
}

void ToggleSwitch::setOn(bool on) {
    const QSignalBlocker block(this);
    setChecked(on);
    update();
}

void ToggleSwitch::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const qreal radius = r.height() / 2;
    const QPalette& pal = palette();
    const bool on = isChecked();
    QColor trackColor = on ? pal.color(QPalette::Highlight) : withOpacity(primaryColor(pal), 0.18);
    if (!isEnabled()) {
        trackColor = withOpacity(trackColor, 0.5);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(trackColor);
    painter.drawRoundedRect(r, radius, radius);
    const qreal knob = r.height() - 3;
    const qreal x = on ? r.right() - 1.5 - knob : r.left() + 1.5;
    painter.setBrush(QColor(0, 0, 0, 40));
    painter.drawEllipse(QRectF(x, r.top() + 2, knob, knob));
    painter.setBrush(Qt::white);
    painter.drawEllipse(QRectF(x, r.top() + 1.5, knob, knob));
    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(withOpacity(pal.color(QPalette::Highlight), 0.6), 1.5));
        painter.drawRoundedRect(r, radius, radius);
    }
}

}  // namespace corvane::ui
