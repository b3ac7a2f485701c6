#include "app/ui/blocks/style.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QPainter>
#include <QSvgRenderer>
#include <QWidget>

static void initSymbolResources() {
    Q_INIT_RESOURCE(corvane_symbols);
}

namespace corvane::ui {

QFont uiFont(int pixelSize, QFont::Weight weight) {
    QFont font = QApplication::font();
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

namespace {

bool hasTabularDigits(const QFont& font) {
    const QFontMetricsF metrics(font);
    const qreal zero = metrics.horizontalAdvance(QLatin1Char('0'));
    for (char c = '1'; c <= '9'; ++c) {
        if (qAbs(metrics.horizontalAdvance(QLatin1Char(c)) - zero) > 0.01) {
            return false;
        }
    }
    return true;
}

}  // namespace

QFont digitsFont(int pixelSize, QFont::Weight weight) {
    QFont font = uiFont(pixelSize, weight);
    if (hasTabularDigits(font)) {
        return font;
    }
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    fixed.setPixelSize(pixelSize);
    fixed.setWeight(weight);
    return fixed;
}

QFont smallControlFont() {
    return uiFont(11);
}

void makeSmallControl(QWidget& control) {
    control.setFont(smallControlFont());
    control.setAttribute(Qt::WA_MacSmallSize);
}

QColor withOpacity(QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return color;
}

QColor primaryColor(const QPalette& palette) {
    return palette.color(QPalette::WindowText);
}
QColor secondaryColor(const QPalette& palette) {
    return withOpacity(primaryColor(palette), 0.55);
}
QColor tertiaryColor(const QPalette& palette) {
    return withOpacity(primaryColor(palette), 0.30);
}
QColor controlBackgroundColor(const QPalette& palette) {
    return palette.color(QPalette::Base);
}

QColor grey(double g) {
    return QColor::fromRgbF(float(g), float(g), float(g));
}
QColor srgb(double r, double g, double b) {
    return QColor::fromRgbF(float(r), float(g), float(b));
}

namespace {

struct SymbolSource {
    const char* themeName;  // null where the theme has nothing of the same meaning
    const char* resource;
};

SymbolSource sourceOf(Symbol symbol) {
    switch (symbol) {
        case Symbol::videoSlash:
            return {"camera-disabled-symbolic", "video-slash.svg"};
        case Symbol::expand:
            return {nullptr, "expand.svg"};
        case Symbol::collapse:
            return {nullptr, "collapse.svg"};
        case Symbol::reset:
            return {"edit-undo-symbolic", "reset.svg"};
        case Symbol::downloadCircle:
            return {nullptr, "download-circle.svg"};
        case Symbol::warning:
            return {"dialog-warning-symbolic", "warning.svg"};
        case Symbol::failed:
            return {"dialog-error-symbolic", "failed.svg"};
        case Symbol::ellipsisCircle:
            return {nullptr, "ellipsis-circle.svg"};
        case Symbol::appIcon:
            return {nullptr, "app-icon.svg"};
    }
    return {nullptr, "failed.svg"};
}

QString resourcePath(Symbol symbol) {
    return QStringLiteral(":/corvane/symbols/") + QLatin1String(sourceOf(symbol).resource);
}

// The theme's icon where it has one of the same meaning; null otherwise.
QIcon themeIcon(Symbol symbol) {
    const SymbolSource source = sourceOf(symbol);
    if (source.themeName == nullptr || !QIcon::hasThemeIcon(QLatin1String(source.themeName))) {
        return {};
    }
    return QIcon::fromTheme(QLatin1String(source.themeName));
}

}  // namespace

QPixmap symbolPixmap(Symbol symbol, const QColor& color, int pixelSize, qreal dpr) {
    const int side = qMax(1, qRound(pixelSize * dpr));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        const QIcon theme = themeIcon(symbol);
        if (!theme.isNull()) {
            theme.paint(&painter, QRect(0, 0, side, side));
        } else {
            // Our own drawing, rendered as vectors at the device size.
            initSymbolResources();
            QSvgRenderer(resourcePath(symbol)).render(&painter, QRectF(0, 0, side, side));
        }
        // Keep the shape, take the role's colour (a template image).
        painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
        painter.fillRect(image.rect(), color);
    }
    QPixmap pixmap = QPixmap::fromImage(image);
    pixmap.setDevicePixelRatio(dpr);
    return pixmap;
}

QIcon symbolIcon(Symbol symbol, const QColor& color, int pixelSize, qreal dpr) {
    QIcon icon;
    icon.addPixmap(symbolPixmap(symbol, color, pixelSize, dpr));
    if (dpr < 2) {
        icon.addPixmap(symbolPixmap(symbol, color, pixelSize, 2));
    }
    return icon;
}

}  // namespace corvane::ui
