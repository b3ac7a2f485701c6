// Where the tray panel opens, as a table: icons in bars at each edge of a 1920 × 1080
// screen, icons that ask for clamping, and trays that never tell the icon's geometry.
#include "app/ui/shell/panel_placement.h"

#include <gtest/gtest.h>

namespace corvane::ui {
namespace {

constexpr int kW = 292;
constexpr int kH = 600;
const PanelRect kScreen{0, 0, 1920, 1080};

struct Case {
    const char* name;
    std::optional<PanelRect> icon;
    PanelPoint pointer;
    PanelRect available;
    PanelPoint expected;
};

TEST(PanelPlacement, Table) {
    const PanelRect topBarFree{0, 28, 1920, 1052};     // a 28 px bar reserved at the top
    const PanelRect bottomBarFree{0, 0, 1920, 1040};   // a 40 px bar at the bottom
    const PanelRect leftBarFree{48, 0, 1872, 1080};    // a 48 px bar on the left
    const PanelRect rightBarFree{0, 0, 1872, 1080};    // a 48 px bar on the right
    const Case cases[] = {
        // Top bar: dropped down below the icon, centred on it.
        {"top bar, middle", PanelRect{900, 1, 22, 26}, {}, topBarFree,
         {911 - kW / 2, 27 + kPanelGap}},
        // At the top right corner it would run off the right edge: held at the edge.
        {"top bar, right corner", PanelRect{1897, 1, 22, 26}, {}, topBarFree,
         {1920 - kW, 27 + kPanelGap}},
        {"top bar, left corner", PanelRect{2, 1, 22, 26}, {}, topBarFree, {0, 27 + kPanelGap}},
        // A tray that does not reserve its bar: still below the icon.
        {"top tray, no strut", PanelRect{1897, 1, 22, 26}, {}, kScreen,
         {1920 - kW, 27 + kPanelGap}},
        // Bottom bar: rising above the icon, out of the bar.
        {"bottom bar, right corner", PanelRect{1890, 1048, 24, 24}, {}, bottomBarFree,
         {1920 - kW, 1040 - kH}},
        {"bottom bar, left corner", PanelRect{4, 1048, 24, 24}, {}, bottomBarFree,
         {0, 1040 - kH}},
        {"bottom tray, no strut", PanelRect{1890, 1048, 24, 24}, {}, kScreen,
         {1920 - kW, 1048 - kPanelGap - kH}},
        // Side bars: beside the bar, centred on the icon vertically, kept on the screen.
        {"left bar, middle", PanelRect{12, 500, 24, 24}, {}, leftBarFree,
         {48, 512 - kH / 2}},
        {"left bar, bottom corner", PanelRect{12, 1050, 24, 24}, {}, leftBarFree,
         {48, 1080 - kH}},
        {"right bar, top corner", PanelRect{1884, 4, 24, 24}, {}, rightBarFree,
         {1872 - kW, 0}},
        // No geometry (or an empty one): the pointer at the click stands for the icon.
        {"no geometry, pointer at top right", std::nullopt, {1905, 12}, topBarFree,
         {1920 - kW, 28}},
        {"empty geometry, pointer at bottom left", PanelRect{0, 0, 0, 0}, {10, 1060},
         kScreen, {0, 1060 - kPanelGap - kH}},
        {"no geometry, pointer in the middle", std::nullopt, {960, 300}, kScreen,
         {960 - kW / 2, 300 + kPanelGap}},
        // A panel taller than the free area keeps its top edge on the screen.
        {"taller than the area", PanelRect{900, 1048, 24, 24}, {}, PanelRect{0, 0, 1920, 500},
         {912 - kW / 2, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(placePanel(c.icon, c.pointer, kW, kH, c.available), c.expected) << c.name;
    }
}

TEST(PanelPlacement, AlwaysInsideTheAvailableArea) {
    const PanelRect available{100, 50, 1700, 980};
    for (int x = -50; x <= 2000; x += 37) {
        for (int y = -50; y <= 1150; y += 41) {
            const PanelPoint p = placePanel(PanelRect{x, y, 22, 26}, {}, kW, kH, available);
            ASSERT_GE(p.x, available.x) << x << "," << y;
            ASSERT_LE(p.x + kW, available.right()) << x << "," << y;
            ASSERT_GE(p.y, available.y) << x << "," << y;
            ASSERT_LE(p.y + kH, available.bottom()) << x << "," << y;
        }
    }
}

}  // namespace
}  // namespace corvane::ui
