#pragma once
// The camera picker shared by the panel and the preview window: a pop-up of the model's
// cameras ("No camera found" alone when there are none) whose choice sets the model's
// selected camera. In the window its label "Camera" shows beside it; in the panel the
// label is hidden (it stays the control's accessible name).
// Thread: main thread only.

#include <QWidget>
#include <memory>

#include "app/core/app_model.h"

class QComboBox;
class QLabel;

namespace corvane::ui {

class CameraPicker : public QWidget {
    Q_OBJECT

  public:
    enum class Presentation { panel, window };
    static constexpr int kLabelSpacing = 10;

    CameraPicker(std::shared_ptr<AppModel> model, Presentation presentation,
                 QWidget* parent = nullptr);

    [[nodiscard]] QComboBox* comboBox() const { return combo_; }
    // Null in the panel presentation.
    [[nodiscard]] QLabel* label() const { return label_; }
    // Chooses the option at `index` as the user would.
    void choose(int index);

  private:
    void rebuild();

    std::shared_ptr<AppModel> model_;
    QComboBox* combo_;
    QLabel* label_ = nullptr;
    std::shared_ptr<void> subscription_;
};

}  // namespace corvane::ui
