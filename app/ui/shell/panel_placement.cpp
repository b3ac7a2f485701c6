#include "app/ui/shell/panel_placement.h"

#include <algorithm>
#include <charconv>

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
    const PanelRect anchor = icon && !icon->empty() ? *icon : PanelRect{pointer.x, pointer.y, 0, 0};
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

PanelRect placeWindow(std::optional<PanelRect> saved, WindowSizes sizes, PanelRect available) {
    const auto fit = [&](int length, int room, int least) {
        return std::max(least, std::min(length, room));
    };
    const bool overlaps = saved && !saved->empty() && saved->x < available.right() &&
                          saved->right() > available.x && saved->y < available.bottom() &&
                          saved->bottom() > available.y;
    PanelRect r;
    if (overlaps) {
        r.width = fit(saved->width, available.width, sizes.minWidth);
        r.height = fit(saved->height, available.height, sizes.minHeight);
        r.x = saved->x;
        r.y = saved->y;
    } else {
        r.width = fit(sizes.defaultWidth, available.width, sizes.minWidth);
        r.height = fit(sizes.defaultHeight, available.height, sizes.minHeight);
        r.x = available.x + (available.width - r.width) / 2;
        r.y = available.y + (available.height - r.height) / 2;
    }
    r.x = clampSpan(r.x, r.width, available.x, available.right());
    r.y = clampSpan(r.y, r.height, available.y, available.bottom());
    return r;
}

std::string windowRectText(PanelRect rect) {
    return std::to_string(rect.x) + "," + std::to_string(rect.y) + "," +
           std::to_string(rect.width) + "," + std::to_string(rect.height);
}

std::optional<PanelRect> parseWindowRect(std::string_view text) {
    int values[4] = {};
    const char* at = text.data();
    const char* const end = text.data() + text.size();
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (at == end || *at != ',') {
                return std::nullopt;
            }
            ++at;
        }
        const auto [next, error] = std::from_chars(at, end, values[i]);
        if (error != std::errc() || next == at) {
            return std::nullopt;
        }
        at = next;
    }
    const PanelRect rect{values[0], values[1], values[2], values[3]};
    if (at != end || rect.empty()) {
        return std::nullopt;
    }
    return rect;
}

}  // namespace corvane::ui
