#include "app/ui/blocks/camera_picker.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>

#include "app/ui/blocks/block_rules.h"
#include "app/ui/blocks/style.h"

namespace corvane::ui {

CameraPicker::CameraPicker(std::shared_ptr<AppModel> model, Presentation presentation,
                           QWidget* parent)
    : QWidget(parent), model_(std::move(model)), combo_(new QComboBox(this)) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(kLabelSpacing);
    if (presentation == Presentation::window) {
        label_ = new QLabel(QStringLiteral("Camera"), this);
        makeSmallControl(*label_);
        label_->setBuddy(combo_);
        layout->addWidget(label_);
    }
    makeSmallControl(*combo_);
    combo_->setAccessibleName(QStringLiteral("Camera"));
    combo_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    combo_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    layout->addWidget(combo_);
    connect(combo_, &QComboBox::activated, this, &CameraPicker::choose);
    rebuild();
    subscription_ = model_->subscribe([this](ModelField field) {
        if (field == ModelField::cameras || field == ModelField::selectedCameraID) {
            rebuild();
        }
    });
}

void CameraPicker::rebuild() {
    const QSignalBlocker block(combo_);
    combo_->clear();
    for (const auto& option : cameraPickerOptions(model_->cameras())) {
        combo_->addItem(QString::fromStdString(option.text), QString::fromStdString(option.tag));
    }
    const int index =
        combo_->findData(QString::fromStdString(pickerSelection(model_->selectedCameraID())));
    // A selection that is not among the options (cameras listed, none selected) shows blank.
    combo_->setCurrentIndex(index);
}

void CameraPicker::choose(int index) {
    if (index < 0 || index >= combo_->count()) {
        return;
    }
    model_->setSelectedCameraID(selectionForTag(combo_->itemData(index).toString().toStdString()));
    rebuild();
}

}  // namespace corvane::ui
