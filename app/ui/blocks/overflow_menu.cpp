#include "app/ui/blocks/overflow_menu.h"

#include <QMenu>

#include "app/ui/blocks/style.h"

namespace corvane::ui {

namespace {
constexpr int kSymbolSize = 15;
}

OverflowMenu::OverflowMenu(std::shared_ptr<AppModel> /*model*/, ShellActions& shell,
                           QWidget* parent)
    : SymbolButton(Symbol::ellipsisCircle, kSymbolSize, ColorRole::secondary, parent),
      menu_(new QMenu(this)) {
    makeSmallControl(*this);
    quit_ = menu_->addAction(QStringLiteral("Quit Corvane"));
    connect(quit_, &QAction::triggered, this, [&shell] { shell.quit(); });
    setMenu(menu_);
    setPopupMode(QToolButton::InstantPopup);
    setFixedWidth(kWidth);
    setToolTip(QStringLiteral("More"));
    setAccessibleName(QStringLiteral("More"));
}

}  // namespace corvane::ui
