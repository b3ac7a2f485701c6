#include "app/ui/blocks/virtual_camera_section.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/ui/blocks/desktop_links.h"
#include "app/ui/blocks/style.h"
#include "app/ui/blocks/symbol_button.h"
#include "app/ui/blocks/toggle_switch.h"

namespace corvane::ui {

namespace {

constexpr int kIconSize = 12;
constexpr int kIconFrameWidth = 14;

QLabel* makeLabel(const QString& text, const QFont& font, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFont(font);
    return label;
}

void useSecondary(QLabel& label) {
    QPalette pal = label.palette();
    pal.setColor(QPalette::WindowText, secondaryColor(pal));
    label.setPalette(pal);
}

QPushButton* makeButton(const QString& text, QWidget* parent) {
    auto* button = new QPushButton(text, parent);
    makeSmallControl(*button);
    return button;
}

}  // namespace

VirtualCameraSection::VirtualCameraSection(std::shared_ptr<AppModel> model, QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)),
      statusRow_(new QWidget(this)),
      icon_(new SymbolView(Symbol::downloadCircle, kIconSize, ColorRole::secondary, statusRow_)),
      title_(makeLabel({}, uiFont(12, QFont::Medium), statusRow_)),
      detail_(makeLabel({}, uiFont(10), statusRow_)),
      install_(makeButton(QStringLiteral("Install…"), statusRow_)),
      openSettings_(makeButton(QStringLiteral("Open Settings"), statusRow_)),
      recheck_(makeButton(QStringLiteral("Recheck"), statusRow_)),
      tryAgain_(makeButton(QStringLiteral("Try Again"), statusRow_)),
      installingRow_(new QWidget(this)),
      progress_(new BusyIndicator(installingRow_)),
      installingText_(
          makeLabel(QStringLiteral("Installing camera extension…"), uiFont(11), installingRow_)),
      readyRow_(new QWidget(this)),
      readyTitle_(
          makeLabel(QStringLiteral("Virtual Camera"), uiFont(12, QFont::Medium), readyRow_)),
      readyCaption_(makeLabel({}, uiFont(10), readyRow_)),
      switch_(new ToggleSwitch(readyRow_)),
      readyNote_(makeLabel({}, uiFont(10), readyRow_)),
      howToFix_(makeButton(QStringLiteral("How to fix…"), readyRow_)),
      openSettingsAction_([this] {
          std::weak_ptr<AppModel> weak = model_;
          showApprovalHelp(window(), [weak] {
              if (auto m = weak.lock()) {
                  m->installExtension();
              }
          });
      }) {
    // Status row: icon, then title, detail and the state's buttons.
    auto* statusLayout = new QHBoxLayout(statusRow_);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->setSpacing(8);
    statusLayout->setAlignment(Qt::AlignTop);
    icon_->setFixedSize(kIconFrameWidth, kIconSize + 3);
    statusLayout->addWidget(icon_, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout;
    texts->setSpacing(5);
    texts->setContentsMargins(0, 0, 0, 0);
    detail_->setWordWrap(true);  // wraps onto as many lines as it needs, never cut
    detail_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    detail_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    useSecondary(*detail_);
    texts->addWidget(title_);
    texts->addWidget(detail_);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(6);
    buttons->setContentsMargins(0, 0, 0, 0);
    for (auto* b : {install_, openSettings_, recheck_, tryAgain_}) {
        buttons->addWidget(b);
    }
    buttons->addStretch(1);
    texts->addLayout(buttons);
    statusLayout->addLayout(texts, 1);

    // Installing: an indeterminate progress indicator and one line.
    auto* installingLayout = new QHBoxLayout(installingRow_);
    installingLayout->setContentsMargins(0, 0, 0, 0);
    installingLayout->setSpacing(8);
    progress_->setAccessibleName(QStringLiteral("Installing"));
    useSecondary(*installingText_);
    installingLayout->addWidget(progress_, 0, Qt::AlignVCenter);
    installingLayout->addWidget(installingText_, 1, Qt::AlignVCenter);

    // Ready: title and caption, the switch at the trailing edge.
    auto* readyLayout = new QVBoxLayout(readyRow_);
    readyLayout->setContentsMargins(0, 0, 0, 0);
    readyLayout->setSpacing(4);
    auto* readyLine = new QHBoxLayout;
    readyLine->setContentsMargins(0, 0, 0, 0);
    readyLine->setSpacing(10);
    auto* readyTexts = new QVBoxLayout;
    readyTexts->setContentsMargins(0, 0, 0, 0);
    readyTexts->setSpacing(1);
    readyTexts->addWidget(readyTitle_);
    useSecondary(*readyCaption_);
    readyTexts->addWidget(readyCaption_);
    readyLine->addLayout(readyTexts);
    readyLine->addStretch(1);
    switch_->setAccessibleName(QStringLiteral("Virtual Camera"));
    readyLine->addWidget(switch_, 0, Qt::AlignVCenter);
    readyLayout->addLayout(readyLine);
    readyNote_->setWordWrap(true);
    useSecondary(*readyNote_);
    readyLayout->addWidget(readyNote_);
    // A link under the note's one line; the commands are in the help window it opens.
    howToFix_->setFlat(true);
    howToFix_->setCursor(Qt::PointingHandCursor);
    showHowToFixAsLink();
    readyLayout->addWidget(howToFix_, 0, Qt::AlignLeft);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(statusRow_);
    layout->addWidget(installingRow_);
    layout->addWidget(readyRow_);

    connect(install_, &QPushButton::clicked, this, [this] { model_->installExtension(); });
    connect(tryAgain_, &QPushButton::clicked, this, [this] { model_->installExtension(); });
    connect(recheck_, &QPushButton::clicked, this, [this] { model_->refreshExtensionState(); });
    connect(openSettings_, &QPushButton::clicked, this, [this] {
        if (openSettingsAction_) {
            openSettingsAction_();
        }
    });
    connect(howToFix_, &QPushButton::clicked, this,
            [this] { showNoteHelp(window(), QString::fromStdString(model_->extensionNote())); });
    connect(switch_, &ToggleSwitch::requested, this, [this](bool on) {
        model_->setVirtualCamera(on);
        refresh();  // shows what the model settled on, even when it did not change
    });

    refresh();
    subscription_ = model_->subscribe([this](ModelField field) {
        if (field == ModelField::extensionState || field == ModelField::virtualCameraOn ||
            field == ModelField::extensionNote) {
            refresh();
        }
    });
}

// The line under the ready row that says what the installed extension lacks (the video
// device that V4L2 applications would open): the note's first line, its paths kept whole;
// empty hides it.
QString VirtualCameraSection::readyNoteText() const {
    return keepPathsWhole(noteSummary(QString::fromStdString(model_->extensionNote())));
}

void VirtualCameraSection::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        for (auto* label : {detail_, installingText_, readyCaption_, readyNote_}) {
            QPalette pal = palette();
            pal.setColor(QPalette::WindowText, secondaryColor(pal));
            label->setPalette(pal);
        }
        showHowToFixAsLink();  // the palette's link colour, light or dark, not the first one's
    }
}

