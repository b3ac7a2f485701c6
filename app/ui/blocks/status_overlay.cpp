#include "app/ui/blocks/status_overlay.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/blocks/desktop_links.h"
#include "app/ui/blocks/style.h"
#include "app/ui/blocks/symbol_button.h"

namespace corvane::ui {

namespace {

constexpr int kPanelSymbolSize = 16;  // the default symbol size beside 11-px text
constexpr int kWindowSymbolSize = 22;

void setTextColor(QWidget& w, const QColor& color) {
    QPalette pal = w.palette();
    pal.setColor(QPalette::WindowText, color);
    w.setPalette(pal);
}

}  // namespace

StatusOverlay::StatusOverlay(std::shared_ptr<AppModel> model, Presentation presentation,
                             QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)),
      denied_(new QWidget(this)),
      deniedSymbol_(nullptr),
      deniedText_(new QLabel(QStringLiteral("Camera access denied"), denied_)),
      privacyButton_(new QPushButton(QStringLiteral("Open Privacy Settings"), denied_)),
      empty_(new QLabel(QStringLiteral("Connect a camera"), this)),
      privacyAction_([this] { openCameraPrivacySettings(window()); }) {
    const bool panel = presentation == Presentation::panel;
    const QFont textFont = panel ? uiFont(11) : QApplication::font();

    auto* deniedLayout = new QVBoxLayout(denied_);
    deniedLayout->setContentsMargins(0, 0, 0, 0);
    deniedLayout->setSpacing(panel ? 6 : 8);
    const int symbolSize = panel ? kPanelSymbolSize : kWindowSymbolSize;
    deniedSymbol_ = new SymbolView(Symbol::videoSlash, symbolSize, ColorRole::primary, denied_);
    deniedSymbol_->setColor(Qt::white);
    deniedText_->setFont(textFont);
    deniedText_->setAlignment(Qt::AlignCenter);
    setTextColor(*deniedText_, Qt::white);
    makeSmallControl(*privacyButton_);
    deniedLayout->addWidget(deniedSymbol_, 0, Qt::AlignHCenter);
    deniedLayout->addWidget(deniedText_, 0, Qt::AlignHCenter);
    deniedLayout->addWidget(privacyButton_, 0, Qt::AlignHCenter);
    connect(privacyButton_, &QPushButton::clicked, this, [this] {
        if (privacyAction_) {
            privacyAction_();
        }
    });

    empty_->setFont(textFont);
    empty_->setAlignment(Qt::AlignCenter);
    setTextColor(*empty_, withOpacity(Qt::white, 0.60));

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(denied_, 0, Qt::AlignCenter);
    layout->addWidget(empty_, 0, Qt::AlignCenter);
    setAttribute(Qt::WA_TranslucentBackground);

    refresh();
    subscription_ = model_->subscribe([this](ModelField field) {
        if (field == ModelField::cameraAccessDenied || field == ModelField::cameras) {
            refresh();
        }
    });
}

void StatusOverlay::refresh() {
    kind_ = statusOverlayKind(model_->cameraAccessDenied(), model_->cameras().empty());
    denied_->setVisible(kind_ == StatusOverlayKind::denied);
    empty_->setVisible(kind_ == StatusOverlayKind::empty);
    if (parentWidget()) {
        setVisible(kind_ != StatusOverlayKind::none);
    }
    adjustSize();
    Q_EMIT changed();
}

}  // namespace corvane::ui
