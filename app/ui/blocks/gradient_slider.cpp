#include "app/ui/blocks/gradient_slider.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QEasingCurve>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QToolButton>
#include <QVariantAnimation>
#include <algorithm>
#include <cmath>

#include "app/ui/blocks/style.h"
#include "app/ui/blocks/symbol_button.h"

namespace corvane::ui {

namespace {

// Screen readers see a slider with the title as its name and the value text as its value.
class GradientSliderAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
  public:
    explicit GradientSliderAccessible(GradientSlider* slider)
        : QAccessibleWidget(slider, QAccessible::Slider) {}

    void* interface_cast(QAccessible::InterfaceType type) override {
        if (type == QAccessible::ValueInterface) {
            return static_cast<QAccessibleValueInterface*>(this);
        }
        return QAccessibleWidget::interface_cast(type);
    }
    [[nodiscard]] QString text(QAccessible::Text t) const override {
        if (t == QAccessible::Name) {
            return slider()->config().title;
        }
        if (t == QAccessible::Value) {
            return slider()->valueText();
        }
        return QAccessibleWidget::text(t);
    }
    [[nodiscard]] QVariant currentValue() const override { return slider()->value(); }
    void setCurrentValue(const QVariant& value) override {
        slider()->stepBy(value.toDouble() - slider()->value());
    }
    [[nodiscard]] QVariant maximumValue() const override { return slider()->config().range.upper; }
    [[nodiscard]] QVariant minimumValue() const override { return slider()->config().range.lower; }
    [[nodiscard]] QVariant minimumStepSize() const override { return 0.0; }

  private:
    [[nodiscard]] GradientSlider* slider() const { return static_cast<GradientSlider*>(widget()); }
};

QAccessibleInterface* accessibleFactory(const QString& className, QObject* object) {
    if (className == QLatin1String("corvane::ui::GradientSlider") && object->isWidgetType()) {
        return new GradientSliderAccessible(static_cast<GradientSlider*>(object));
    }
    return nullptr;
}

void installAccessibleFactory() {
    static const bool installed = [] {
        QAccessible::installFactory(accessibleFactory);
        return true;
    }();
    (void)installed;
}

constexpr int kResetButtonSide = 12;

}  // namespace

GradientSlider::GradientSlider(GradientSliderConfig config, Getter get, Setter set, QWidget* parent)
    : QWidget(parent),
      config_(std::move(config)),
      get_(std::move(get)),
      set_(std::move(set)),
      resetButton_(new SymbolButton(Symbol::reset, kResetSymbolSize, ColorRole::tertiary, this)),
      animation_(new QVariantAnimation(this)) {
    installAccessibleFactory();
    setFocusPolicy(Qt::StrongFocus);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setAccessibleName(config_.title);

    resetButton_->setFocusPolicy(Qt::NoFocus);
    resetButton_->setFixedSize(kResetButtonSide, kResetButtonSide);
    resetButton_->setToolTip(QStringLiteral("Reset ") + config_.title);
    resetButton_->setAccessibleName(QStringLiteral("Reset ") + config_.title);
    connect(resetButton_, &QToolButton::clicked, this, &GradientSlider::resetToNeutral);

    animation_->setDuration(kResetDurationMs);
    animation_->setEasingCurve(QEasingCurve::OutCubic);
    animation_->setStartValue(0.0);
    animation_->setEndValue(1.0);
    connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& p) {
        glideValue_ = animationStart_ + (config_.neutral - animationStart_) * p.toDouble();
        update();
    });
    connect(animation_, &QVariantAnimation::finished, this, [this] { update(); });
    refresh();
}

int GradientSlider::captionHeight() const {
    const QFontMetrics metrics(uiFont(kCaptionFontSize, QFont::Medium));
    return std::max(metrics.height(), kResetButtonSide);
}

QSize GradientSlider::sizeHint() const {
    return {200, captionHeight() + kRowSpacing + static_cast<int>(std::ceil(config_.knobDiameter))};
}

QSize GradientSlider::minimumSizeHint() const {
    return {0, sizeHint().height()};
}

QRectF GradientSlider::trackArea() const {
    return {0, static_cast<qreal>(captionHeight() + kRowSpacing), static_cast<qreal>(width()),
            config_.knobDiameter};
}

