#pragma once
// The colour control set shared by the panel and the preview window: four gradient
// sliders (Brightness, Contrast, Temp, Tint), each bound to one field of the model's
// settings. Writing a slider assigns the model's whole record with that field changed.
// The panel stacks them in one column; the window lays them out two by two.
// Thread: main thread only.

#include <QWidget>
#include <array>
#include <memory>

#include "app/core/app_model.h"
#include "app/ui/blocks/gradient_slider.h"

namespace corvane::ui {

// The four sliders' configurations, in order, with a pointer to the field each binds.
struct ColorControl {
    GradientSliderConfig config;
    double ColorSettings::*field;
};
[[nodiscard]] std::array<ColorControl, 4> colorControls();

class ColorControlSet : public QWidget {
    Q_OBJECT

  public:
    enum class Arrangement { column, grid };
    static constexpr int kColumnSpacing = 10;
    static constexpr int kGridColumnSpacing = 20;
    static constexpr int kGridRowSpacing = 10;

    ColorControlSet(std::shared_ptr<AppModel> model, Arrangement arrangement,
                    QWidget* parent = nullptr);

    // In the order Brightness, Contrast, Temp, Tint.
    [[nodiscard]] GradientSlider* slider(int index) const { return sliders_.at(index); }

  private:
    std::shared_ptr<AppModel> model_;
    std::array<GradientSlider*, 4> sliders_{};
    std::shared_ptr<void> subscription_;
};

}  // namespace corvane::ui
