#pragma once
// A borderless button that is only a symbol, tinted with a colour role of the current
// palette at paint time (so it follows a theme change), with no menu arrow.
// Thread: main thread only.

#include <QToolButton>

#include "app/ui/blocks/style.h"

namespace corvane::ui {

enum class ColorRole { primary, secondary, tertiary };
[[nodiscard]] QColor colorFor(ColorRole role, const QPalette& palette);

class SymbolButton : public QToolButton {
    Q_OBJECT

  public:
    SymbolButton(Symbol symbol, int symbolSize, ColorRole role, QWidget* parent = nullptr);
    [[nodiscard]] QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Symbol symbol_;
    int symbolSize_;
    ColorRole role_;
};

// A symbol on its own (no button), in a fixed colour or a role of the current palette,
// drawn at the paint device's pixel ratio.
class SymbolView : public QWidget {
    Q_OBJECT

  public:
    SymbolView(Symbol symbol, int symbolSize, ColorRole role, QWidget* parent = nullptr);
    void setSymbol(Symbol symbol);
    // A fixed colour instead of the role (null: the role again).
    void setColor(const QColor& color);
    [[nodiscard]] Symbol symbol() const { return symbol_; }
    [[nodiscard]] QSize sizeHint() const override { return {symbolSize_, symbolSize_}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Symbol symbol_;
    int symbolSize_;
    ColorRole role_;
    QColor color_;
};

// The small indeterminate progress indicator: a ring of spokes turning while shown.
class BusyIndicator : public QWidget {
    Q_OBJECT

  public:
    explicit BusyIndicator(QWidget* parent = nullptr);
    [[nodiscard]] QSize sizeHint() const override { return {14, 14}; }
    [[nodiscard]] bool isSpinning() const;

  protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    class QTimer* timer_;
    int step_ = 0;
};

}  // namespace corvane::ui
