#include "platform/capture/v4l2/format_choice.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

namespace corvane::capture::v4l2 {
namespace {

int formatRank(std::uint32_t fourcc) {
    switch (fourcc) {
        case V4L2_PIX_FMT_NV12:
            return 3;
        case V4L2_PIX_FMT_YUYV:
            return 2;
        case V4L2_PIX_FMT_MJPEG:
            return 1;
        default:
            return 0;
    }
}

// a is a shorter (faster) interval than b.
bool faster(const FrameInterval& a, const FrameInterval& b) {
    return std::uint64_t{a.numerator} * b.denominator < std::uint64_t{b.numerator} * a.denominator;
}

std::optional<FrameInterval> fastest(const std::vector<FrameInterval>& intervals) {
    std::optional<FrameInterval> best;
    for (const auto& i : intervals) {
        if (i.denominator != 0 && i.numerator != 0 && (!best || faster(i, *best))) {
            best = i;
        }
    }
    return best;
}

// The slowest interval that still gives 30 fps: no more light or bandwidth spent than needed.
std::optional<FrameInterval> slowestAt30(const std::vector<FrameInterval>& intervals) {
    std::optional<FrameInterval> best;
    for (const auto& i : intervals) {
        if (i.numerator != 0 && i.atLeast30Fps() && (!best || faster(*best, i))) {
            best = i;
        }
    }
    return best;
}

}  // namespace

bool isConvertible(std::uint32_t fourcc) {
    return formatRank(fourcc) > 0;
}

std::optional<ChosenFormat> chooseHighFormat(std::span<const FrameMode> modes) {
    std::optional<ChosenFormat> best30;
    std::optional<ChosenFormat> bestSlow;
    auto area = [](const ChosenFormat& c) { return std::uint64_t{c.width} * c.height; };
    for (const auto& m : modes) {
        if (!isConvertible(m.fourcc) || m.width == 0 || m.height == 0 || m.width > kMaxWidth ||
            m.height > kMaxHeight) {
            continue;
        }
        if (auto at30 = slowestAt30(m.intervals)) {
            ChosenFormat c{m.fourcc, m.width, m.height, *at30};
            if (!best30 || std::make_tuple(area(c), formatRank(c.fourcc)) >
                               std::make_tuple(area(*best30), formatRank(best30->fourcc))) {
                best30 = c;
            }
        } else if (auto fast = fastest(m.intervals)) {
            ChosenFormat c{m.fourcc, m.width, m.height, *fast};
            const bool better =
                !bestSlow || faster(c.interval, bestSlow->interval) ||
                (c.interval == bestSlow->interval &&
                 std::make_tuple(area(c), formatRank(c.fourcc)) >
                     std::make_tuple(area(*bestSlow), formatRank(bestSlow->fourcc)));
            if (better) {
                bestSlow = c;
            }
        }
    }
    return best30 ? best30 : bestSlow;
}

namespace {

std::vector<FrameInterval> enumerateIntervals(V4l2Io& io, int fd, std::uint32_t fourcc,
                                              std::uint32_t width, std::uint32_t height) {
    std::vector<FrameInterval> intervals;
    for (std::uint32_t index = 0; index < 64; ++index) {
        v4l2_frmivalenum e{};
        e.index = index;
        e.pixel_format = fourcc;
        e.width = width;
        e.height = height;
        if (io.ioctl(fd, VIDIOC_ENUM_FRAMEINTERVALS, &e) != 0) {
            break;
        }
        if (e.type == V4L2_FRMIVAL_TYPE_DISCRETE) {
            intervals.push_back({e.discrete.numerator, e.discrete.denominator});
            continue;
        }
        // A range: its fastest end, and exactly 1/30 s when the range holds it.
        const auto& s = e.stepwise;
        intervals.push_back({s.min.numerator, s.min.denominator});
        const FrameInterval thirty{1, 30};
        const FrameInterval min{s.min.numerator, s.min.denominator};
        const FrameInterval max{s.max.numerator, s.max.denominator};
        if (!faster(thirty, min) && !faster(max, thirty)) {
            intervals.push_back(thirty);
        }
        break;
    }
    return intervals;
}

}  // namespace

std::vector<FrameMode> enumerateModes(V4l2Io& io, int fd) {
    std::vector<FrameMode> modes;
    for (std::uint32_t fi = 0; fi < 64; ++fi) {
        v4l2_fmtdesc desc{};
        desc.index = fi;
        desc.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (io.ioctl(fd, VIDIOC_ENUM_FMT, &desc) != 0) {
            break;
        }
        if (!isConvertible(desc.pixelformat)) {
            continue;
        }
        std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
        for (std::uint32_t si = 0; si < 256; ++si) {
            v4l2_frmsizeenum size{};
            size.index = si;
            size.pixel_format = desc.pixelformat;
            if (io.ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &size) != 0) {
                break;
            }
            if (size.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                sizes.emplace_back(size.discrete.width, size.discrete.height);
                continue;
            }
            // A range of sizes: the common ones it holds, and its largest within the limit.
            const auto& s = size.stepwise;
            auto holds = [&](std::uint32_t w, std::uint32_t h) {
                const std::uint32_t sw = std::max<std::uint32_t>(1, s.step_width);
                const std::uint32_t sh = std::max<std::uint32_t>(1, s.step_height);
                return w >= s.min_width && w <= s.max_width && h >= s.min_height &&
                       h <= s.max_height && (w - s.min_width) % sw == 0 &&
                       (h - s.min_height) % sh == 0;
            };
            constexpr std::array<std::pair<std::uint32_t, std::uint32_t>, 4> common{
                {{1920, 1080}, {1280, 720}, {640, 480}, {640, 360}}};
            for (auto [w, h] : common) {
                if (holds(w, h)) {
                    sizes.emplace_back(w, h);
                }
            }
            break;
        }
        for (auto [w, h] : sizes) {
            modes.push_back(
                {desc.pixelformat, w, h, enumerateIntervals(io, fd, desc.pixelformat, w, h)});
        }
    }
    return modes;
}

}  // namespace corvane::capture::v4l2
