#pragma once
// A horizontal slider for one colour-correction value: a caption row (title, the formatted
// value and, while off neutral, a reset button) over a thin gradient track with a neutral
// mark, the span from neutral to the knob highlighted, and the knob. Press or drag anywhere
// on the track to set the value (no stepping); arrow keys, Page Up/Down, Home and End work
// too, and Delete or Backspace resets it as the reset button does. The focus ring (the
// knob's edge in the accent colour, inside the track, never cut off at its ends) shows
// only while the focus came from the keyboard or a key was used since. The slider keeps no value of
// its own: it reads through a getter on every paint and writes through a setter; its owner calls
// refresh() when the value changed elsewhere. The layout maths is in slider_layout.h. Thread: main
// thread only.

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "app/ui/blocks/slider_layout.h"

class QToolButton;
class QVariantAnimation;

namespace corvane::ui {

struct GradientSliderConfig {
    QString title;
    SliderRange range;
    double neutral = 0;
    std::vector<QColor> track;  // gradient stops, leading to trailing, evenly spaced
    std::function<std::string(double)> format;
    double knobDiameter = 17;
    double trackHeight = 3;
};

class GradientSlider : public QWidget {
    Q_OBJECT

  public:
    using Getter = std::function<double()>;
    using Setter = std::function<void(double)>;

    static constexpr int kCaptionFontSize = 11;
    static constexpr int kCaptionSpacing = 6;
    static constexpr int kRowSpacing = 4;
    static constexpr int kResetSymbolSize = 8;
    static constexpr int kResetDurationMs = 150;

    GradientSlider(GradientSliderConfig config, Getter get, Setter set, QWidget* parent = nullptr);

    // Re-reads the value: the reset button comes or goes, the track redraws.
    void refresh();

    [[nodiscard]] const GradientSliderConfig& config() const { return config_; }
    [[nodiscard]] double value() const { return get_(); }
    [[nodiscard]] QString valueText() const;
    [[nodiscard]] bool isOffNeutral() const;
    // The track area (the drag's hit area), in this widget's coordinates.
    [[nodiscard]] QRectF trackArea() const;
    [[nodiscard]] SliderGeometry geometryNow() const;
    [[nodiscard]] QToolButton* resetButton() const { return resetButton_; }
    // The reset animation (for tests that drive it to its end).
    [[nodiscard]] QVariantAnimation* resetAnimation() const { return animation_; }

    // Writes exactly neutral, once; only the drawing glides back to it, with an ease-out
    // over 0.15 s, so the picture, the other views and the save see one change.
    void resetToNeutral();
    // The value the slider draws: the glide's while it runs, else value().
    [[nodiscard]] double shownValue() const;
    // Sets the value as the keyboard does: clamped to the range.
    void stepBy(double delta);

    // Whether the focus ring shows now, and where it is drawn.
    [[nodiscard]] bool focusRingShown() const { return hasFocus() && keyboardFocus_; }
    [[nodiscard]] QRectF focusRingRect() const;

    [[nodiscard]] QSize sizeHint() const override;
    [[nodiscard]] QSize minimumSizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

  private:
    [[nodiscard]] int captionHeight() const;
    void write(double value);
    void placeResetButton();
    void dragTo(double x);

    GradientSliderConfig config_;
    Getter get_;
    Setter set_;
    QToolButton* resetButton_;
    QVariantAnimation* animation_;
    double animationStart_ = 0;
    // Where the drawing is on its glide to neutral (valid while the animation runs).
    double glideValue_ = 0;
    bool dragging_ = false;
    bool keyboardFocus_ = false;  // the focus came by Tab, or a key was used since
};

}  // namespace corvane::ui
