#pragma once
// Where the tray panel goes: next to the tray icon, on the side of the icon that faces the
// screen's free area (below an icon in a top bar, above one in a bottom bar, beside one in
// a side bar), centred on the icon along the bar, and kept inside the screen's available
// area. Without the icon's geometry (some trays never tell it) the pointer's position at
// the click stands for the icon. Plain arithmetic, free of Qt, so every edge is a table row.
// Thread: any thread.

#include <optional>
#include <string>
#include <string_view>

namespace corvane::ui {

struct PanelRect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;

    [[nodiscard]] int right() const { return x + width; }    // one past the last column
    [[nodiscard]] int bottom() const { return y + height; }  // one past the last row
    [[nodiscard]] bool empty() const { return width <= 0 || height <= 0; }
    friend bool operator==(const PanelRect&, const PanelRect&) = default;
};

struct PanelPoint {
    int x = 0;
    int y = 0;
    friend bool operator==(const PanelPoint&, const PanelPoint&) = default;
};

// Pixels between the icon's edge and the panel, as a dropped-down menu leaves.
inline constexpr int kPanelGap = 4;

// The panel's top-left corner for a panel of `width` × `height`. `icon` is the tray icon's
// geometry in screen coordinates, none or empty when the tray does not tell it; `pointer`
// is where the click happened; `available` is the screen's area without bars and docks.
[[nodiscard]] PanelPoint placePanel(std::optional<PanelRect> icon, PanelPoint pointer, int width,
                                    int height, PanelRect available);

// Where a resizable window opens on a screen whose free area is `available`: where it was
// left (`saved`) when it still overlaps that area, shrunk to fit it and moved inside; else
// at `defaultWidth` × `defaultHeight` shrunk to fit, centred. Never smaller than
// `minWidth` × `minHeight` (on a screen smaller than that, it starts at the area's top-left
// corner, so its title bar stays reachable).
struct WindowSizes {
    int defaultWidth = 0;
    int defaultHeight = 0;
    int minWidth = 0;
    int minHeight = 0;
};
[[nodiscard]] PanelRect placeWindow(std::optional<PanelRect> saved, WindowSizes sizes,
                                    PanelRect available);

// The text form of a window's rectangle in the preferences: "x,y,width,height". Parsing
// yields nothing for anything else or for an empty rectangle.
[[nodiscard]] std::string windowRectText(PanelRect rect);
[[nodiscard]] std::optional<PanelRect> parseWindowRect(std::string_view text);

}  // namespace corvane::ui
