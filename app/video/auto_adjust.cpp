#include "app/video/auto_adjust.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "app/video/color_processor.h"
#include "platform/image/color_math.h"

namespace corvane {
namespace {

using image::Vec3;

// About 32 000 samples on a grid, whatever the frame's size: the statistics below need no
// more, and a 1280 x 720 frame is read at every fifth pixel of every fifth row.
constexpr double kTargetSamples = 32768;
constexpr std::size_t kMinSamples = 64;
// A channel this high may have been clipped, so its colour is not the surface's.
constexpr std::uint8_t kClipLevel = 250;
// Below about sRGB 39 the 8-bit steps alone move a colour by several per cent.
constexpr double kDarkLuminance = 0.02;
// The middle half of the width and height, where a face usually is, counts three times
// for the exposure.
constexpr std::uint32_t kCentreWeight = 3;

// Candidates for the neutral: colours that warmth within ±1.5 and tint within ±60 would turn
// grey, a little beyond the limits of the answer so that a cast at the end of a slider still
// shows as a whole cluster. Skin needs about warmth -2.5, warm wood -4, a pale green wall a
// tint of +90: none of them counts.
constexpr double kCandidateWarmth = 1.5;
constexpr double kCandidateTint = 60;
// The candidates' histogram over (warmth, tint); the neutral is its brightest cluster.
constexpr double kWarmthBin = 0.05;
constexpr double kTintBin = 2;
constexpr int kWarmthBins = 60;
constexpr int kTintBins = 60;
constexpr int kClusterRadius = 6;  // bins each way: ±0.3 warmth, ±12 tint
// The cluster must hold this share of the readable samples to count as evidence.
constexpr double kMinSupport = 0.02;

// The middle of a frame this dark or this bright says nothing about its exposure.
constexpr double kBlackMedianLevel = 10.0 / 255.0;
constexpr double kClippedMedianLevel = 250.0 / 255.0;
constexpr int kMedianBins = 4096;  // over the square root of luminance
constexpr int kExposureIterations = 6;
constexpr double kBrightnessSettled = 5e-4;  // a twentieth of the slider's 1 % step

// The tone table's reach over the signed square root of a linear value.
constexpr int kToneEntries = 512;
constexpr double kToneLow = -0.5;
constexpr double kToneHigh = 1.5;

constexpr double kGammaBase = 2.5;

const std::array<float, 256>& decodeTable() {
    static const std::array<float, 256> table = [] {
        std::array<float, 256> t{};
        for (int i = 0; i < 256; ++i) {
            t[static_cast<std::size_t>(i)] = static_cast<float>(image::srgbToLinear(i / 255.0));
        }
        return t;
    }();
    return table;
}

double luminance(double r, double g, double b) {
    return image::kRec709Luma[0] * r + image::kRec709Luma[1] * g + image::kRec709Luma[2] * b;
}

// --- White balance ------------------------------------------------------------------------

// A colour's place for the white balance: the logarithms of red over green and blue over
// green in linear light. A white balance moves every colour's place by the same amount.
struct Chroma {
    double a = 0;
    double b = 0;
};

// The colour that warmth and tint turn grey.
std::optional<Chroma> neutralOf(double warmth, double tint) {
    const Vec3 n =
        image::multiply(image::inverse(whiteBalanceStage(warmth, tint).matrix), Vec3{1, 1, 1});
    if (!(n[0] > 0 && n[1] > 0 && n[2] > 0)) {
        return std::nullopt;
    }
    return Chroma{std::log(n[0] / n[1]), std::log(n[2] / n[1])};
}

// Warmth and tint from a place, approximately: a cubic in (a, b) fitted once to the
// processor's white balance over the candidates' range. It only sorts pixels into the
// histogram; the answer itself is solved exactly.
class SettingsMap {
  public:
    static const SettingsMap& instance() {
        static const SettingsMap map;
        return map;
    }
    [[nodiscard]] std::pair<double, double> operator()(double a, double b) const {
        return {evaluate(warmth_, a, b), evaluate(tint_, a, b)};
    }
    // False for a place beyond every point the fit was made on, which no candidate reaches;
    // cheaper than the cubic.
    [[nodiscard]] bool mayReach(double a, double b) const {
        return a > lowA_ && a < highA_ && b > lowB_ && b < highB_;
    }

  private:
    static constexpr std::size_t kTerms = 10;