SliderGeometry GradientSlider::geometryNow() const {
    return sliderGeometry(config_.range, config_.neutral, shownValue(), width(),
                          config_.knobDiameter);
}

QString GradientSlider::valueText() const {
    return config_.format ? QString::fromStdString(config_.format(shownValue())) : QString();
}

bool GradientSlider::isOffNeutral() const {
    return offNeutral(config_.range, config_.neutral, get_());
}

void GradientSlider::refresh() {
    if (animation_->state() == QAbstractAnimation::Running && get_() != config_.neutral) {
        animation_->stop();  // changed elsewhere during the glide: draw what is there
    }
    const bool off = isOffNeutral();
    if (resetButton_->isVisibleTo(this) != off) {
        resetButton_->setVisible(off);
    }
    placeResetButton();
    update();
    if (QAccessible::isActive()) {
        QAccessibleValueChangeEvent event(this, get_());
        QAccessible::updateAccessibility(&event);
    }
}

void GradientSlider::write(double value) {
    if (set_) {
        set_(value);
    }
    refresh();
}

void GradientSlider::resetToNeutral() {
    const double from = shownValue();
    animation_->stop();
    write(config_.neutral);
    if (std::isnan(from) || from == config_.neutral) {
        return;
    }
    animationStart_ = from;
    glideValue_ = from;
    animation_->start();
}

double GradientSlider::shownValue() const {
    return animation_->state() == QAbstractAnimation::Running ? glideValue_ : get_();
}

void GradientSlider::stepBy(double delta) {
    animation_->stop();
    double v = get_();
    if (std::isnan(v)) {
        v = config_.neutral;
    }
    const double lower = std::min(config_.range.lower, config_.range.upper);
    write(std::clamp(v + delta, lower, std::max(lower, config_.range.upper)));
}

void GradientSlider::placeResetButton() {
    const int y = (captionHeight() - kResetButtonSide) / 2;
    resetButton_->move(width() - kResetButtonSide, y);
}

void GradientSlider::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeResetButton();
}

void GradientSlider::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const bool off = isOffNeutral();
    const int captionH = captionHeight();
    const qreal w = width();

    // Caption row: title at the leading edge, value text at the trailing edge (left of the
    // reset button while it shows).
    painter.setFont(uiFont(kCaptionFontSize, QFont::Medium));
    painter.setPen(secondaryColor(pal));
    const QRectF captionRect(0, 0, w, captionH);
    painter.drawText(captionRect, Qt::AlignLeft | Qt::AlignVCenter, config_.title);
    qreal valueRight = w;
    if (off) {
        valueRight -= kResetButtonSide + kCaptionSpacing;
    }
    painter.setFont(digitsFont(kCaptionFontSize));
    painter.setPen(off ? primaryColor(pal) : secondaryColor(pal));
    painter.drawText(QRectF(0, 0, std::max<qreal>(0, valueRight), captionH),
                     Qt::AlignRight | Qt::AlignVCenter, valueText());

    // Track area.
    const QRectF area = trackArea();
    const SliderGeometry g = geometryNow();
    const qreal th = config_.trackHeight;
    const qreal cy = area.center().y();
    const QColor primary = primaryColor(pal);

    QLinearGradient gradient(QPointF(0, cy), QPointF(std::max<qreal>(w, 1), cy));
    const auto& stops = config_.track;
    for (std::size_t i = 0; i < stops.size(); ++i) {
        const qreal at = stops.size() > 1 ? qreal(i) / qreal(stops.size() - 1) : 0;
        gradient.setColorAt(at, stops[i]);
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawRoundedRect(QRectF(0, cy - th / 2, w, th), th / 2, th / 2);

    painter.setBrush(withOpacity(primary, 0.55));
    painter.drawEllipse(QRectF(g.neutralX - th / 2, cy - th / 2, th, th));

    const qreal spanWidth = std::abs(g.knobX - g.neutralX);
    if (spanWidth > 0) {
        painter.setBrush(withOpacity(primary, 0.85));
        painter.drawRoundedRect(QRectF(std::min(g.neutralX, g.knobX), cy - th / 2, spanWidth, th),
                                th / 2, th / 2);
    }

    // Knob: a soft shadow (black 25 %, blur 1.5, 0.5 down), the control background, and a
    // 2.5-wide border inside its edge.
    const qreal r = g.radius;
    const QPointF centre(g.knobX, cy);
    constexpr qreal kBlur = 1.5;
    QRadialGradient shadow(centre + QPointF(0, 0.5), r + kBlur);
    const qreal inner = std::max<qreal>(0, (r - kBlur) / (r + kBlur));
    shadow.setColorAt(0, QColor(0, 0, 0, 64));
    shadow.setColorAt(inner, QColor(0, 0, 0, 64));
    shadow.setColorAt(1, QColor(0, 0, 0, 0));
    painter.setBrush(shadow);
    painter.drawEllipse(centre + QPointF(0, 0.5), r + kBlur, r + kBlur);

    painter.setBrush(controlBackgroundColor(pal));
    painter.drawEllipse(centre, r, r);
    constexpr qreal kBorder = 2.5;
    painter.setBrush(Qt::NoBrush);
    // With keyboard focus the border itself is the ring: it lies inside the knob, which
    // never leaves the track, so it is whole at both ends.
    const QColor border =
        focusRingShown() ? pal.color(QPalette::Highlight) : withOpacity(primary, 0.90);
    painter.setPen(QPen(border, kBorder));
    painter.drawEllipse(centre, r - kBorder / 2, r - kBorder / 2);
}

