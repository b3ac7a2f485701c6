#pragma once
// The gradient slider's layout maths, free of any toolkit so that it is tested as a table:
// where the knob and the neutral mark sit for a width, whether a value is off neutral, and
// the value a press at some x writes. Lengths in device-independent pixels.
// Thread: plain functions, any thread.

namespace corvane::ui {

struct SliderRange {
    double lower = 0;
    double upper = 0;
    [[nodiscard]] double span() const { return upper - lower; }
};

struct SliderGeometry {
    double radius = 0;    // knobDiameter / 2
    double usable = 1;    // how far the knob's centre travels, at least 1
    double t = 0;         // the value's position in the range, 0...1
    double n = 0;         // the neutral's position in the range, 0...1
    double knobX = 0;     // the knob centre's x from the track's leading edge
    double neutralX = 0;  // the neutral mark centre's x
};

// Layout for a track `width` wide; a value outside the range is drawn clamped, and a range
// with span <= 0 puts everything at the leading end.
[[nodiscard]] SliderGeometry sliderGeometry(SliderRange range, double neutral, double value,
                                            double width, double knobDiameter);

// True when |value - neutral| > 0.002 × span; false for a value that is not a number.
[[nodiscard]] bool offNeutral(SliderRange range, double neutral, double value);

// The value a press or drag at track x writes: clamped to the range, no stepping.
[[nodiscard]] double valueForPointer(SliderRange range, double x, double width,
                                     double knobDiameter);

}  // namespace corvane::ui
