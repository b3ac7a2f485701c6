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
    const PanelRect topBarFree{0, 28, 1920, 1052};    // a 28 px bar reserved at the top
    const PanelRect bottomBarFree{0, 0, 1920, 1040};  // a 40 px bar at the bottom
    const PanelRect leftBarFree{48, 0, 1872, 1080};   // a 48 px bar on the left
    const PanelRect rightBarFree{0, 0, 1872, 1080};   // a 48 px bar on the right
    const Case cases[] = {
        // Top bar: dropped down below the icon, centred on it.
        {"top bar, middle",
         PanelRect{900, 1, 22, 26},
         {},
         topBarFree,
         {911 - kW / 2, 27 + kPanelGap}},
        // At the top right corner it would run off the right edge: held at the edge.
        {"top bar, right corner",
         PanelRect{1897, 1, 22, 26},
         {},
         topBarFree,
         {1920 - kW, 27 + kPanelGap}},
        {"top bar, left corner", PanelRect{2, 1, 22, 26}, {}, topBarFree, {0, 27 + kPanelGap}},
        // A tray that does not reserve its bar: still below the icon.
        {"top tray, no strut",
         PanelRect{1897, 1, 22, 26},
         {},
         kScreen,
         {1920 - kW, 27 + kPanelGap}},
        // Bottom bar: rising above the icon, out of the bar.
        {"bottom bar, right corner",
         PanelRect{1890, 1048, 24, 24},
         {},
         bottomBarFree,
         {1920 - kW, 1040 - kH}},
        {"bottom bar, left corner", PanelRect{4, 1048, 24, 24}, {}, bottomBarFree, {0, 1040 - kH}},
        {"bottom tray, no strut",
         PanelRect{1890, 1048, 24, 24},
         {},
         kScreen,
         {1920 - kW, 1048 - kPanelGap - kH}},
        // Side bars: beside the bar, centred on the icon vertically, kept on the screen.
        {"left bar, middle", PanelRect{12, 500, 24, 24}, {}, leftBarFree, {48, 512 - kH / 2}},
        {"left bar, bottom corner", PanelRect{12, 1050, 24, 24}, {}, leftBarFree, {48, 1080 - kH}},
        {"right bar, top corner", PanelRect{1884, 4, 24, 24}, {}, rightBarFree, {1872 - kW, 0}},
        // No geometry (or an empty one): the pointer at the click stands for the icon.
        {"no geometry, pointer at top right",
         std::nullopt,
         {1905, 12},
         topBarFree,
         {1920 - kW, 28}},
        {"empty geometry, pointer at bottom left",
         PanelRect{0, 0, 0, 0},
         {10, 1060},
         kScreen,
         {0, 1060 - kPanelGap - kH}},
        {"no geometry, pointer in the middle",
         std::nullopt,
         {960, 300},
         kScreen,
         {960 - kW / 2, 300 + kPanelGap}},
        // A panel taller than the free area keeps its top edge on the screen.
        {"taller than the area",
         PanelRect{900, 1048, 24, 24},
         {},
         PanelRect{0, 0, 1920, 500},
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

// The preview window: the default 720 × 560 (minimum 560 × 460) on screens whose free
// area is smaller, and where it was left, back where it was while that is still on a screen.
TEST(WindowPlacement, Table) {
    const WindowSizes sizes{720, 560, 560, 460};
    // QT_SCALE_FACTOR=2 on 1920 × 1080 with a 28 px bar at the top: 960 × 540 device
    // independent pixels, 526 free below the bar.
    const PanelRect scaled{0, 14, 960, 526};
    const PanelRect small{0, 0, 1280, 690};  // 1280 × 720 with a 30 px bottom bar
    const PanelRect large{0, 28, 1920, 1052};
    const PanelRect second{1920, 0, 1280, 1024};  // a second screen to the right
    struct Row {
        const char* name;
        std::optional<PanelRect> saved;
        PanelRect available;
        PanelRect expected;
    };
    const Row rows[] = {
        {"default, centred", std::nullopt, large, {600, 28 + 246, 720, 560}},
        {"default taller than the free area of a scaled screen",
         std::nullopt,
         scaled,
         {120, 14, 720, 526}},
        {"default on 1280 x 720", std::nullopt, small, {280, 65, 720, 560}},
        {"a screen lower than the minimum: at the top, at the least height",
         std::nullopt,
         PanelRect{0, 0, 640, 360},
         {0, 0, 640, 460}},
        {"left where it was", PanelRect{100, 200, 900, 600}, large, {100, 200, 900, 600}},
        {"left larger than the screen now is: shrunk and moved in",
         PanelRect{40, 30, 1600, 900},
         small,
         {0, 0, 1280, 690}},
        {"left partly below the free area: moved up",
         PanelRect{300, 600, 720, 560},
         small,
         {300, 130, 720, 560}},
        {"left on a screen that is gone: the default",
         PanelRect{2000, 100, 800, 600},
         large,
         {600, 274, 720, 560}},
        {"left on the second screen",
         PanelRect{2000, 100, 800, 600},
         second,
         {2000, 100, 800, 600}},
        {"an empty saved rectangle: the default",
         PanelRect{10, 10, 0, 0},
         large,
         {600, 274, 720, 560}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const PanelRect r = placeWindow(row.saved, sizes, row.available);
        EXPECT_EQ(r, row.expected) << r.x << "," << r.y << " " << r.width << "x" << r.height;
    }
}

TEST(WindowPlacement, TheSavedRectangleReadsBackAndNothingElseParses) {
    EXPECT_EQ(windowRectText({-20, 35, 720, 560}), "-20,35,720,560");
    EXPECT_EQ(parseWindowRect("-20,35,720,560"), (PanelRect{-20, 35, 720, 560}));
    for (const char* bad : {"", "1,2,3", "1,2,3,4,5", "1,2,3,x", "1, 2,3,4", "1,2,0,4", "1,2,3,-4",
                            "1,2,3,4 ", "99999999999,0,1,1"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseWindowRect(bad));
    }
}

}  // namespace
}  // namespace corvane::ui