void VirtualCameraSection::showHowToFixAsLink() {
    QPalette pal = palette();
    pal.setColor(QPalette::ButtonText, pal.color(QPalette::Link));
    howToFix_->setPalette(pal);
}

void VirtualCameraSection::refresh() {
    const ExtensionState& state = model_->extensionState();
    using S = ExtensionState;
    if (state.is<S::Installing>()) {
        layout_ = Layout::installing;
    } else if (state.is<S::Ready>()) {
        layout_ = Layout::ready;
    } else {
        layout_ = Layout::status;
    }
    statusRow_->setVisible(layout_ == Layout::status);
    installingRow_->setVisible(layout_ == Layout::installing);
    readyRow_->setVisible(layout_ == Layout::ready);

    install_->setVisible(state.is<S::NotInstalled>());
    openSettings_->setVisible(state.is<S::AwaitingApproval>());
    recheck_->setVisible(state.is<S::AwaitingApproval>());
    tryAgain_->setVisible(state.is<S::Failed>());
    if (state.is<S::NotInstalled>()) {
        icon_->setSymbol(Symbol::downloadCircle);
        title_->setText(QStringLiteral("Virtual camera not installed"));
        detail_->setText(QStringLiteral("Adds “Corvane” as a camera to every app."));
    } else if (state.is<S::AwaitingApproval>()) {
        icon_->setSymbol(Symbol::warning);
        title_->setText(QStringLiteral("Approval needed"));
        // The approval on Linux is the administrator prompt that creates the video device.
        detail_->setText(QStringLiteral(
            "An administrator must allow the “Corvane” video device in the password prompt."));
    } else if (state.is<S::Failed>()) {
        icon_->setSymbol(Symbol::failed);
        title_->setText(QStringLiteral("Camera extension failed"));
        detail_->setText(keepPathsWhole(QString::fromStdString(state.message())));
    }

    const bool on = model_->virtualCameraOn();
    readyCaption_->setText(on ? QStringLiteral("Pick “Corvane” in Zoom, Meet, etc.")
                              : QStringLiteral("Off"));
    switch_->setOn(on);
    const QString note = readyNoteText();
    readyNote_->setText(note);
    readyNote_->setVisible(!note.isEmpty());
    howToFix_->setVisible(
        !noteHelp(QString::fromStdString(model_->extensionNote())).trimmed().isEmpty());
}

}  // namespace corvane::ui
