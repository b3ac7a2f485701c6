#include "app/ui/blocks/divider.h"

#include <QPainter>

#include "app/ui/blocks/style.h"

namespace corvane::ui {

Divider::Divider(QWidget* parent) : QWidget(parent) {
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void Divider::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.fillRect(rect(), withOpacity(primaryColor(palette()), 0.12));
}

}  // namespace corvane::ui