    static std::array<double, kTerms> terms(double a, double b) {
        return {1, a, b, a * a, a * b, b * b, a * a * a, a * a * b, a * b * b, b * b * b};
    }
    // The terms' sum in nested form, for short chains of dependent multiplications.
    static double evaluate(const std::array<double, kTerms>& c, double a, double b) {
        const double inB = c[0] + b * (c[2] + b * (c[5] + b * c[9]));
        const double inA = c[1] + b * (c[4] + b * c[8]) + a * (c[3] + b * c[7] + a * c[6]);
        return inB + a * inA;
    }

    SettingsMap() {
        // Least squares on a lattice a little wider than the candidates' range.
        std::array<std::array<double, kTerms + 2>, kTerms> normal{};
        for (int i = -7; i <= 7; ++i) {
            for (int j = -7; j <= 7; ++j) {
                const double w = 0.25 * i;
                const double tint = 10.0 * j;
                const std::optional<Chroma> c = neutralOf(w, tint);
                if (!c) {
                    continue;
                }
                lowA_ = std::min(lowA_, c->a);
                highA_ = std::max(highA_, c->a);
                lowB_ = std::min(lowB_, c->b);
                highB_ = std::max(highB_, c->b);
                const std::array<double, kTerms> t = terms(c->a, c->b);
                for (std::size_t r = 0; r < kTerms; ++r) {
                    for (std::size_t k = 0; k < kTerms; ++k) {
                        normal[r][k] += t[r] * t[k];
                    }
                    normal[r][kTerms] += t[r] * w;
                    normal[r][kTerms + 1] += t[r] * tint;
                }
            }
        }
        // Gauss-Jordan with partial pivoting on both right-hand sides at once.
        for (std::size_t col = 0; col < kTerms; ++col) {
            std::size_t pivot = col;
            for (std::size_t r = col + 1; r < kTerms; ++r) {
                if (std::fabs(normal[r][col]) > std::fabs(normal[pivot][col])) {
                    pivot = r;
                }
            }
            std::swap(normal[col], normal[pivot]);
            for (std::size_t r = 0; r < kTerms; ++r) {
                if (r == col) {
                    continue;
                }
                const double f = normal[r][col] / normal[col][col];
                for (std::size_t k = col; k < kTerms + 2; ++k) {
                    normal[r][k] -= f * normal[col][k];
                }
            }
        }
        for (std::size_t r = 0; r < kTerms; ++r) {
            warmth_[r] = normal[r][kTerms] / normal[r][r];
            tint_[r] = normal[r][kTerms + 1] / normal[r][r];
        }
    }

    std::array<double, kTerms> warmth_{};
    std::array<double, kTerms> tint_{};
    double lowA_ = 0, highA_ = 0, lowB_ = 0, highB_ = 0;
};

struct Cell {
    double weight = 0;  // summed luminance: brighter pixels are better evidence of the light
    double warmth = 0;  // luminance-weighted sums of the fitted settings, where the cell's
    double tint = 0;    // samples are
    Vec3 sum{};         // the samples' linear colours summed
    std::size_t count = 0;
};

class NeutralHistogram {
  public:
    NeutralHistogram() : cells_(static_cast<std::size_t>(kWarmthBins * kTintBins)) {}

    // One readable sample: positive linear channels, not clipped, not dark.
    void add(float r, float g, float b, double y) {
        ++readable_;
        const float ca = std::log(r / g);
        const float cb = std::log(b / g);
        const SettingsMap& map = SettingsMap::instance();
        if (!map.mayReach(ca, cb)) {
            return;
        }
        const auto [w, t] = map(ca, cb);
        if (!(std::fabs(w) < kCandidateWarmth && std::fabs(t) < kCandidateTint)) {
            return;  // no light within reach makes this of a grey
        }
        const int i =
            std::clamp(static_cast<int>((w + kCandidateWarmth) / kWarmthBin), 0, kWarmthBins - 1);
        const int j =
            std::clamp(static_cast<int>((t + kCandidateTint) / kTintBin), 0, kTintBins - 1);
        Cell& c = cells_[static_cast<std::size_t>(i * kTintBins + j)];
        c.weight += y;
        c.warmth += y * w;
        c.tint += y * t;
        c.sum[0] += r;
        c.sum[1] += g;
        c.sum[2] += b;
        ++c.count;
    }

