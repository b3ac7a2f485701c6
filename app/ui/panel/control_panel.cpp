#include "app/ui/panel/control_panel.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

#include "app/ui/blocks/auto_button.h"
#include "app/ui/blocks/camera_picker.h"
#include "app/ui/blocks/color_controls.h"
#include "app/ui/blocks/corner_button.h"
#include "app/ui/blocks/divider.h"
#include "app/ui/blocks/gradient_slider.h"
#include "app/ui/blocks/overflow_menu.h"
#include "app/ui/blocks/reset_button.h"
#include "app/ui/blocks/shell_keys.h"
#include "app/ui/blocks/status_overlay.h"
#include "app/ui/blocks/style.h"
#include "app/ui/blocks/symbol_button.h"
#include "app/ui/blocks/virtual_camera_section.h"
#include "app/ui/blocks/window_visibility_view.h"
#include "app/ui/panel/snapshot_preview.h"
#include "app/video/snapshot_renderer.h"
#include "platform/dispatch/run_loop.h"

namespace corvane::ui {

namespace {

constexpr int kHeaderIconSize = 15;
constexpr int kExpandSymbolSize = 10;
constexpr int kExpandDiameter = 22;
constexpr int kExpandPadding = 6;

dispatch::QueueFactory& threadQueues() {
    static dispatch::SerialQueueFactory factory;
    return factory;
}

// The border over the whole preview area: 1 pt inside its edge, primary at 8 %.
class PreviewBorder : public QWidget {
  public:
    explicit PreviewBorder(QWidget* parent) : QWidget(parent) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

  protected:
    void paintEvent(QPaintEvent* /*event*/) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(QPen(withOpacity(primaryColor(palette()), 0.08), 1));
        painter.setBrush(Qt::NoBrush);
        const qreal r = ControlPanel::kCornerRadius;
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), r - 0.5, r - 0.5);
    }
};

}  // namespace

// Layers, back to front: the snapshot (filling the area), the status overlay (centred),
// the expand button (top-trailing corner); the border over all of them.
class ControlPanel::PreviewArea : public QWidget {
  public:
    PreviewArea(SnapshotPreview* preview, StatusOverlay* overlay, CornerButton* expand,
                QWidget* parent)
        : QWidget(parent),
          preview_(preview),
          overlay_(overlay),
          expand_(expand),
          border_(new PreviewBorder(this)) {
        preview_->setParent(this);
        overlay_->setParent(this);
        expand_->setParent(this);
        setFixedHeight(kPreviewHeight);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        preview_->lower();
        overlay_->raise();
        expand_->raise();
        border_->raise();
        QObject::connect(overlay_, &StatusOverlay::changed, this, [this] { place(); });
    }

  protected:
    void resizeEvent(QResizeEvent* /*event*/) override { place(); }

  private:
    void place() {
        preview_->setGeometry(rect());
        border_->setGeometry(rect());
        expand_->move(width() - kExpandPadding - expand_->width(), kExpandPadding);
        // At its natural size, centred: at the top-trailing corner the message ran under
        // the expand button and against the rounded edge.
        overlay_->adjustSize();
        const QSize s = overlay_->sizeHint().boundedTo(size());
        overlay_->setGeometry((width() - s.width()) / 2, (height() - s.height()) / 2, s.width(),
                              s.height());
    }

    SnapshotPreview* preview_;
    StatusOverlay* overlay_;
    CornerButton* expand_;
    PreviewBorder* border_;
};

ControlPanel::ControlPanel(std::shared_ptr<AppModel> model, ShellActions& shell,
                           std::shared_ptr<dispatch::Queue> mainQueue, QWidget* parent)
    : ControlPanel(std::move(model), shell, std::move(mainQueue), threadQueues(), parent) {}

