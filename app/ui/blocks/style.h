#pragma once
// The look shared by every block: fonts by pixel size in the desktop's UI font, colour
// roles from the application palette (so the views follow a light or dark theme), the
// fixed colours, and the symbols (the icon theme's where it has one of the same meaning,
// else our own SVGs), tinted to a role and drawn at a stated size.
// Thread: main thread only.

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPalette>
#include <QPixmap>

class QWidget;

namespace corvane::ui {

[[nodiscard]] QFont uiFont(int pixelSize, QFont::Weight weight = QFont::Normal);
// The UI font where its digits all have one width, else the desktop's fixed-width font.
[[nodiscard]] QFont digitsFont(int pixelSize, QFont::Weight weight = QFont::Normal);
// The font of small controls (buttons, the picker, the switch's row).
[[nodiscard]] QFont smallControlFont();
// Gives a control the small control size: its font and a compact height.
void makeSmallControl(QWidget& control);

// Colour roles.
[[nodiscard]] QColor primaryColor(const QPalette& palette);
[[nodiscard]] QColor secondaryColor(const QPalette& palette);  // primary at 55 %
[[nodiscard]] QColor tertiaryColor(const QPalette& palette);   // primary at 30 %
[[nodiscard]] QColor controlBackgroundColor(const QPalette& palette);
[[nodiscard]] QColor withOpacity(QColor color, double opacity);
// Opaque sRGB colours.
[[nodiscard]] QColor grey(double g);
[[nodiscard]] QColor srgb(double r, double g, double b);

enum class Symbol {
    videoSlash,      // camera access denied
    expand,          // expand the preview to a window
    collapse,        // collapse the window back to the panel
    reset,           // a u-turn arrow back to neutral
    downloadCircle,  // not installed
    warning,         // approval needed
    failed,          // failure
    ellipsisCircle,  // the overflow menu
    appIcon          // the application's tray symbol
};

// The symbol `pixelSize` tall, tinted with `color`, at the device pixel ratio `dpr`.
[[nodiscard]] QPixmap symbolPixmap(Symbol symbol, const QColor& color, int pixelSize, qreal dpr);
[[nodiscard]] QIcon symbolIcon(Symbol symbol, const QColor& color, int pixelSize, qreal dpr);

}  // namespace corvane::ui
