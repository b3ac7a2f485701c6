#include "app/ui/blocks/color_controls.h"

#include <QGridLayout>
#include <QVBoxLayout>

#include "app/ui/blocks/block_rules.h"
#include "app/ui/blocks/style.h"

namespace corvane::ui {

std::array<ColorControl, 4> colorControls() {
    const SliderRange unit{-1, 1};
    return {{
        {{QStringLiteral("Brightness"), unit, 0, {grey(0.14), grey(0.92)}, percentText},
         &ColorSettings::brightness},
        {{QStringLiteral("Contrast"), unit, 0, {grey(0.34), grey(0.76)}, percentText},
         &ColorSettings::contrast},
        {{QStringLiteral("Temp"),
          unit,
          0,
          {srgb(0.18, 0.62, 0.62), grey(0.45), srgb(0.80, 0.80, 0.10)},
          temperatureLabel},
         &ColorSettings::warmth},
        {{QStringLiteral("Tint"),
          SliderRange{-100, 100},
          0,
          {srgb(0.20, 0.66, 0.12), grey(0.45), srgb(0.82, 0.20, 0.75)},
          wholeText},
         &ColorSettings::tint},
    }};
}

ColorControlSet::ColorControlSet(std::shared_ptr<AppModel> model, Arrangement arrangement,
                                 QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    const auto controls = colorControls();
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const auto field = controls[i].field;
        AppModel* m = model_.get();  // the model outlives every view
        sliders_[i] = new GradientSlider(
            controls[i].config, [m, field] { return m->settings().*field; },
            [m, field](double v) {
                ColorSettings s = m->settings();
                s.*field = v;
                m->setSettings(s);
            },
            this);
    }
    if (arrangement == Arrangement::column) {
        auto* layout = new QVBoxLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(kColumnSpacing);
        for (auto* s : sliders_) {
            layout->addWidget(s);
        }
    } else {
        auto* layout = new QGridLayout(this);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setHorizontalSpacing(kGridColumnSpacing);
        layout->setVerticalSpacing(kGridRowSpacing);
        for (int i = 0; i < 4; ++i) {
            layout->addWidget(sliders_[static_cast<std::size_t>(i)], i / 2, i % 2);
        }
        layout->setColumnStretch(0, 1);
        layout->setColumnStretch(1, 1);
    }
    subscription_ = model_->subscribe([this](ModelField field) {
        if (field == ModelField::settings) {
            for (auto* s : sliders_) {
                s->refresh();
            }
        }
    });
}

}  // namespace corvane::ui
