#include "app/ui/shell/menu_bar_icon.h"

#include <QPainter>
#include <QPalette>
#include <QPixmap>
#include <QSvgRenderer>

static void initShellResources() {
    Q_INIT_RESOURCE(shell);
}

namespace corvane::ui {

QColor menuBarIconTint(const QPalette& palette) {
    return palette.color(QPalette::Active, QPalette::WindowText);
}

QImage renderMenuBarIcon(int pixels, const QColor& tint, bool active) {
    initShellResources();
    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    QSvgRenderer(QStringLiteral(":/corvane/shell/MenuBarIcon.svg")).render(&painter);
    // The symbol's shape in the tint: keep its coverage, replace its colour.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    QColor colour = tint;
    colour.setAlphaF(static_cast<float>(tint.alphaF() * menuBarIconOpacity(active)));
    painter.fillRect(image.rect(), colour);
    return image;
}

QIcon makeMenuBarIcon(const QColor& tint, bool active) {
    QIcon icon;
    for (const int pixels : {16, 22, 24, 32, 48, 64}) {
        icon.addPixmap(QPixmap::fromImage(renderMenuBarIcon(pixels, tint, active)));
    }
    return icon;
}

QIcon applicationIcon() {
    initShellResources();
    return QIcon(QStringLiteral(":/corvane/shell/AppIcon.svg"));
}

}  // namespace corvane::ui
