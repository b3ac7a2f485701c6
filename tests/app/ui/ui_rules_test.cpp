// The blocks' rules without any widget: the slider's layout maths, the value texts, when
// Reset is enabled, the status overlay, the camera picker's options and selection.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/ui/blocks/block_rules.h"
#include "app/ui/blocks/slider_layout.h"

namespace corvane::ui {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kKnob = 17;

TEST(SliderLayoutTest, OffNeutralThresholdIsTwoThousandthsOfTheSpan) {
    struct Case {
        SliderRange range;
        double value;
        bool off;
    };
    const Case cases[] = {
        {{-1, 1}, 0, false},       {{-1, 1}, 0.004, false},    {{-1, 1}, -0.004, false},
        {{-1, 1}, 0.0041, true},   {{-1, 1}, -0.0041, true},   {{-100, 100}, 0.4, false},
        {{-100, 100}, 0.41, true}, {{-100, 100}, -0.41, true}, {{-1, 1}, kNaN, false},
        {{1, 1}, 0.001, true},  // span 0: any difference is off neutral
    };
    for (const Case& c : cases) {
        EXPECT_EQ(offNeutral(c.range, 0, c.value), c.off)
            << c.range.lower << "..." << c.range.upper << " value " << c.value;
    }
}

TEST(SliderLayoutTest, GeometryForWidthsRangesAndValues) {
    struct Case {
        const char* what;
        SliderRange range;
        double value;
        double width;
        double usable, knobX, neutralX;
    };
    const Case cases[] = {
        {"neutral: knob on the mark", {-1, 1}, 0, 200, 183, 8.5 + 91.5, 8.5 + 91.5},
        {"lower end", {-1, 1}, -1, 200, 183, 8.5, 100},
        {"upper end", {-1, 1}, 1, 200, 183, 191.5, 100},
        {"below the range: clamped", {-1, 1}, -7, 200, 183, 8.5, 100},
        {"above the range: clamped", {-100, 100}, 250, 200, 183, 191.5, 100},
        {"not a number: leading end", {-1, 1}, kNaN, 200, 183, 8.5, 100},
        {"narrow control travels one point", {-1, 1}, 1, 10, 1, 9.5, 9},
        {"exactly knob + 1 wide", {-1, 1}, 1, 18, 1, 9.5, 9},
        {"span 0: everything at the leading end", {1, 1}, 1, 200, 183, 8.5, 8.5},
        {"span below 0: everything at the leading end", {1, -1}, 0, 200, 183, 8.5, 8.5},
    };
    for (const Case& c : cases) {
        const SliderGeometry g = sliderGeometry(c.range, 0, c.value, c.width, kKnob);
        EXPECT_DOUBLE_EQ(g.radius, 8.5) << c.what;
        EXPECT_DOUBLE_EQ(g.usable, c.usable) << c.what;
        EXPECT_DOUBLE_EQ(g.knobX, c.knobX) << c.what;
        EXPECT_DOUBLE_EQ(g.neutralX, c.neutralX) << c.what;
    }
}

TEST(SliderLayoutTest, PressesWriteTheValueUnderThePointerClampedAndUnstepped) {
    struct Case {
        SliderRange range;
        double x, width, value;
    };
    const Case cases[] = {
        {{-1, 1}, 8.5, 200, -1},
        {{-1, 1}, 191.5, 200, 1},
        {{-1, 1}, 100, 200, -1 + 2 * 91.5 / 183},
        {{-100, 100}, 100, 200, 0},
        {{-1, 1}, 0, 200, -1},  // beyond the leading end: pinned
        {{-1, 1}, -40, 200, -1},
        {{-1, 1}, 200, 200, 1},  // beyond the trailing end: pinned
        {{-1, 1}, 500, 200, 1},
        {{-1, 1}, 9.0, 200, -1 + 2 * 0.5 / 183},  // no stepping
        {{-1, 1}, 9.0, 10, -1 + 2 * 0.5},         // narrow: one point of travel
        {{1, 1}, 150, 200, 1},                    // span 0 writes the lower bound
        {{2, -2}, 150, 200, 2},                   // span < 0 writes the lower bound
    };
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(valueForPointer(c.range, c.x, c.width, kKnob), c.value)
            << "x " << c.x << " width " << c.width;
    }
    EXPECT_EQ(valueForPointer({-1, 1}, 100, 200, kKnob), 0.0) << "the midpoint";
}

