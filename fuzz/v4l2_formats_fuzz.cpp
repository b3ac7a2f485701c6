// Fuzzes what the V4L2 backend makes of the formats a camera reports, and of a frame in the
// format it then chooses. The first input byte chooses the camera:
//   even  a camera of the capture fake with the input's list of modes (formats, sizes and
//         intervals, known and odd ones), opened through the backend as a session would;
//   odd   a node that answers each enumeration with the input's next reply, discrete or a
//         range (stepwise or continuous), or an error that ends the list.
// A frame of the input's bytes in the chosen format follows, with the line length a driver
// may report, and is converted to BGRA.
// Invariants: nothing crashes or reads outside what the camera gave; the modes listed are
// the convertible ones the camera reports, each size one it offers (or, from a range, a
// common one the range holds); the chosen format is one of them and best by the rule of
// chooseHighFormat (30 fps or more if any mode has it, then the largest, then the cheapest
// format); the backend opens a camera exactly when a format can be chosen and closes what it
// does not keep; a converted frame was large enough for its geometry.
#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "fuzz/guarded_bytes.h"
#include "platform/capture/v4l2/bgra_conversion.h"
#include "platform/capture/v4l2/fake_v4l2_io.h"
#include "platform/capture/v4l2/format_choice.h"
#include "platform/capture/v4l2/v4l2_backend.h"

