#pragma once
// A small on/off switch. It shows whatever its owner sets; a click only asks for the
// other state (the owner decides, then sets what it settled on).
// Thread: main thread only.

#include <QAbstractButton>

namespace corvane::ui {

class ToggleSwitch : public QAbstractButton {
    Q_OBJECT

  public:
    explicit ToggleSwitch(QWidget* parent = nullptr);
    // Shows `on` without emitting anything.
    void setOn(bool on);
    [[nodiscard]] bool isOn() const { return isChecked(); }
    [[nodiscard]] QSize sizeHint() const override { return {30, 17}; }

  Q_SIGNALS:
    // The user asks for this state.
    void requested(bool on);

  protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override {}  // the owner sets the state
};

}  // namespace corvane::ui
