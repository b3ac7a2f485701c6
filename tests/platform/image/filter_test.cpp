#include "platform/image/filter.h"

#include <gtest/gtest.h>

#include "tests/platform/image/test_images.h"

namespace corvane::image {
namespace {

TEST(FilterTest, KnownNamesOnly) {
    for (auto name : {kTemperatureAndTintFilter, kGammaAdjustFilter, kColorControlsFilter}) {
        auto f = Filter::withName(name);
        ASSERT_NE(f, nullptr) << name;
        EXPECT_EQ(f->name(), name);
    }
    EXPECT_EQ(Filter::withName("CISepiaTone"), nullptr);
}

TEST(FilterTest, NoOutputWithoutAnInputImage) {
    auto f = Filter::withName(kGammaAdjustFilter);
    EXPECT_EQ(f->outputImage(), nullptr);
}

TEST(FilterTest, KeysAndTypesAreChecked) {
    auto f = Filter::withName(kColorControlsFilter);
    EXPECT_EQ(f->setValue(kInputContrastKey, 2.0), SetValueResult::ok);
    EXPECT_EQ(f->setValue(kInputPowerKey, 2.0), SetValueResult::unknownKey);
    EXPECT_EQ(f->setValue(kInputContrastKey, Vector2{1, 2}), SetValueResult::wrongType);
    EXPECT_EQ(std::get<double>(f->value(kInputContrastKey)), 2.0);
    EXPECT_TRUE(std::holds_alternative<std::monostate>(f->value("nothing")));
}

TEST(FilterTest, OutputKeepsTheExtentAndTheInputsStay) {
    auto input = Image::fromPixelBuffer(testing::solid(7, 5, 10, 20, 30))
                     ->transformed(Affine::translation(3, 4));
    auto f = Filter::withName(kTemperatureAndTintFilter);
    ASSERT_EQ(f->setValue(kInputImageKey, input), SetValueResult::ok);
    ASSERT_EQ(f->setValue(kInputNeutralKey, Vector2{9000, 10}), SetValueResult::ok);
    auto out = f->outputImage();
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->extent(), input->extent());
    const auto* node = std::get_if<Image::Filtered>(&out->node());
    ASSERT_NE(node, nullptr);
    const auto* wb = std::get_if<WhiteBalanceStage>(&node->stage);
    ASSERT_NE(wb, nullptr);
    EXPECT_EQ(wb->matrix, whiteBalanceMatrix(9000, 10, 6500, 0));
    // A second output from the kept inputs is the same recipe.
    EXPECT_EQ(std::get<Vector2>(f->value(kInputNeutralKey)), (Vector2{9000, 10}));
    EXPECT_NE(f->outputImage(), nullptr);
}

}  // namespace
}  // namespace corvane::image
