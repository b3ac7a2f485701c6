#pragma once
// The round button in a corner of a preview: a white symbol centred in a circle of black
// at 38 % opacity, borderless; a light rim and a dark halo around the symbol keep both in
// sight on a dark picture and on a light one. The panel's expand button and the window's collapse
// button. Thread: main thread only.

#include <QAbstractButton>

#include "app/ui/blocks/style.h"

namespace corvane::ui {

class CornerButton : public QAbstractButton {
    Q_OBJECT

  public:
    CornerButton(Symbol symbol, int symbolSize, int diameter, const QString& toolTip,
                 QWidget* parent = nullptr);
    [[nodiscard]] QSize sizeHint() const override { return {diameter_, diameter_}; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    Symbol symbol_;
    int symbolSize_;
    int diameter_;
};

}  // namespace corvane::ui