ControlPanel::ControlPanel(std::shared_ptr<AppModel> model, ShellActions& shell,
                           std::shared_ptr<dispatch::Queue> mainQueue,
                           dispatch::QueueFactory& queues, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), shell_(shell) {
    // The relay lives as long as the model that owns it.
    std::shared_ptr<const FrameRelay> relay(model_, &model_->frameRelay());
    renderer_ = SnapshotRenderer::make(std::move(relay), mainQueue, queues);

    setFixedWidth(kWidth);
    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(kPadding, kPadding, kPadding, kPadding);
    root->setSpacing(kSpacing);

    // Header: the application's symbol in the accent colour, then the camera picker.
    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->setSpacing(8);
    auto* icon = new SymbolView(Symbol::appIcon, kHeaderIconSize, ColorRole::primary, this);
    icon->setFixedSize(kHeaderIconSize, kHeaderIconSize);
    headerIcon_ = icon;
    updateHeaderIcon();
    picker_ = new CameraPicker(model_, CameraPicker::Presentation::panel, this);
    header->addWidget(icon, 0, Qt::AlignVCenter);
    header->addWidget(picker_, 0, Qt::AlignVCenter);
    header->addStretch(1);
    root->addLayout(header);

    preview_ = new SnapshotPreview(renderer_, kCornerRadius, this);
    overlay_ = new StatusOverlay(model_, StatusOverlay::Presentation::panel, this);
    expand_ = new CornerButton(Symbol::expand, kExpandSymbolSize, kExpandDiameter,
                               QStringLiteral("Expand to window"), this);
    connect(expand_, &CornerButton::clicked, this, &ControlPanel::expand);
    previewArea_ = new PreviewArea(preview_, overlay_, expand_, this);
    root->addWidget(previewArea_);

    controls_ = new ColorControlSet(model_, ColorControlSet::Arrangement::column, this);
    root->addWidget(controls_);
    root->addWidget(new Divider(this));
    section_ = new VirtualCameraSection(model_, this);
    root->addWidget(section_);
    root->addWidget(new Divider(this));

    auto* bottom = new QHBoxLayout;
    bottom->setContentsMargins(0, 0, 0, 0);
    bottom->setSpacing(8);
    bottom->addStretch(1);
    auto_ = new AutoButton(model_, this);
    reset_ = new ResetButton(model_, this);
    menu_ = new OverflowMenu(model_, shell_, this);
    bottom->addWidget(auto_, 0, Qt::AlignVCenter);
    bottom->addWidget(reset_, 0, Qt::AlignVCenter);
    bottom->addWidget(menu_, 0, Qt::AlignVCenter);
    root->addLayout(bottom);

    // The reporter sits behind the content; a report after the panel is gone still
    // releases the reason on the model.
    QPointer<ControlPanel> self(this);
    visibility_ = new WindowVisibilityView(std::move(mainQueue),
                                           visibilityHandler(model_, "popover",
                                                             [self](bool visible) {
                                                                 if (self) {
                                                                     self->setPanelVisible(visible);
                                                                 }
                                                             }),
                                           this);
    visibility_->lower();

    // The height is what the content needs at the fixed width (the wrapping texts' minimum
    // sizes would ask for more); a section that changes its height changes the panel's.
    root->setSizeConstraint(QLayout::SetNoConstraint);
    fitHeight();
    subscription_ = model_->subscribe([this](ModelField field) {
        // Slider edits never change a height; a relayout per drag step would be wasted.
        if (field != ModelField::settings) {
            fitHeight();
        }
    });
}

int ControlPanel::contentHeight() const {
    // Each level of nested layouts caches its items' sizes until its own posted layout
    // request: drop those caches, so that a text that changed just now counts at once.
    for (QWidget* child : findChildren<QWidget*>()) {
        child->updateGeometry();
    }
    QLayout* l = layout();
    l->invalidate();
    return l->hasHeightForWidth() ? l->totalHeightForWidth(kWidth) : l->totalSizeHint().height();
}

void ControlPanel::fitHeight() {
    const int h = contentHeight();
    if (h != height() || minimumHeight() != h) {
        setFixedHeight(h);
    }
    takeSizeNow();
}

// Lays the content out now and has the window that shows the panel take its new size in
// the same step, rather than one posted layout request per level later: until then the
// window would show the old height, its bottom row cut off or a blank band below.
void ControlPanel::takeSizeNow() {
    if (QWidget* host = window(); host != this && host->layout() != nullptr) {
        host->layout()->invalidate();
        host->layout()->activate();
    }
    // Outside in: each layout places its widgets in the rectangle its parent just gave it.
    layout()->activate();
    for (QWidget* child : findChildren<QWidget*>()) {
        if (QLayout* l = child->layout()) {
            l->activate();
        }
    }
}

ControlPanel::~ControlPanel() {
    subscription_.reset();
}

QSize ControlPanel::sizeHint() const {
    return {kWidth, contentHeight()};
}

bool ControlPanel::event(QEvent* event) {
    // A block whose text changed (wrapping onto another line) asks for a new layout after
    // the model's observers ran; the panel's height follows it then. The layout is already
    // invalidated by then: invalidating it again here would post the next request, for ever.
    if (event->type() == QEvent::LayoutRequest) {
        const bool handled = QWidget::event(event);
        const QLayout* l = layout();
        const int h =
            l->hasHeightForWidth() ? l->totalHeightForWidth(kWidth) : l->totalSizeHint().height();
        if (h != height() || minimumHeight() != h) {
            setFixedHeight(h);
            takeSizeNow();
        }
        return handled;
    }
    return QWidget::event(event);
}

void ControlPanel::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!focusPlaced_) {
        // The keys start on the first slider; set here, in the window that shows the panel.
        focusPlaced_ = true;
        controls_->slider(0)->setFocus(Qt::OtherFocusReason);
    }
}

void ControlPanel::keyPressEvent(QKeyEvent* event) {
    if (isQuitKey(*event)) {
        shell_.quit();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void ControlPanel::setPanelVisible(bool visible) {
    panelVisible_ = visible;
    preview_->setActive(visible);
}

void ControlPanel::expand() {
    shell_.openPreviewWindow();  // opens or raises it and activates the application
    shell_.closeMenuBarPanel();
}

void ControlPanel::updateHeaderIcon() {
    // The accent colour.
    static_cast<SymbolView*>(headerIcon_)->setColor(palette().color(QPalette::Highlight));
}

void ControlPanel::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        updateHeaderIcon();
    }
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        fitHeight();
    }
}

}  // namespace corvane::ui