namespace {

using namespace corvane::capture;
using namespace corvane::capture::v4l2;
using corvane::fuzz::FuzzInput;

void check(bool holds) {
    if (!holds) {
        std::abort();
    }
}

constexpr std::uint32_t kFourccs[] = {V4L2_PIX_FMT_NV12, V4L2_PIX_FMT_YUYV, V4L2_PIX_FMT_MJPEG,
                                      V4L2_PIX_FMT_JPEG, V4L2_PIX_FMT_H264, V4L2_PIX_FMT_RGB24};
constexpr std::pair<std::uint32_t, std::uint32_t> kCommonSizes[] = {
    {1920, 1080}, {1280, 720}, {640, 480}, {640, 360}};

std::uint32_t fourcc(FuzzInput& in) {
    const std::size_t c = in.choice(std::size(kFourccs) + 1);
    return c < std::size(kFourccs) ? kFourccs[c] : in.u32();
}

// Sizes cameras have, sizes just past the limits, small ones, and anything.
std::uint32_t dimension(FuzzInput& in, std::uint32_t limit) {
    switch (in.choice(5)) {
        case 0:
            return limit;
        case 1:
            return limit + 1;
        case 2:
            return static_cast<std::uint32_t>(in.choice(64));
        case 3:
            return in.u16();
        default:
            return in.u32();
    }
}

FrameInterval interval(FuzzInput& in) {
    switch (in.choice(4)) {
        case 0:
            return {1, static_cast<std::uint32_t>(in.choice(121))};  // 1/0 … 1/120 s
        case 1: {
            const std::uint32_t numerator = in.u16();
            return {numerator, in.u16()};
        }
        case 2:
            return {static_cast<std::uint32_t>(in.choice(3)), 30};
        default: {
            const std::uint32_t numerator = in.u32();
            return {numerator, in.u32()};
        }
    }
}

int formatRank(std::uint32_t f) {
    return f == V4L2_PIX_FMT_NV12    ? 3
           : f == V4L2_PIX_FMT_YUYV  ? 2
           : f == V4L2_PIX_FMT_MJPEG ? 1
                                     : 0;
}
bool usable(const FrameInterval& i) {
    return i.numerator != 0 && i.denominator != 0;
}
bool at30(const FrameInterval& i) {
    return i.numerator != 0 && i.atLeast30Fps();
}
bool faster(const FrameInterval& a, const FrameInterval& b) {
    return std::uint64_t{a.numerator} * b.denominator < std::uint64_t{b.numerator} * a.denominator;
}
bool withinLimits(const FrameMode& m) {
    return isConvertible(m.fourcc) && m.width > 0 && m.height > 0 && m.width <= kMaxWidth &&
           m.height <= kMaxHeight;
}
std::uint64_t area(std::uint32_t w, std::uint32_t h) {
    return std::uint64_t{w} * h;
}

// The choice holds the rule, checked against every mode rather than recomputed.
void checkChoice(const std::vector<FrameMode>& modes, const std::optional<ChosenFormat>& chosen) {
    bool any30 = false;
    bool anyUsable = false;
    for (const auto& m : modes) {
        if (!withinLimits(m)) {
            continue;
        }
        any30 = any30 || std::any_of(m.intervals.begin(), m.intervals.end(), at30);
        anyUsable = anyUsable || std::any_of(m.intervals.begin(), m.intervals.end(), usable);
    }
    check(chosen.has_value() == anyUsable);
    if (!chosen) {
        return;
    }
    const ChosenFormat& c = *chosen;
    // It is one of the modes, at one of its intervals.
    bool offered = false;
    for (const auto& m : modes) {
        if (withinLimits(m) && m.fourcc == c.fourcc && m.width == c.width && m.height == c.height &&
            std::find(m.intervals.begin(), m.intervals.end(), c.interval) != m.intervals.end()) {
            offered = true;
        }
    }
    check(offered);
    check(usable(c.interval));
    check(at30(c.interval) == any30);
    for (const auto& m : modes) {
        if (!withinLimits(m)) {
            continue;
        }
        if (any30) {
            if (std::none_of(m.intervals.begin(), m.intervals.end(), at30)) {
                continue;
            }
            // The largest at 30 fps, then the cheapest to convert.
            const auto mine = std::make_pair(area(c.width, c.height), formatRank(c.fourcc));
            check(mine >= std::make_pair(area(m.width, m.height), formatRank(m.fourcc)));
        } else {
            // The fastest of all.
            for (const auto& i : m.intervals) {
                check(!usable(i) || !faster(i, c.interval));
            }
        }
    }
    if (any30) {
        // The slowest interval of its mode that still gives 30 fps: some mode of its format
        // and size has none slower.
        bool slowest = false;
        for (const auto& m : modes) {
            if (m.fourcc != c.fourcc || m.width != c.width || m.height != c.height ||
                std::find(m.intervals.begin(), m.intervals.end(), c.interval) ==
                    m.intervals.end()) {
                continue;
            }
            slowest = slowest || std::none_of(m.intervals.begin(), m.intervals.end(),
                                              [&](const FrameInterval& i) {
                                                  return at30(i) && faster(c.interval, i);
                                              });
        }
        check(slowest);
    }
}

// What the fake lists, by how its enumeration answers: each format once, in the order of
// its first mode; for each, every mode of that format as a size; each size's intervals are
// those of the first mode of that format and size. Bounded as the enumeration bounds it.
std::vector<FrameMode> expectedFromFake(const std::vector<FrameMode>& modes) {
    std::vector<std::uint32_t> formats;
    for (const auto& m : modes) {
        if (std::find(formats.begin(), formats.end(), m.fourcc) == formats.end()) {
            formats.push_back(m.fourcc);
        }
    }
    if (formats.size() > 64) {
        formats.resize(64);
    }
    std::vector<FrameMode> listed;
    for (std::uint32_t f : formats) {
        if (!isConvertible(f)) {
            continue;
        }
        std::size_t sizes = 0;
        for (const auto& m : modes) {
            if (m.fourcc != f || sizes++ >= 256) {
                continue;
            }
            const auto first = std::find_if(modes.begin(), modes.end(), [&](const FrameMode& o) {
                return o.fourcc == f && o.width == m.width && o.height == m.height;
            });
            FrameMode mode{f, m.width, m.height, first->intervals};
            if (mode.intervals.size() > 64) {
                mode.intervals.resize(64);
            }
            listed.push_back(std::move(mode));
        }
    }
    return listed;
}

std::vector<FrameMode> fakeModes(FuzzInput& in) {
    std::vector<FrameMode> modes;
    const std::size_t count = in.choice(24);
    for (std::size_t i = 0; i < count && !in.empty(); ++i) {
        FrameMode m;
        m.fourcc = fourcc(in);
        m.width = dimension(in, kMaxWidth);
        m.height = dimension(in, kMaxHeight);
        const std::size_t intervals = in.choice(6);
        for (std::size_t k = 0; k < intervals; ++k) {
            m.intervals.push_back(interval(in));
        }
        modes.push_back(std::move(m));
    }
    return modes;
}

FakeCamera camera(std::vector<FrameMode> modes) {
    FakeCamera c;
    c.node.devicePath = "/dev/video0";
    c.node.name = "Fuzz Camera";
    c.node.driver = "uvcvideo";
    c.node.byId = "usb-Fuzz_Camera_0001";
    c.node.byPath = "pci-0000:00:14.0-usb-0:1:1.0";
    c.card = "Fuzz Camera";
    c.modes = std::move(modes);
    return c;
}

std::optional<ChosenFormat> throughTheFake(FuzzInput& in) {
    const std::vector<FrameMode> modes = fakeModes(in);
    auto io = std::make_shared<FakeV4l2Io>();
    io->addCamera(camera(modes));
    const int fd = io->open("/dev/video0");
    check(fd >= 0);
    const std::vector<FrameMode> listed = enumerateModes(*io, fd);
    io->close(fd);
    check(listed == expectedFromFake(modes));
    const auto chosen = chooseHighFormat(listed);
    checkChoice(listed, chosen);

    // The backend opens it as a session would, and keeps the node open only with a format.
    auto backend = V4l2Backend::create(io);
    const DeviceType types[] = {DeviceType::builtInWideAngleCamera, DeviceType::external};
    const auto devices = backend->discoverDevices(types, MediaType::video);
    check(devices.size() == 1);
    {
        const auto made = backend->makeDeviceInput(devices[0]);
        check(std::holds_alternative<DeviceInputPtr>(made) == chosen.has_value());
        check(io->state("/dev/video0").openCount == (chosen ? 1 : 0));
    }
    check(io->state("/dev/video0").openCount == 0);
    return chosen;
}

// A node whose every enumeration reply comes from the input; the input's end ends each list.
class ScriptedNode final : public V4l2Io {
  public:
    explicit ScriptedNode(FuzzInput& in) : in_(in) {}

