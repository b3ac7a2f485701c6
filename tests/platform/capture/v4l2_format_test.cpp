#include "platform/capture/v4l2/format_choice.h"

#include <gtest/gtest.h>
#include <linux/videodev2.h>

#include "platform/capture/v4l2/fake_v4l2_io.h"

#include <cerrno>

namespace corvane::capture::v4l2 {
namespace {

constexpr std::uint32_t MJPG = V4L2_PIX_FMT_MJPEG;
constexpr std::uint32_t YUYV = V4L2_PIX_FMT_YUYV;
constexpr std::uint32_t NV12 = V4L2_PIX_FMT_NV12;
const FrameInterval fps30{1, 30};
const FrameInterval fps60{1, 60};
const FrameInterval fps15{1, 15};
const FrameInterval fps5{1, 5};
const FrameInterval fps10{1, 10};

struct Case {
    const char* camera;
    std::vector<FrameMode> modes;
    std::optional<ChosenFormat> expected;
};

class HighPresetTest : public ::testing::TestWithParam<Case> {};

TEST_P(HighPresetTest, ChoosesTheLargestFrameAt30FpsWithin1080p) {
    const Case& c = GetParam();
    EXPECT_EQ(chooseHighFormat(c.modes), c.expected) << c.camera;
}

INSTANTIATE_TEST_SUITE_P(
    TypicalCameras, HighPresetTest,
    ::testing::Values(
        Case{"MJPEG only, 1080p30",
             {{MJPG, 640, 480, {fps30, fps15}},
              {MJPG, 1280, 720, {fps30}},
              {MJPG, 1920, 1080, {fps30, fps15}}},
             ChosenFormat{MJPG, 1920, 1080, fps30}},
        Case{"YUYV 720p30 and 1080p5",
             {{YUYV, 640, 480, {fps30}},
              {YUYV, 1280, 720, {fps30, fps15}},
              {YUYV, 1920, 1080, {fps5}}},
             ChosenFormat{YUYV, 1280, 720, fps30}},
        Case{"USB2 webcam: YUYV 1080p5, MJPEG 1080p30",
             {{YUYV, 1920, 1080, {fps5}}, {YUYV, 640, 480, {fps30}}, {MJPG, 1920, 1080, {fps30}}},
             ChosenFormat{MJPG, 1920, 1080, fps30}},
        Case{"NV12 and MJPEG at the same size: NV12, cheaper to convert",
             {{MJPG, 1280, 720, {fps30}}, {NV12, 1280, 720, {fps30}}},
             ChosenFormat{NV12, 1280, 720, fps30}},
        Case{"NV12 only, 60 fps offered: the slowest rate that still gives 30",
             {{NV12, 1920, 1080, {fps60, fps30, fps15}}},
             ChosenFormat{NV12, 1920, 1080, fps30}},
        Case{"4K at 30 is beyond 1080p",
             {{MJPG, 3840, 2160, {fps30}}, {MJPG, 1280, 720, {fps30}}},
             ChosenFormat{MJPG, 1280, 720, fps30}},
        Case{"Nothing reaches 30 fps: the fastest, then the largest",
             {{YUYV, 1920, 1080, {fps5}}, {YUYV, 1280, 720, {fps10}}, {YUYV, 640, 480, {fps10}}},
             ChosenFormat{YUYV, 1280, 720, fps10}},
        Case{"Only formats we cannot convert",
             {{V4L2_PIX_FMT_H264, 1920, 1080, {fps30}}},
             std::nullopt},
        Case{"No modes", {}, std::nullopt}));

TEST(EnumerateModesTest, ReadsFormatsSizesAndIntervalsFromTheNode) {
    FakeV4l2Io io;
    FakeCamera cam;
    cam.node.devicePath = "/dev/video0";
    cam.modes = {{YUYV, 640, 480, {fps30, fps15}},
                 {V4L2_PIX_FMT_H264, 1920, 1080, {fps30}},
                 {MJPG, 1920, 1080, {fps30}}};
    io.addCamera(cam);
    const int fd = io.open("/dev/video0");
    ASSERT_GE(fd, 0);
    const auto modes = enumerateModes(io, fd);
    io.close(fd);
    EXPECT_EQ(modes, (std::vector<FrameMode>{{YUYV, 640, 480, {fps30, fps15}},
                                             {MJPG, 1920, 1080, {fps30}}}));
}

// A camera (an ISP, say) that describes its sizes and rates as ranges, not lists.
class RangeCamera final : public V4l2Io {
  public:
    std::vector<NodeInfo> listNodes() override { return {}; }
    int open(const std::string&) override { return 3; }
    void close(int) override {}
    int ioctl(int, unsigned long request, void* arg) override {
        switch (request) {
            case VIDIOC_ENUM_FMT: {
                auto* d = static_cast<v4l2_fmtdesc*>(arg);
                if (d->index > 0) {
                    return -EINVAL;
                }
                d->pixelformat = NV12;
                return 0;
            }
            case VIDIOC_ENUM_FRAMESIZES: {
                auto* f = static_cast<v4l2_frmsizeenum*>(arg);
                if (f->index > 0) {
                    return -EINVAL;
                }
                f->type = V4L2_FRMSIZE_TYPE_STEPWISE;
                f->stepwise = {64, 4096, 16, 64, 2160, 8};
                return 0;
            }
            case VIDIOC_ENUM_FRAMEINTERVALS: {
                auto* e = static_cast<v4l2_frmivalenum*>(arg);
                if (e->index > 0) {
                    return -EINVAL;
                }
                e->type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
                e->stepwise = {{1, 120}, {1, 1}, {1, 1}};
                return 0;
            }
            default:
                return -ENOTTY;
        }
    }
    void* mmap(int, std::size_t, std::int64_t) override { return nullptr; }
    void munmap(void*, std::size_t) override {}
    PollResult poll(int, int) override { return PollResult::error; }
    std::unique_ptr<HotplugWatch> watchNodes(std::function<void(const NodeEvent&)>) override {
        return nullptr;
    }
};

TEST(EnumerateModesTest, RangesOfSizesAndRatesGiveTheCommonSizesAt30Fps) {
    RangeCamera io;
    const auto modes = enumerateModes(io, 3);
    ASSERT_FALSE(modes.empty());
    EXPECT_EQ(modes[0], (FrameMode{NV12, 1920, 1080, {{1, 120}, {1, 30}}}));
    EXPECT_EQ(chooseHighFormat(modes), (ChosenFormat{NV12, 1920, 1080, fps30}));
}

}  // namespace
}  // namespace corvane::capture::v4l2