TEST(BlockRulesTest, ValueTexts) {
    struct Case {
        std::string (*format)(double);
        double value;
        const char* text;
    };
    const Case cases[] = {
        {percentText, 0.25, "+25"},   {percentText, -1, "-100"},   {percentText, 0.125, "+13"},
        {percentText, -0.125, "-13"}, {percentText, -0.003, "-0"}, {percentText, 0, "+0"},
        {percentText, 1, "+100"},     {wholeText, 37.5, "+38"},    {wholeText, -100, "-100"},
        {wholeText, -0.4, "-0"},      {wholeText, 0.49, "+0"},     {wholeText, 0.5, "+1"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.format(c.value), c.text) << c.value;
    }
    EXPECT_EQ(temperatureLabel(0), "6500 K");
}

TEST(BlockRulesTest, ResetIsDisabledOnlyWhenEveryValueIsNearNeutral) {
    struct Case {
        ColorSettings settings;
        bool enabled;
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, false},       {{0.005, 0, 0, 0}, true}, {{0.0049, 0, 0, 0}, false},
        {{-0.005, 0, 0, 0}, true},   {{0, 0.005, 0, 0}, true}, {{0, 0, 0.005, 0}, true},
        {{0, 0, -0.0049, 0}, false}, {{0, 0, 0, 0.49}, false}, {{0, 0, 0, 0.5}, true},
        {{0, 0, 0, -0.5}, true},     {{kNaN, 0, 0, 0}, true},  {{0, kNaN, 0, 0}, true},
        {{0, 0, kNaN, 0}, true},     {{0, 0, 0, kNaN}, true},
    };
    for (const Case& c : cases) {
        const auto& s = c.settings;
        EXPECT_EQ(resetEnabled(s), c.enabled)
            << s.brightness << " " << s.contrast << " " << s.warmth << " " << s.tint;
    }
}

TEST(BlockRulesTest, StatusOverlayPrefersDeniedThenEmpty) {
    EXPECT_EQ(statusOverlayKind(true, false), StatusOverlayKind::denied);
    EXPECT_EQ(statusOverlayKind(true, true), StatusOverlayKind::denied);
    EXPECT_EQ(statusOverlayKind(false, true), StatusOverlayKind::empty);
    EXPECT_EQ(statusOverlayKind(false, false), StatusOverlayKind::none);
}

TEST(BlockRulesTest, PickerOptionsAndSelection) {
    EXPECT_EQ(cameraPickerOptions({}), (std::vector<PickerOption>{{"No camera found", ""}}));
    const std::vector<capture::DevicePtr> cameras = {
        std::make_shared<capture::Device>("id-b", "Bravo", "m", capture::DeviceType::external),
        std::make_shared<capture::Device>("id-a", "Alpha", "m",
                                          capture::DeviceType::builtInWideAngleCamera)};
    EXPECT_EQ(cameraPickerOptions(cameras),
              (std::vector<PickerOption>{{"Bravo", "id-b"}, {"Alpha", "id-a"}}))
        << "in list order, no placeholder";

    EXPECT_EQ(pickerSelection(std::nullopt), "");
    EXPECT_EQ(pickerSelection(std::string("id-a")), "id-a");
    EXPECT_EQ(selectionForTag(""), std::nullopt);
    EXPECT_EQ(selectionForTag("id-b"), std::optional<std::string>("id-b"));
}

}  // namespace
}  // namespace corvane::ui