    std::set<std::pair<std::uint32_t, std::uint32_t>> discreteSizes;  // as answered

    std::vector<NodeInfo> listNodes() override { return {}; }
    int open(const std::string&) override { return 3; }
    void close(int) override {}
    void* mmap(int, std::size_t, std::int64_t) override { return nullptr; }
    void munmap(void*, std::size_t) override {}
    PollResult poll(int, int) override { return PollResult::error; }
    std::unique_ptr<HotplugWatch> watchNodes(std::function<void(const NodeEvent&)>) override {
        return nullptr;
    }

    int ioctl(int, unsigned long request, void* arg) override {
        if (in_.empty() || in_.choice(8) == 0) {
            return -EINVAL;
        }
        switch (request) {
            case VIDIOC_ENUM_FMT: {
                auto* d = static_cast<v4l2_fmtdesc*>(arg);
                d->pixelformat = fourcc(in_);
                return 0;
            }
            case VIDIOC_ENUM_FRAMESIZES: {
                auto* s = static_cast<v4l2_frmsizeenum*>(arg);
                s->type = replyType();
                if (s->type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                    s->discrete.width = dimension(in_, kMaxWidth);
                    s->discrete.height = dimension(in_, kMaxHeight);
                    discreteSizes.emplace(s->discrete.width, s->discrete.height);
                } else {
                    auto& r = s->stepwise;
                    r.min_width = dimension(in_, 1);
                    r.max_width = dimension(in_, kMaxWidth);
                    r.step_width = dimension(in_, 8);
                    r.min_height = dimension(in_, 1);
                    r.max_height = dimension(in_, kMaxHeight);
                    r.step_height = dimension(in_, 8);
                }
                return 0;
            }
            case VIDIOC_ENUM_FRAMEINTERVALS: {
                auto* e = static_cast<v4l2_frmivalenum*>(arg);
                e->type = replyType();
                if (e->type == V4L2_FRMIVAL_TYPE_DISCRETE) {
                    const FrameInterval i = interval(in_);
                    e->discrete = {i.numerator, i.denominator};
                } else {
                    const FrameInterval low = interval(in_);
                    const FrameInterval high = interval(in_);
                    const FrameInterval step = interval(in_);
                    e->stepwise.min = {low.numerator, low.denominator};
                    e->stepwise.max = {high.numerator, high.denominator};
                    e->stepwise.step = {step.numerator, step.denominator};
                }
                return 0;
            }
            default:
                return -ENOTTY;
        }
    }

