#include "app/ui/blocks/overflow_menu.h"

#include <QEvent>
#include <QMenu>

#include "app/ui/blocks/style.h"

namespace corvane::ui {

namespace {
constexpr int kSymbolSize = 15;
}

OverflowMenu::OverflowMenu(std::shared_ptr<AppModel> model, ShellActions& shell, QWidget* parent)
    : QToolButton(parent), model_(std::move(model)), menu_(new QMenu(this)) {
    makeSmallControl(*this);
    quit_ = menu_->addAction(QStringLiteral("Quit Corvane"));
    connect(quit_, &QAction::triggered, this, [&shell] { shell.quit(); });
    setMenu(menu_);
    setPopupMode(QToolButton::InstantPopup);
    setAutoRaise(true);
    setFixedWidth(kWidth);
    setIconSize(QSize(kSymbolSize, kSymbolSize));
    setToolTip(QStringLiteral("More"));
    setAccessibleName(QStringLiteral("More"));
    // Borderless, without the menu arrow.
    setStyleSheet(QStringLiteral(
        "QToolButton { border: none; padding: 0; background: transparent; }"
        "QToolButton::menu-indicator { image: none; width: 0; }"));
    updateIcon();
}

void OverflowMenu::updateIcon() {
    setIcon(symbolIcon(Symbol::ellipsisCircle, secondaryColor(palette()), kSymbolSize,
                       devicePixelRatioF()));
}

void OverflowMenu::changeEvent(QEvent* event) {
    QToolButton::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        updateIcon();
    }
}

}  // namespace corvane::ui
