#pragma once
// The tray icon's picture: "MenuBarIcon", a one-colour symbol drawn by us (an SVG in the
// Qt resources), tinted like the desktop's symbolic tray icons and shown fully opaque while
// the virtual camera is on, at 0.85 otherwise.
// Thread: main thread only (QIcon and QPixmap).

#include <QColor>
#include <QIcon>
#include <QImage>

class QPalette;

namespace corvane::ui {

inline constexpr double kMenuBarIconActiveOpacity = 1.0;
inline constexpr double kMenuBarIconInactiveOpacity = 0.85;

[[nodiscard]] constexpr double menuBarIconOpacity(bool active) {
    return active ? kMenuBarIconActiveOpacity : kMenuBarIconInactiveOpacity;
}

// The tint for a theme: the palette's text colour, so the symbol is dark on a light
// theme and light on a dark one.
[[nodiscard]] QColor menuBarIconTint(const QPalette& palette);

// The symbol at `pixels` × `pixels`, tinted and at the opacity for `active`.
[[nodiscard]] QImage renderMenuBarIcon(int pixels, const QColor& tint, bool active);

// The icon at the sizes trays ask for (16 to 64 pixels).
[[nodiscard]] QIcon makeMenuBarIcon(const QColor& tint, bool active);

// The application's own icon (the one installed in the hicolor theme), for its windows.
[[nodiscard]] QIcon applicationIcon();

}  // namespace corvane::ui
