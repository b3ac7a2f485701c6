#include "app/ui/blocks/symbol_button.h"

#include <QPainter>
#include <QTimer>
#include <cmath>

namespace corvane::ui {

QColor colorFor(ColorRole role, const QPalette& palette) {
    switch (role) {
        case ColorRole::primary:
            return primaryColor(palette);
        case ColorRole::secondary:
            return secondaryColor(palette);
        case ColorRole::tertiary:
            return tertiaryColor(palette);
    }
    return primaryColor(palette);
}

SymbolButton::SymbolButton(Symbol symbol, int symbolSize, ColorRole role, QWidget* parent)
    : QToolButton(parent), symbol_(symbol), symbolSize_(symbolSize), role_(role) {
    setAutoRaise(true);
    setCursor(Qt::ArrowCursor);
}

QSize SymbolButton::sizeHint() const {
    return {symbolSize_ + 4, symbolSize_ + 4};
}

void SymbolButton::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    QColor color = colorFor(role_, palette());
    if (isDown()) {
        color = primaryColor(palette());
    }
    const QPixmap symbol =
        symbolPixmap(symbol_, color, symbolSize_, painter.device()->devicePixelRatioF());
    const QSizeF size = QSizeF(symbol.size()) / symbol.devicePixelRatio();
    painter.drawPixmap(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2),
                       symbol);
    if (hasFocus()) {
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
        painter.drawEllipse(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75));
    }
}

SymbolView::SymbolView(Symbol symbol, int symbolSize, ColorRole role, QWidget* parent)
    : QWidget(parent), symbol_(symbol), symbolSize_(symbolSize), role_(role) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SymbolView::setSymbol(Symbol symbol) {
    symbol_ = symbol;
    update();
}

void SymbolView::setColor(const QColor& color) {
    color_ = color;
    update();
}

void SymbolView::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    const QColor color = color_.isValid() ? color_ : colorFor(role_, palette());
    const QPixmap symbol =
        symbolPixmap(symbol_, color, symbolSize_, painter.device()->devicePixelRatioF());
    const QSizeF size = QSizeF(symbol.size()) / symbol.devicePixelRatio();
    painter.drawPixmap(QPointF((width() - size.width()) / 2, 0), symbol);
}

namespace {
constexpr int kSpokes = 8;
constexpr int kStepMs = 100;
}  // namespace

BusyIndicator::BusyIndicator(QWidget* parent) : QWidget(parent), timer_(new QTimer(this)) {
    setFixedSize(sizeHint());
    timer_->setInterval(kStepMs);
    connect(timer_, &QTimer::timeout, this, [this] {
        step_ = (step_ + 1) % kSpokes;
        update();
    });
}

bool BusyIndicator::isSpinning() const {
    return timer_->isActive();
}

void BusyIndicator::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    timer_->start();
}

void BusyIndicator::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    timer_->stop();
}

void BusyIndicator::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPointF centre = QRectF(rect()).center();
    const qreal outer = std::min(width(), height()) / 2.0 - 0.5;
    const qreal inner = outer * 0.45;
    const QColor base = primaryColor(palette());
    for (int i = 0; i < kSpokes; ++i) {
        // The spoke at the current step is the darkest; the others fade behind it.
        const int age = (step_ - i + kSpokes) % kSpokes;
        const double opacity = 0.85 - 0.65 * age / double(kSpokes - 1);
        painter.setPen(QPen(withOpacity(base, opacity), 1.6, Qt::SolidLine, Qt::RoundCap));
        const double a = 2 * M_PI * i / kSpokes - M_PI / 2;
        const QPointF dir(std::cos(a), std::sin(a));
        painter.drawLine(centre + dir * inner, centre + dir * outer);
    }
}

}  // namespace corvane::ui
