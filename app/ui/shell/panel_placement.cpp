#include "app/ui/shell/panel_placement.h"

#include <algorithm>

namespace corvane::ui {
namespace {

// Keeps [start, start + length) inside [low, high); a panel longer than the area starts at
// `low`, so its top or leading edge (the header, the camera picker) stays reachable.
int clampSpan(int start, int length, int low, int high) {
    return std::max(low, std::min(start, high - length));
}

}  // namespace

PanelPoint placePanel(std::optional<PanelRect> icon, PanelPoint pointer, int width, int height,
                      PanelRect available) {
    const PanelRect anchor =
        icon && !icon->empty() ? *icon : PanelRect{pointer.x, pointer.y, 0, 0};
    const int centreX = anchor.x + anchor.width / 2;
    const int centreY = anchor.y + anchor.height / 2;

    PanelPoint origin;
    if (anchor.right() <= available.x || anchor.x >= available.right()) {
        // A side bar outside the free area: beside the icon, centred on it vertically.
        origin.x = anchor.right() <= available.x ? anchor.right() + kPanelGap
                                                 : anchor.x - kPanelGap - width;
        origin.y = centreY - height / 2;
    } else {
        // A top or bottom bar (or an icon inside the free area): drop down from an icon in
        // the upper half, rise above one in the lower half.
        const bool upper = centreY < available.y + available.height / 2;
        origin.y = upper ? anchor.bottom() + kPanelGap : anchor.y - kPanelGap - height;
        origin.x = centreX - width / 2;
    }
    origin.x = clampSpan(origin.x, width, available.x, available.right());
    origin.y = clampSpan(origin.y, height, available.y, available.bottom());
    return origin;
}

}  // namespace corvane::ui
