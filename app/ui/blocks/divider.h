#pragma once
// A thin horizontal separator line in the text colour at low opacity.
// Thread: main thread only.

#include <QWidget>

namespace corvane::ui {

class Divider : public QWidget {
    Q_OBJECT

  public:
    explicit Divider(QWidget* parent = nullptr);

  protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace corvane::ui
