#pragma once
// Auto: the colour settings that make one camera frame look neutral and well exposed, as a
// first guess for the four sliders.
// - White balance: the warmth and tint that turn the scene's neutral grey, in linear light.
//   The neutral is the brightest-weighted cluster of colours that a light about as far off
//   as the sliders reach could have made of a grey; a coloured wall, a face or a plant,
//   which no such light makes of a grey, is not evidence, and with too little evidence
//   warmth and tint stay as they are.
// - Brightness: the one that puts the centre-weighted median luminance of the corrected
//   picture on sRGB 128, the mid-grey that contrast pivots on; contrast stays.
// Both are solved through the colour processor's own stages, so the corrected picture is
// what was aimed at. The answer depends on the uncorrected frame (and the contrast kept)
// only: Auto twice is Auto once, and Auto on a picture Auto corrected changes nothing
// noticeable (less than the sliders' 1 % step).
// Lifecycle: plain functions and values; nothing is kept between calls.
// Thread: any thread (pure; a small part of a frame's time, see bench_colour's auto_estimate).

#include <memory>

#include "app/settings/color_settings.h"
#include "platform/image/image.h"
#include "platform/media/pixel_buffer.h"

namespace corvane {

// How far Auto moves the white balance. Warmth: the slider's whole range (a neutral of
// 5030 to 9190 K). Tint: a third of a hundredth of a uv unit per step, so 50 is 0.017 off
// the daylight locus, three times the greenest or pinkest room light; a colour that would
// need more is a coloured surface, not a tinted grey.
inline constexpr double kAutoWarmthLimit = 1;
inline constexpr double kAutoTintLimit = 50;
// The luminance Auto gives the picture's middle: sRGB 128 of 255, in linear light.
[[nodiscard]] double autoTargetLuminance();

struct AutoAdjustment {
    ColorSettings settings;          // `current` with what the picture tells replaced
    bool whiteBalanceFound = false;  // warmth and tint come from the picture
    bool brightnessFound = false;    // brightness comes from the picture
    friend bool operator==(const AutoAdjustment&, const AutoAdjustment&) = default;
};

// The settings for `cameraFrame`, the uncorrected camera picture (opaque BGRA). Contrast is
// kept from `current`; warmth and tint are kept when the picture holds no neutral to go by
// (a single-coloured wall, a black or a clipped frame), brightness when its middle is black
// or clipped. A frame that cannot be read changes nothing.
[[nodiscard]] AutoAdjustment estimateAutoSettings(media::PixelBuffer& cameraFrame,
                                                  const ColorSettings& current);

// The camera frame under an image that ColorProcessor::process made of it (the frame
// relay's image holds its source); null for an image that is not a colour-corrected
// camera frame.
[[nodiscard]] std::shared_ptr<media::PixelBuffer> cameraFrameOf(const image::ImagePtr& processed);

}  // namespace corvane
