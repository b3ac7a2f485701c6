#include "app/ui/preview/preview_window_view.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QResizeEvent>
#include <QVBoxLayout>

#include "app/core/app_model.h"
#include "app/ui/blocks/auto_button.h"
#include "app/ui/blocks/camera_picker.h"
#include "app/ui/blocks/color_controls.h"
#include "app/ui/blocks/corner_button.h"
#include "app/ui/blocks/divider.h"
#include "app/ui/blocks/gradient_slider.h"
#include "app/ui/blocks/overflow_menu.h"
#include "app/ui/blocks/reset_button.h"
#include "app/ui/blocks/shell_actions.h"
#include "app/ui/blocks/shell_keys.h"
#include "app/ui/blocks/status_overlay.h"
#include "app/ui/blocks/style.h"
#include "app/ui/blocks/virtual_camera_section.h"
#include "app/ui/blocks/window_visibility_view.h"

namespace corvane::ui {
namespace {

constexpr int kCollapseSymbolSize = 11;

// Layers, back to front: the live preview and the status overlay, both filling the area,
// and the collapse button in the top-trailing corner.
class PreviewArea final : public QWidget {
  public:
    explicit PreviewArea(QWidget* parent) : QWidget(parent) {
        setMinimumHeight(PreviewWindowView::kMinimumPreviewHeight);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    }
    void setLayers(QWidget* preview, QWidget* overlay, QWidget* button) {
        preview_ = preview;
        overlay_ = overlay;
        button_ = button;
        place();
    }
    void place() {
        if (preview_ != nullptr) {
            preview_->setGeometry(rect());
        }
        if (overlay_ != nullptr) {
            overlay_->setGeometry(rect());
        }
        if (button_ != nullptr) {
            const int pad = PreviewWindowView::kCollapsePadding;
            const int x =
                layoutDirection() == Qt::RightToLeft ? pad : width() - pad - button_->width();
            button_->move(x, pad);
        }
    }

  protected:
    void resizeEvent(QResizeEvent* event) override {
        QWidget::resizeEvent(event);
        place();
    }
    void changeEvent(QEvent* event) override {
        QWidget::changeEvent(event);
        if (event->type() == QEvent::LayoutDirectionChange) {
            place();
        }
    }

  private:
    QWidget* preview_ = nullptr;
    QWidget* overlay_ = nullptr;
    QWidget* button_ = nullptr;
};

}  // namespace

PreviewWindowView::PreviewWindowView(std::shared_ptr<AppModel> model, ShellActions& shell,
                                     std::shared_ptr<dispatch::Queue> mainQueue, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), shell_(shell), mainQueue_(std::move(mainQueue)) {
    setMinimumSize(kMinimumWidth, kMinimumHeight);
    setFocusPolicy(Qt::ClickFocus);

    // The reporter sits behind everything and only watches the window.
    visibility_ = new WindowVisibilityView(mainQueue_, visibilityHandler(model_, "window"), this);
    visibility_->lower();

    auto* area = new PreviewArea(this);
    previewArea_ = area;
    livePreview_ = new LivePreviewView(model_->frameRelay(), model_->processor().sharedContext(),
                                       /*cornerRadius=*/0, mainQueue_, model_->logSink(),
                                       PreviewRenderer::automatic, area);
    overlay_ = new StatusOverlay(model_, StatusOverlay::Presentation::window, area);
    collapseButton_ = new CornerButton(Symbol::collapse, kCollapseSymbolSize, kCollapseDiameter,
                                       QStringLiteral("Collapse"), area);
    area->setLayers(livePreview_, overlay_, collapseButton_);
    // The overlay sizes itself to its content when its state changes; here it fills.
    connect(overlay_, &StatusOverlay::changed, area, [area] { area->place(); });
    connect(collapseButton_, &QAbstractButton::clicked, this, [this] { collapse(); });

    controls_ = new QWidget(this);
    controls_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto* column = new QVBoxLayout(controls_);
    column->setContentsMargins(kControlsPadding, kControlsPadding, kControlsPadding,
                               kControlsPadding);
    column->setSpacing(kControlsSpacing);

    auto* pickerRow = new QHBoxLayout;
    pickerRow->setContentsMargins(0, 0, 0, 0);
    pickerRow->setSpacing(CameraPicker::kLabelSpacing);
    picker_ = new CameraPicker(model_, CameraPicker::Presentation::window, controls_);
    pickerRow->addWidget(picker_, 0, Qt::AlignVCenter);
    pickerRow->addStretch(1);
    column->addLayout(pickerRow);

    colorControls_ = new ColorControlSet(model_, ColorControlSet::Arrangement::grid, controls_);
    column->addWidget(colorControls_);

    column->addWidget(new Divider(controls_));

    auto* bottomRow = new QHBoxLayout;
    bottomRow->setContentsMargins(0, 0, 0, 0);
    bottomRow->setSpacing(kBottomRowSpacing);
    virtualCamera_ = new VirtualCameraSection(model_, controls_);
    auto_ = new AutoButton(model_, controls_);
    reset_ = new ResetButton(model_, controls_);
    overflow_ = new OverflowMenu(model_, shell_, controls_);
    // The section takes the row's spare width, so its switch keeps to the trailing side
    // (beside Auto and Reset) whatever its caption says, and its texts use the room they have.
    bottomRow->addWidget(virtualCamera_, 1, Qt::AlignTop);
    bottomRow->addWidget(auto_, 0, Qt::AlignTop);
    bottomRow->addWidget(reset_, 0, Qt::AlignTop);
    bottomRow->addWidget(overflow_, 0, Qt::AlignTop);
    column->addLayout(bottomRow);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(previewArea_, 1);
    root->addWidget(new Divider(this));
    root->addWidget(controls_, 0);
}

PreviewWindowView::~PreviewWindowView() {
    // The children read the model (the live preview its relay and context): they go while
    // model_ still holds it. The reporter goes first, so its last report comes from here.
    delete visibility_;
    visibility_ = nullptr;
    delete previewArea_;
    delete controls_;
}

void PreviewWindowView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!focusPlaced_) {
        // The window opens with the focus on the first slider, what the keys are most often
        // for, not on the collapse button (first in the tab chain, over the picture). Set
        // here, in the window that shows this view (moving into it dropped any earlier focus).
        focusPlaced_ = true;
        colorControls_->slider(0)->setFocus(Qt::OtherFocusReason);
    }
}

void PreviewWindowView::keyPressEvent(QKeyEvent* event) {
    // Keys that no control inside took.
    if (isQuitKey(*event)) {
        shell_.quit();
    } else if (isCloseWindowKey(*event)) {
        shell_.closePreviewWindow();
    } else {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

QSize PreviewWindowView::sizeHint() const {
    return {kDefaultWidth, kDefaultHeight};
}

void PreviewWindowView::collapse() {
    shell_.closePreviewWindow();
    // The shell lives for the whole run; this view may not (closing can delete it), so the
    // job holds only the shell.
    ShellActions* shell = &shell_;
    mainQueue_->after(kReopenPanelDelay, [shell] { (void)shell->openMenuBarPanel(); });
}

}  // namespace corvane::ui