  private:
    // Discrete, continuous, stepwise, or a type no driver sends.
    std::uint32_t replyType() {
        constexpr std::uint32_t kTypes[] = {
            V4L2_FRMSIZE_TYPE_DISCRETE, V4L2_FRMSIZE_TYPE_CONTINUOUS, V4L2_FRMSIZE_TYPE_STEPWISE};
        const std::size_t c = in_.choice(std::size(kTypes) + 1);
        return c < std::size(kTypes) ? kTypes[c] : in_.u32();
    }

    FuzzInput& in_;
};

std::optional<ChosenFormat> throughScriptedReplies(FuzzInput& in) {
    ScriptedNode node(in);
    const std::vector<FrameMode> listed = enumerateModes(node, node.open("/dev/video0"));
    for (const auto& m : listed) {
        check(isConvertible(m.fourcc));
        check(m.intervals.size() <= 65);  // 64 replies, or a range's two intervals
        const bool common = std::find(std::begin(kCommonSizes), std::end(kCommonSizes),
                                      std::make_pair(m.width, m.height)) != std::end(kCommonSizes);
        check(common || node.discreteSizes.contains({m.width, m.height}));
    }
    const auto chosen = chooseHighFormat(listed);
    checkChoice(listed, chosen);
    return chosen;
}

// A frame of the chosen format, as large as the input makes it, with a line length as the
// driver reports it (what it needs, none, more or less).
void convertFrame(FuzzInput& in, const ChosenFormat& chosen) {
    // Large frames cost time and find nothing small ones do not: the conversion of a big
    // one runs at a size of the input's.
    const int width = static_cast<int>(
        std::min<std::uint32_t>(chosen.width, 1 + static_cast<std::uint32_t>(in.choice(96))));
    const int height = static_cast<int>(
        std::min<std::uint32_t>(chosen.height, 1 + static_cast<std::uint32_t>(in.choice(64))));
    const int natural = chosen.fourcc == V4L2_PIX_FMT_YUYV   ? 2 * width
                        : chosen.fourcc == V4L2_PIX_FMT_NV12 ? width
                                                             : 0;
    int bytesPerLine = natural;
    switch (in.choice(4)) {
        case 1:
            bytesPerLine = 0;
            break;
        case 2:
            bytesPerLine = natural + static_cast<int>(in.choice(16));
            break;
        case 3:
            bytesPerLine = natural - static_cast<int>(in.choice(16));
            break;
        default:
            break;
    }
    // The frame and the picture each end where a guard page begins: reading past the one or
    // writing past the other faults.
    const int stride = 4 * width + 4 * static_cast<int>(in.choice(3));
    corvane::fuzz::GuardedBytes frame(in.remaining());
    corvane::fuzz::GuardedBytes bgra(static_cast<std::size_t>(stride) *
                                     static_cast<std::size_t>(height));
    const SourceFrame source{chosen.fourcc, frame.data(), frame.size(),
                             width,         height,       bytesPerLine};
    if (!convertToBgra(source, bgra.data(), stride)) {
        return;
    }
    const std::size_t line = static_cast<std::size_t>(bytesPerLine > 0 ? bytesPerLine : natural);
    if (chosen.fourcc == V4L2_PIX_FMT_YUYV) {
        check(frame.size() >= line * static_cast<std::size_t>(height));
    } else if (chosen.fourcc == V4L2_PIX_FMT_NV12) {
        check(frame.size() >= line * static_cast<std::size_t>(height + (height + 1) / 2));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    const auto chosen = (in.byte() & 1) ? throughScriptedReplies(in) : throughTheFake(in);
    if (chosen) {
        convertFrame(in, *chosen);
    }
    return 0;
}
