#include "app/host/options.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

HostOptions parsed(std::vector<std::string> args) {
    auto result = parseHostOptions(args);
    EXPECT_TRUE(std::holds_alternative<HostOptions>(result))
        << std::get<OptionsError>(result).message;
    return std::holds_alternative<HostOptions>(result) ? std::get<HostOptions>(result)
                                                       : HostOptions{};
}

TEST(HostOptions, EveryOption) {
    const HostOptions o =
        parsed({"--headless", "--camera-backend=synthetic", "--camera=usb:1",
                "--virtual-camera=off", "--brightness=0.5", "--contrast=-1", "--warmth=1",
                "--tint=-100", "--install-extension", "--synthetic-still", "--auto"});
    EXPECT_TRUE(o.headless);
    EXPECT_EQ(o.backend, CameraBackendChoice::synthetic);
    EXPECT_EQ(o.camera, "usb:1");
    EXPECT_EQ(o.virtualCamera, false);
    EXPECT_EQ(o.brightness, 0.5);
    EXPECT_EQ(o.contrast, -1.0);
    EXPECT_EQ(o.warmth, 1.0);
    EXPECT_EQ(o.tint, -100.0);
    EXPECT_TRUE(o.installExtension);
    EXPECT_TRUE(o.syntheticStill);
    EXPECT_TRUE(o.autoAdjust);
}

TEST(HostOptions, Defaults) {
    const HostOptions o = parsed({});
    EXPECT_FALSE(o.headless);
    EXPECT_EQ(o.backend, CameraBackendChoice::automatic);
    EXPECT_FALSE(o.virtualCamera);
    EXPECT_FALSE(o.brightness);
    EXPECT_FALSE(o.autoAdjust);
}

TEST(HostOptions, BadValuesAreRefusedWithAClearMessage) {
    struct Case {
        std::string arg;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"--camera-backend=usb", "--camera-backend must be auto, v4l2 or synthetic, not 'usb'"},
        {"--virtual-camera=yes", "--virtual-camera must be on or off, not 'yes'"},
        {"--brightness=bright", "--brightness needs a number, not 'bright'"},
        {"--contrast=", "--contrast needs a value (--contrast=...)"},
        {"--warmth=1.5", "--warmth must lie between -1 and 1, not '1.5'"},
        {"--tint=101", "--tint must lie between -100 and 100, not '101'"},
        {"--tint=nan", "--tint needs a number, not 'nan'"},
        {"--camera", "--camera needs a value (--camera=...)"},
        {"--colour=red", "unknown option '--colour=red'"},
        {"--headless=yes", "unknown option '--headless=yes'"},
        {"--install-extension=yes", "unknown option '--install-extension=yes'"},
        {"--auto=on", "unknown option '--auto=on'"},
        {"install-extension", "unknown option 'install-extension'"},
    };
    for (const auto& c : cases) {
        auto result = parseHostOptions({c.arg});
        ASSERT_TRUE(std::holds_alternative<OptionsError>(result)) << c.arg;
        EXPECT_EQ(std::get<OptionsError>(result).message, c.message);
    }
}

}  // namespace
}  // namespace corvane
