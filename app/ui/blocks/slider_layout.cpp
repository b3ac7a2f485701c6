#include "app/ui/blocks/slider_layout.h"

#include <algorithm>
#include <cmath>

namespace corvane::ui {

namespace {

// Written so that a NaN position falls to 0 along with every value at or below the lower end.
double unitPosition(SliderRange range, double v) {
    const double span = range.span();
    if (!(span > 0)) {
        return 0;
    }
    const double p = (v - range.lower) / span;
    if (!(p > 0)) {
        return 0;
    }
    return p > 1 ? 1 : p;
}

double usableLength(double width, double knobDiameter) {
    return std::max(1.0, width - knobDiameter);
}

}  // namespace

SliderGeometry sliderGeometry(SliderRange range, double neutral, double value, double width,
                              double knobDiameter) {
    SliderGeometry g;
    g.radius = knobDiameter / 2;
    g.usable = usableLength(width, knobDiameter);
    g.t = unitPosition(range, value);
    g.n = unitPosition(range, neutral);
    g.knobX = g.radius + g.t * g.usable;
    g.neutralX = g.radius + g.n * g.usable;
    return g;
}

bool offNeutral(SliderRange range, double neutral, double value) {
    return std::abs(value - neutral) > 0.002 * range.span();
}

double valueForPointer(SliderRange range, double x, double width, double knobDiameter) {
    const double usable = usableLength(width, knobDiameter);
    const double clamped = std::clamp(x - knobDiameter / 2, 0.0, usable);
    const double span = range.span();
    if (!(span > 0)) {
        return range.lower;
    }
    return range.lower + span * (clamped / usable);
}

}  // namespace corvane::ui