    // The summed colour of the heaviest cluster, when it holds enough of the readable
    // samples. The cluster is found at the peak of the weights summed over 3 x 3 cells (so
    // that one lucky cell does not win), then centred on its own weighted middle, so that
    // grain on either side of the neutral counts alike.
    [[nodiscard]] std::optional<Vec3> neutral() const {
        int bestI = -1;
        int bestJ = -1;
        double best = 0;
        for (int i = 0; i < kWarmthBins; ++i) {
            for (int j = 0; j < kTintBins; ++j) {
                double w = 0;
                for (int u = std::max(0, i - 1); u <= std::min(kWarmthBins - 1, i + 1); ++u) {
                    for (int v = std::max(0, j - 1); v <= std::min(kTintBins - 1, j + 1); ++v) {
                        w += cells_[static_cast<std::size_t>(u * kTintBins + v)].weight;
                    }
                }
                if (w > best) {
                    best = w;
                    bestI = i;
                    bestJ = j;
                }
            }
        }
        if (bestI < 0) {
            return std::nullopt;
        }
        double centreW = -kCandidateWarmth + (bestI + 0.5) * kWarmthBin;
        double centreT = -kCandidateTint + (bestJ + 0.5) * kTintBin;
        Cell cluster;
        for (int round = 0; round < 4; ++round) {
            cluster = within(centreW, centreT);
            if (!(cluster.weight > 0)) {
                return std::nullopt;
            }
            centreW = cluster.warmth / cluster.weight;
            centreT = cluster.tint / cluster.weight;
        }
        if (static_cast<double>(cluster.count) < kMinSupport * static_cast<double>(readable_)) {
            return std::nullopt;
        }
        return cluster.sum;
    }

  private:
    // The cells whose samples lie, on average, within the cluster's reach of a centre.
    [[nodiscard]] Cell within(double centreW, double centreT) const {
        Cell sum;
        for (const Cell& c : cells_) {
            if (!(c.weight > 0)) {
                continue;
            }
            const double dw = (c.warmth / c.weight - centreW) / (kClusterRadius * kWarmthBin);
            const double dt = (c.tint / c.weight - centreT) / (kClusterRadius * kTintBin);
            if (dw * dw + dt * dt > 1) {
                continue;
            }
            sum.weight += c.weight;
            sum.warmth += c.warmth;
            sum.tint += c.tint;
            for (int k = 0; k < 3; ++k) {
                sum.sum[static_cast<std::size_t>(k)] += c.sum[static_cast<std::size_t>(k)];
            }
            sum.count += c.count;
        }
        return sum;
    }

    std::vector<Cell> cells_;
    std::size_t readable_ = 0;
};

// The warmth and tint whose white balance turns `colour` exactly grey: Newton's
// method on the processor's own stage, from the fitted guess. Null when it finds none.
std::optional<std::pair<double, double>> solveWhiteBalance(const Vec3& colour) {
    if (!(colour[0] > 0 && colour[1] > 0 && colour[2] > 0)) {
        return std::nullopt;
    }
    auto residual = [&](double w, double t) -> std::optional<Chroma> {
        const Vec3 o = image::multiply(whiteBalanceStage(w, t).matrix, colour);
        if (!(o[0] > 0 && o[1] > 0 && o[2] > 0)) {
            return std::nullopt;
        }
        return Chroma{std::log(o[0] / o[1]), std::log(o[2] / o[1])};
    };
    auto [w, t] =
        SettingsMap::instance()(std::log(colour[0] / colour[1]), std::log(colour[2] / colour[1]));
    constexpr double hw = 1e-4;
    constexpr double ht = 1e-2;
    for (int iteration = 0; iteration < 12; ++iteration) {
        const std::optional<Chroma> r = residual(w, t);
        const std::optional<Chroma> rw = residual(w + hw, t);
        const std::optional<Chroma> rt = residual(w, t + ht);
        if (!r || !rw || !rt) {
            return std::nullopt;
        }
        if (std::fabs(r->a) < 1e-10 && std::fabs(r->b) < 1e-10) {
            break;
        }
        const double j00 = (rw->a - r->a) / hw;
        const double j10 = (rw->b - r->b) / hw;
        const double j01 = (rt->a - r->a) / ht;
        const double j11 = (rt->b - r->b) / ht;
        const double det = j00 * j11 - j01 * j10;
        if (!(std::fabs(det) > 0)) {
            return std::nullopt;
        }
        w -= (j11 * r->a - j01 * r->b) / det;
        t -= (j00 * r->b - j10 * r->a) / det;
        if (!std::isfinite(w) || !std::isfinite(t) || std::fabs(w) > 3 || std::fabs(t) > 300) {
            return std::nullopt;  // far outside anything the sliders could do
        }
    }
    return std::pair{w, t};
}

// --- Exposure -----------------------------------------------------------------------------

// A pixel as read, four bytes, so that the samples of a large frame stay small.
struct Sample {
    std::uint8_t b, g, r;
    bool centre;
};

// The stages after the white balance, as one curve per channel (with saturation 1 the
// colour controls act on each channel alone), clamped as the output is. It is tabulated
// over the signed square root of a channel's linear value, which resolves the shadows; a
// channel's place in the table is worked out once for all the tables it meets.
class ToneTable {
  public:
    explicit ToneTable(const std::vector<image::ColorStage>& stages) {
        for (int i = 0; i < kToneEntries; ++i) {
            const double s = kToneLow + (kToneHigh - kToneLow) * i / (kToneEntries - 1);
            const double v = s < 0 ? -s * s : s * s;
            Vec3 c = {v, v, v};
            for (const image::ColorStage& stage : stages) {
                c = image::applyStage(stage, c);
            }
            table_[static_cast<std::size_t>(i)] = static_cast<float>(std::clamp(c[0], 0.0, 1.0));
        }
    }
    [[nodiscard]] static float place(double v) {
        const double s = v < 0 ? -std::sqrt(-v) : std::sqrt(v);
        return static_cast<float>(
            std::clamp((s - kToneLow) * kScale, 0.0, static_cast<double>(kToneEntries - 1)));
    }
    [[nodiscard]] float at(float place) const {
        const int i = std::min(static_cast<int>(place), kToneEntries - 2);
        const float f = place - static_cast<float>(i);
        const auto k = static_cast<std::size_t>(i);
        return table_[k] + (table_[k + 1] - table_[k]) * f;
    }

