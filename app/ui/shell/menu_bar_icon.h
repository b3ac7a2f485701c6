#pragma once
// The tray icon's picture: "MenuBarIcon", Corvane's one-colour camera symbol (the same
// drawing as the symbolic icon installed in the hicolor theme), drawn for a tray bar of
// any colour: a light symbol inside a dark outline, so it reads on GNOME's black bar as on
// a white panel. Fully opaque while the virtual camera is on, at 0.85 otherwise.
// Thread: main thread only (QIcon and QPixmap).

#include <QIcon>
#include <QImage>

namespace corvane::ui {

inline constexpr double kMenuBarIconActiveOpacity = 1.0;
inline constexpr double kMenuBarIconInactiveOpacity = 0.85;

[[nodiscard]] constexpr double menuBarIconOpacity(bool active) {
    return active ? kMenuBarIconActiveOpacity : kMenuBarIconInactiveOpacity;
}

// The symbol at `pixels` × `pixels` at the opacity for `active`.
[[nodiscard]] QImage renderMenuBarIcon(int pixels, bool active);

// The icon at the sizes trays ask for (16 to 64 pixels).
[[nodiscard]] QIcon makeMenuBarIcon(bool active);

// The application's own icon (the one installed in the hicolor theme), for its windows.
[[nodiscard]] QIcon applicationIcon();

}  // namespace corvane::ui
