#include "app/ui/shell/menu_bar_icon.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

static void initShellResources() {
    Q_INIT_RESOURCE(shell);
}

namespace corvane::ui {
namespace {

// Light enough to stand out on a dark bar, with an outline dark enough for a light one.
const QColor kSymbol(0xf4, 0xf4, 0xf2);
const QColor kOutline(0x1c, 0x1c, 0x1e);

}  // namespace

QImage renderMenuBarIcon(int pixels, bool active) {
    initShellResources();
    // The symbol's shape, inset so that its outline stays inside the picture.
    const int outline = std::max(1, pixels / 16);
    QImage shape(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    shape.fill(Qt::transparent);
    {
        QPainter painter(&shape);
        painter.setRenderHint(QPainter::Antialiasing);
        QSvgRenderer(QStringLiteral(":/corvane/shell/MenuBarIcon.svg"))
            .render(&painter, QRectF(outline, outline, pixels - 2 * outline, pixels - 2 * outline));
    }
    const auto tinted = [&](const QColor& colour) {
        QImage image = shape;
        QPainter painter(&image);
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), colour);
        return image;
    };
    const QImage dark = tinted(kOutline);
    const QImage light = tinted(kSymbol);

    QImage image(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setOpacity(menuBarIconOpacity(active));
    // The outline: the shape in the dark colour, moved around the symbol's edge.
    QImage ring(pixels, pixels, QImage::Format_ARGB32_Premultiplied);
    ring.fill(Qt::transparent);
    {
        QPainter ringPainter(&ring);
        for (int dy = -outline; dy <= outline; ++dy) {
            for (int dx = -outline; dx <= outline; ++dx) {
                ringPainter.drawImage(dx, dy, dark);
            }
        }
        ringPainter.drawImage(0, 0, light);
    }
    painter.drawImage(0, 0, ring);
    return image;
}

QIcon makeMenuBarIcon(bool active) {
    QIcon icon;
    for (const int pixels : {16, 22, 24, 32, 48, 64}) {
        icon.addPixmap(QPixmap::fromImage(renderMenuBarIcon(pixels, active)));
    }
    return icon;
}

QIcon applicationIcon() {
    initShellResources();
    return QIcon(QStringLiteral(":/corvane/shell/AppIcon.svg"));
}

}  // namespace corvane::ui