  private:
    static constexpr double kScale = (kToneEntries - 1) / (kToneHigh - kToneLow);
    std::array<float, kToneEntries> table_{};
};

// A white-balanced sample by its channels' places in a tone table.
struct TonePlaces {
    std::array<float, 3> place;
    std::uint32_t weight;
};

// The weighted median luminance of the samples after `stages`.
double medianLuminance(const std::vector<TonePlaces>& samples,
                       const std::vector<image::ColorStage>& stages) {
    const ToneTable tone(stages);
    std::array<std::uint32_t, kMedianBins> bins{};
    std::uint64_t total = 0;
    const auto lr = static_cast<float>(image::kRec709Luma[0]);
    const auto lg = static_cast<float>(image::kRec709Luma[1]);
    const auto lb = static_cast<float>(image::kRec709Luma[2]);
    for (const TonePlaces& s : samples) {
        const float y =
            lr * tone.at(s.place[0]) + lg * tone.at(s.place[1]) + lb * tone.at(s.place[2]);
        const int bin =
            std::min(static_cast<int>(std::sqrt(std::max(y, 0.0f)) * kMedianBins), kMedianBins - 1);
        bins[static_cast<std::size_t>(bin)] += s.weight;
        total += s.weight;
    }
    const double half = static_cast<double>(total) / 2;
    double below = 0;
    for (int i = 0; i < kMedianBins; ++i) {
        const double w = bins[static_cast<std::size_t>(i)];
        if (w > 0 && below + w >= half) {
            const double root = (i + (half - below) / w) / kMedianBins;
            return root * root;
        }
        below += w;
    }
    return 1;
}

struct Tone {
    double power = 1;     // the gamma stage's, 1 when left out
    double contrast = 1;  // the colour controls', 1 when left out
};

Tone toneOf(const std::vector<image::ColorStage>& stages) {
    Tone t;
    for (const image::ColorStage& s : stages) {
        if (const auto* g = std::get_if<image::GammaStage>(&s)) {
            t.power = g->power;
        } else if (const auto* c = std::get_if<image::ColorControlsStage>(&s)) {
            t.contrast = c->contrast;
        }
    }
    return t;
}

double brightnessForPower(double power) {
    return -std::log(power) / std::log(kGammaBase);
}

// The brightness that puts the weighted median luminance of the white-balanced samples,
// after the tone stages with `contrast`, on the target; null when the middle of the picture
// is black or clipped. For a grey, contrast leaves the target where it is and the gamma
// stage moves it by a power, so each step solves exactly for the median as it is now; a
// coloured median moves a little with the setting, which the next step takes up.
std::optional<double> solveBrightness(const std::vector<TonePlaces>& samples, double contrast) {
    const double target = autoTargetLuminance();
    const double middle = medianLuminance(samples, {});
    if (!(middle > image::srgbToLinear(kBlackMedianLevel) &&
          middle < image::srgbToLinear(kClippedMedianLevel))) {
        return std::nullopt;
    }
    double brightness =
        std::clamp(brightnessForPower(std::log(target) / std::log(middle)), -1.0, 1.0);
    for (int iteration = 0; iteration < kExposureIterations; ++iteration) {
        const std::vector<image::ColorStage> stages = colorStages({brightness, contrast, 0, 0});
        const Tone tone = toneOf(stages);
        // Undo the contrast, which keeps the target in place, to compare before it.
        const double before =
            image::contrastAboutMidGrey(medianLuminance(samples, stages), 0, 1 / tone.contrast);
        if (!(before > 0 && before < 1)) {
            break;
        }
        const double next = std::clamp(
            brightnessForPower(tone.power * std::log(target) / std::log(before)), -1.0, 1.0);
        const bool settled = std::fabs(next - brightness) < kBrightnessSettled;
        brightness = next;
        if (settled) {
            break;
        }
    }
    return brightness;
}

}  // namespace

double autoTargetLuminance() {
    return image::srgbToLinear(image::kContrastPivot);
}

AutoAdjustment estimateAutoSettings(media::PixelBuffer& cameraFrame, const ColorSettings& current) {
    AutoAdjustment result{current};
    media::ScopedPixelLock lock(cameraFrame, media::LockFlags::readOnly);
    const std::uint8_t* base = lock.base();
    const int width = cameraFrame.width();
    const int height = cameraFrame.height();
    if (base == nullptr || width <= 0 || height <= 0) {
        return result;
    }
    const int step = std::max(
        1, static_cast<int>(std::lround(std::sqrt(double(width) * height / kTargetSamples))));
    const std::array<float, 256>& decode = decodeTable();

    std::vector<Sample> samples;
    samples.reserve(static_cast<std::size_t>((width / step + 1) * (height / step + 1)));
    NeutralHistogram neutrals;
    for (int y = step / 2; y < height; y += step) {
        const std::uint8_t* row = base + static_cast<std::size_t>(y) * cameraFrame.bytesPerRow();
        const bool middleRow = y >= height / 4 && y < height - height / 4;
        for (int x = step / 2; x < width; x += step) {
            const std::uint8_t* px = row + static_cast<std::size_t>(x) * 4;
            const float r = decode[px[2]];
            const float g = decode[px[1]];
            const float b = decode[px[0]];
            const bool centre = middleRow && x >= width / 4 && x < width - width / 4;
            samples.push_back({px[0], px[1], px[2], centre});
            const double lum = luminance(r, g, b);
            if (std::max({px[0], px[1], px[2]}) >= kClipLevel || lum < kDarkLuminance ||
                !(r > 0 && g > 0 && b > 0)) {
                continue;
            }
            neutrals.add(r, g, b, lum);
        }
    }
    if (samples.size() < kMinSamples) {
        return result;
    }

    if (const std::optional<Vec3> neutral = neutrals.neutral()) {
        if (const auto solved = solveWhiteBalance(*neutral)) {
            result.settings.warmth = std::clamp(solved->first, -kAutoWarmthLimit, kAutoWarmthLimit);
            result.settings.tint = std::clamp(solved->second, -kAutoTintLimit, kAutoTintLimit);
            result.whiteBalanceFound = true;
        }
    }

    // The exposure is judged on the picture as the white balance leaves it.
    image::Mat3 balance = image::identityMatrix();
    for (const image::ColorStage& stage :
         colorStages({0, 0, result.settings.warmth, result.settings.tint})) {
        balance = std::get<image::WhiteBalanceStage>(stage).matrix;
    }
    std::vector<TonePlaces> places;
    places.reserve(samples.size());
    for (const Sample& s : samples) {
        const Vec3 c = image::multiply(balance, Vec3{decode[s.r], decode[s.g], decode[s.b]});
        places.push_back({{ToneTable::place(c[0]), ToneTable::place(c[1]), ToneTable::place(c[2])},
                          s.centre ? kCentreWeight : 1u});
    }
    if (const std::optional<double> brightness = solveBrightness(places, current.contrast)) {
        result.settings.brightness = *brightness;
        result.brightnessFound = true;
    }
    return result;
}

std::shared_ptr<media::PixelBuffer> cameraFrameOf(const image::ImagePtr& processed) {
    const image::Image* node = processed.get();
    while (node != nullptr) {
        if (const auto* source = std::get_if<image::Image::Source>(&node->node())) {
            return source->buffer;
        }
        if (const auto* crop = std::get_if<image::Image::Crop>(&node->node())) {
            node = crop->input.get();
        } else if (const auto* filtered = std::get_if<image::Image::Filtered>(&node->node())) {
            node = filtered->input.get();
        } else {
            return nullptr;
        }
    }
    return nullptr;
}

}  // namespace corvane