QRectF GradientSlider::focusRingRect() const {
    const SliderGeometry g = geometryNow();
    const QPointF centre(g.knobX, trackArea().center().y());
    return {centre.x() - g.radius, centre.y() - g.radius, 2 * g.radius, 2 * g.radius};
}

void GradientSlider::focusInEvent(QFocusEvent* event) {
    const Qt::FocusReason reason = event->reason();
    if (reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
        reason == Qt::ShortcutFocusReason) {
        keyboardFocus_ = true;
    } else if (reason == Qt::MouseFocusReason) {
        keyboardFocus_ = false;
    }  // a window coming back keeps what it had; a window opening starts without a ring
    QWidget::focusInEvent(event);
    update();
}

void GradientSlider::focusOutEvent(QFocusEvent* event) {
    if (event->reason() != Qt::ActiveWindowFocusReason && event->reason() != Qt::PopupFocusReason) {
        keyboardFocus_ = false;
    }
    QWidget::focusOutEvent(event);
    update();
}

void GradientSlider::dragTo(double x) {
    write(valueForPointer(config_.range, x, width(), config_.knobDiameter));
}

void GradientSlider::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton || !trackArea().contains(event->position())) {
        QWidget::mousePressEvent(event);
        return;
    }
    animation_->stop();
    dragging_ = true;
    if (keyboardFocus_) {
        keyboardFocus_ = false;  // the pointer took over: no ring after the drag
        update();
    }
    dragTo(event->position().x());  // a click without movement counts
    event->accept();
}

void GradientSlider::mouseMoveEvent(QMouseEvent* event) {
    if (!dragging_) {
        QWidget::mouseMoveEvent(event);
        return;
    }
    dragTo(event->position().x());
    event->accept();
}

void GradientSlider::mouseReleaseEvent(QMouseEvent* event) {
    if (dragging_ && event->button() == Qt::LeftButton) {
        dragging_ = false;
        event->accept();
        return;
    }
    QWidget::mouseReleaseEvent(event);
}

void GradientSlider::keyPressEvent(QKeyEvent* event) {
    const double span = config_.range.span();
    switch (event->key()) {
        case Qt::Key_Left:
        case Qt::Key_Down:
            stepBy(-span / 100);
            break;
        case Qt::Key_Right:
        case Qt::Key_Up:
            stepBy(span / 100);
            break;
        case Qt::Key_PageDown:
            stepBy(-span / 10);
            break;
        case Qt::Key_PageUp:
            stepBy(span / 10);
            break;
        case Qt::Key_Home:
            animation_->stop();
            write(config_.range.lower);
            break;
        case Qt::Key_End:
            animation_->stop();
            write(config_.range.upper);
            break;
        case Qt::Key_Delete:
        case Qt::Key_Backspace:
            resetToNeutral();
            break;
        default:
            QWidget::keyPressEvent(event);
            return;
    }
    event->accept();
    if (!keyboardFocus_) {
        keyboardFocus_ = true;
        update();
    }
}

}  // namespace corvane::ui
