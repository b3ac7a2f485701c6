#include <gtest/gtest.h>
#include <libyuv/convert_from_argb.h>
#include <spa/buffer/buffer.h>
#include <spa/param/audio/format-utils.h>
#include <spa/param/buffers.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/pod/parser.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/cmio/outputs/pipewire/negotiation.h"
#include "platform/cmio/outputs/pipewire/pipewire_node.h"
#include "platform/cmio/outputs/pipewire/retry.h"
#include "platform/cmio/outputs/pipewire/watch_gate.h"
#include "platform/image/yuy2.h"

namespace corvane::cmio::outputs {
namespace {

using std::chrono::milliseconds;

TEST(PipeWireRetry, BacksOffAndReportsOncePerEpisode) {
    enum class Event { failed, socketAppeared, succeeded };
    struct Step {
        Event event;
        long delayMs;  // for `failed`
        bool report;
    };
    const std::vector<Step> steps = {
        // No server at start: one report, then waits doubling up to the longest.
        {Event::failed, 100, true},
        {Event::failed, 200, false},
        {Event::failed, 400, false},
        {Event::failed, 800, false},
        {Event::failed, 1600, false},
        {Event::failed, 3200, false},
        {Event::failed, 5000, false},
        {Event::failed, 5000, false},
        // The socket appears but the server is not listening yet: the shortest wait again.
        {Event::socketAppeared, 0, false},
        {Event::failed, 100, false},
        {Event::succeeded, 0, false},
        // A lost connection begins a new episode: reported, then the failures after it not.
        {Event::failed, 100, true},
        {Event::failed, 200, false},
        {Event::failed, 400, false},
        {Event::succeeded, 0, false},
        // A server that takes the connection and refuses the node never succeeds: the
        // retries back off as from no server at all.
        {Event::failed, 100, true},
        {Event::failed, 200, false},
        {Event::failed, 400, false},
    };
    RetryPolicy retry;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        const Step& s = steps[i];
        switch (s.event) {
            case Event::failed: {
                const auto next = retry.failed();
                EXPECT_EQ(next.delay, milliseconds(s.delayMs));
                EXPECT_EQ(next.report, s.report);
                break;
            }
            case Event::socketAppeared:
                retry.socketAppeared();
                break;
            case Event::succeeded:
                retry.succeeded();
                break;
        }
    }
}

// A tap that counts live watches and can refuse.
class FakeTap final : public OutputStreamTap {
  public:
    class FakeWatch final : public Watch {
      public:
        explicit FakeWatch(FakeTap& tap) : tap_(tap) { ++tap_.live; }
        ~FakeWatch() override { --tap_.live; }

      private:
        FakeTap& tap_;
    };
    std::unique_ptr<Watch> watch(FrameHandler handler) override {
        ++calls;
        if (refuse) {
            return nullptr;
        }
        handler_ = std::move(handler);
        return std::make_unique<FakeWatch>(*this);
    }
    void send() {
        if (live > 0 && handler_) {
            handler_(ReceivedFrame{});
        }
    }
    int live = 0;
    int calls = 0;
    bool refuse = false;

  private:
    FrameHandler handler_;
};

TEST(PipeWireWatchGate, HoldsAWatchExactlyWhileTheConsumerStreams) {
    auto tap = std::make_shared<FakeTap>();
    auto sink = std::make_shared<log::MemorySink>();
    int frames = 0;
    {
        WatchGate gate(
            tap, [&](const ReceivedFrame&) { ++frames; }, log::Logger(sink, "test", "PipeWire"));
        EXPECT_FALSE(gate.watching());
        EXPECT_EQ(tap->calls, 0) << "no consumer, no watch";

        gate.setStreaming(true);
        EXPECT_TRUE(gate.watching());
        EXPECT_EQ(tap->live, 1);
        tap->send();
        EXPECT_EQ(frames, 1);
        gate.setStreaming(true);  // the same state again
        EXPECT_EQ(tap->calls, 1);
        EXPECT_EQ(tap->live, 1);

        gate.setStreaming(false);  // paused, or the server went away
        EXPECT_FALSE(gate.watching());
        EXPECT_EQ(tap->live, 0);
        gate.setStreaming(false);
        EXPECT_EQ(tap->live, 0);

        gate.setStreaming(true);  // a second consumer, later
        EXPECT_EQ(tap->live, 1);
        EXPECT_EQ(tap->calls, 2);
    }
    EXPECT_EQ(tap->live, 0) << "the gate's end drops its watch";
    EXPECT_TRUE(sink->messages().empty());
}

TEST(PipeWireWatchGate, ARefusedWatchIsReportedOnceUntilOneSucceeds) {
    auto tap = std::make_shared<FakeTap>();
    auto sink = std::make_shared<log::MemorySink>();
    WatchGate gate(
        tap, [](const ReceivedFrame&) {}, log::Logger(sink, "test", "PipeWire"));
    tap->refuse = true;
    for (int i = 0; i < 3; ++i) {
        gate.setStreaming(true);
        EXPECT_FALSE(gate.watching());
        gate.setStreaming(false);
    }
    EXPECT_EQ(tap->calls, 3) << "each new streaming tries again";
    EXPECT_EQ(sink->messages(log::Level::error).size(), 1u);
    tap->refuse = false;
    gate.setStreaming(true);
    EXPECT_TRUE(gate.watching());
    gate.setStreaming(false);
    tap->refuse = true;
    gate.setStreaming(true);
    EXPECT_EQ(sink->messages(log::Level::error).size(), 2u) << "a new episode";
}

struct PodBuffer {
    PodBuffer() { spa_pod_builder_init(&builder, storage, sizeof(storage)); }
    std::uint8_t storage[4096];
    spa_pod_builder builder{};
};

// A raw video Format as a consumer sends it; the format is an id, which may be one that no
// format has.
const spa_pod* videoFormat(spa_pod_builder& b, std::uint32_t format, std::uint32_t w,
                           std::uint32_t h, spa_fraction rate) {
    const spa_rectangle size{w, h};
    // clang-format off: one key and its value a line
    return static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_Format, SPA_FORMAT_mediaType,
        SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
        SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(format),
        SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
        SPA_POD_Fraction(&rate)));
    // clang-format on
}

TEST(PipeWireNegotiation, AcceptsWhatItOffersAndNothingElse) {
    const NodeGeometry geometry;
    PodBuffer pods;
    const auto offered = buildOfferedFormats(pods.builder, geometry);
    ASSERT_EQ(offered.size(), 3u);
    EXPECT_EQ(acceptedFormat(offered[0], geometry), NodeFormat::bgrx)
        << "BGRx first: no conversion";
    EXPECT_EQ(acceptedFormat(offered[1], geometry), NodeFormat::yuy2);
    EXPECT_EQ(acceptedFormat(offered[2], geometry), NodeFormat::i420)
        << "I420 last: consumers that take the first they know keep YUY2";

    struct Case {
        const char* name;
        std::uint32_t format;
        std::uint32_t width, height;
        spa_fraction rate;
        std::optional<NodeFormat> want;
    };
    const Case cases[] = {
        {"BGRx", SPA_VIDEO_FORMAT_BGRx, 1920, 1080, spa_fraction{30, 1}, NodeFormat::bgrx},
        {"YUY2", SPA_VIDEO_FORMAT_YUY2, 1920, 1080, spa_fraction{30, 1}, NodeFormat::yuy2},
        {"the rate left out", SPA_VIDEO_FORMAT_BGRx, 1920, 1080, spa_fraction{0, 1},
         NodeFormat::bgrx},
        {"the same rate in other terms", SPA_VIDEO_FORMAT_YUY2, 1920, 1080, spa_fraction{60, 2},
         NodeFormat::yuy2},
        {"another rate", SPA_VIDEO_FORMAT_BGRx, 1920, 1080, spa_fraction{15, 1}, std::nullopt},
        {"a rate that is ours only in 32 bits", SPA_VIDEO_FORMAT_BGRx, 1920, 1080,
         spa_fraction{14, 143165577}, std::nullopt},
        {"another size", SPA_VIDEO_FORMAT_BGRx, 1280, 720, spa_fraction{30, 1}, std::nullopt},
        // Each dimension on its own: buffers sized for 1080 rows must not meet a consumer
        // expecting 720, nor 1920-pixel rows one expecting 1280.
        {"another height only", SPA_VIDEO_FORMAT_BGRx, 1920, 720, spa_fraction{30, 1},
         std::nullopt},
        {"another width only", SPA_VIDEO_FORMAT_YUY2, 1280, 1080, spa_fraction{30, 1},
         std::nullopt},
        {"I420", SPA_VIDEO_FORMAT_I420, 1920, 1080, spa_fraction{30, 1}, NodeFormat::i420},
        {"NV12", SPA_VIDEO_FORMAT_NV12, 1920, 1080, spa_fraction{30, 1}, std::nullopt},
        {"RGBx", SPA_VIDEO_FORMAT_RGBx, 1920, 1080, spa_fraction{30, 1}, std::nullopt},
        // An id no format has: read as the number sent, never as a named format.
        {"an unknown format id", 0x7d000008, 1920, 1080, spa_fraction{30, 1}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PodBuffer b;
        EXPECT_EQ(
            acceptedFormat(videoFormat(b.builder, c.format, c.width, c.height, c.rate), geometry),
            c.want);
    }
    PodBuffer audio;
    spa_audio_info_raw sound{};
    sound.format = SPA_AUDIO_FORMAT_S16;
    sound.rate = 48000;
    sound.channels = 2;
    EXPECT_EQ(acceptedFormat(spa_format_audio_raw_build(&audio.builder, SPA_PARAM_Format, &sound),
                             geometry),
              std::nullopt);
    EXPECT_EQ(acceptedFormat(nullptr, geometry), std::nullopt);
}

TEST(PipeWireNegotiation, BuffersAreMemfdsOfOneFrameWithAHeader) {
    const NodeGeometry geometry;
    // I420: the luma rows, then the two chroma planes of half the stride and rows.
    struct Layout {
        NodeFormat format;
        std::int32_t stride;
        std::int32_t size;
    };
    for (const auto& [format, stride, frameSize] :
         {Layout{NodeFormat::bgrx, 7680, 7680 * 1080}, Layout{NodeFormat::yuy2, 3840, 3840 * 1080},
          Layout{NodeFormat::i420, 1920, 1920 * 1080 * 3 / 2}}) {
        PodBuffer pods;
        const auto params = buildBufferParams(pods.builder, format, geometry);
        ASSERT_EQ(params.size(), 2u);
        std::int32_t blocks = 0, size = 0, gotStride = 0;
        const spa_pod* buffers = nullptr;
        const spa_pod* dataType = nullptr;
        ASSERT_EQ(spa_pod_parse_object(params[0], SPA_TYPE_OBJECT_ParamBuffers, nullptr,
                                       SPA_PARAM_BUFFERS_buffers, SPA_POD_PodChoice(&buffers),
                                       SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(&blocks),
                                       SPA_PARAM_BUFFERS_size, SPA_POD_Int(&size),
                                       SPA_PARAM_BUFFERS_stride, SPA_POD_Int(&gotStride),
                                       SPA_PARAM_BUFFERS_dataType, SPA_POD_PodChoice(&dataType)),
                  5);
        EXPECT_EQ(blocks, 1);
        EXPECT_EQ(gotStride, stride);
        EXPECT_EQ(size, frameSize);
        std::uint32_t choices = 0, choice = 0;
        const spa_pod* counts = spa_pod_get_values(buffers, &choices, &choice);
        ASSERT_EQ(choice, SPA_CHOICE_Range);
        ASSERT_EQ(choices, 3u);
        const auto* count = static_cast<const std::int32_t*>(SPA_POD_BODY_CONST(counts));
        EXPECT_GE(count[1], 2) << "one for the consumer while the next is written";
        const spa_pod* types = spa_pod_get_values(dataType, &choices, &choice);
        ASSERT_EQ(choice, SPA_CHOICE_Flags);
        EXPECT_EQ(SPA_POD_VALUE(spa_pod_int, types), 1 << SPA_DATA_MemFd);
        std::uint32_t metaType = 0;
        std::int32_t metaSize = 0;
        ASSERT_EQ(spa_pod_parse_object(params[1], SPA_TYPE_OBJECT_ParamMeta, nullptr,
                                       SPA_PARAM_META_type, SPA_POD_Id(&metaType),
                                       SPA_PARAM_META_size, SPA_POD_Int(&metaSize)),
                  2);
        EXPECT_EQ(metaType, static_cast<std::uint32_t>(SPA_META_Header));
        EXPECT_EQ(metaSize, static_cast<std::int32_t>(sizeof(spa_meta_header)));
    }
}

// A 4 × 2 BGRA frame: the left half white, the right half black.
std::shared_ptr<media::PixelBuffer> halves() {
    auto frame = media::PixelBuffer::create(4, 2);
    media::ScopedPixelLock lock(*frame, media::LockFlags::readWrite);
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 4; ++x) {
            const std::uint8_t v = x < 2 ? 255 : 0;
            std::uint8_t* p = lock.base() + y * frame->bytesPerRow() + x * 4;
            p[0] = v;
            p[1] = v;
            p[2] = v;
            p[3] = 255;
        }
    }
    return frame;
}

TEST(PipeWireFrames, BgrxIsTheFramesBytesAndYuy2TheirConversion) {
    auto frame = halves();
    {
        // Rows wider than the frame's: only each row's pixels are written.
        std::vector<std::uint8_t> out(20 * 2, 0xEE);
        ASSERT_TRUE(writeFrame(*frame, NodeFormat::bgrx, out.data(), 20, out.size()));
        media::ScopedPixelLock lock(*frame, media::LockFlags::readOnly);
        for (int y = 0; y < 2; ++y) {
            EXPECT_EQ(std::memcmp(out.data() + y * 20, lock.base() + y * frame->bytesPerRow(), 16),
                      0);
            EXPECT_EQ(out[static_cast<std::size_t>(y) * 20 + 16], 0xEE);
        }
    }
    {
        std::vector<std::uint8_t> out(8 * 2, 0);
        ASSERT_TRUE(writeFrame(*frame, NodeFormat::yuy2, out.data(), 8, out.size()));
        // Y U Y V per pixel pair, limited range: white is Y 235, black Y 16, both neutral.
        const std::vector<std::uint8_t> row = {235, 128, 235, 128, 16, 128, 16, 128};
        for (int y = 0; y < 2; ++y) {
            for (int i = 0; i < 8; ++i) {
                EXPECT_NEAR(out[static_cast<std::size_t>(y) * 8 + i], row[i], 1)
                    << "row " << y << " byte " << i;
            }
        }
    }
    {
        // An odd width and a stride wider than a row: every row as the scalar definition
        // packs it (whichever kernel set runs), and within a step of libyuv's conversion.
        constexpr int w = 39;
        constexpr int h = 37;
        auto big = media::PixelBuffer::create(w, h);
        {
            media::ScopedPixelLock lock(*big, media::LockFlags::readWrite);
            for (std::size_t i = 0; i < big->dataSize(); ++i) {
                lock.base()[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
            }
        }
        const std::uint32_t stride = 2 * (w + 1) + 8;
        std::vector<std::uint8_t> ours(stride * h, 0xEE), definition(stride * h, 0xEE),
            reference(stride * h, 0xEE);
        ASSERT_TRUE(writeFrame(*big, NodeFormat::yuy2, ours.data(), stride, ours.size()));
        media::ScopedPixelLock lock(*big, media::LockFlags::readOnly);
        for (int y = 0; y < h; ++y) {
            image::yuy2RowFor(image::Isa::scalar)(lock.base() + y * big->bytesPerRow(), w,
                                                  definition.data() + y * stride);
        }
        EXPECT_EQ(ours, definition);
        ASSERT_EQ(libyuv::ARGBToYUY2(lock.base(), static_cast<int>(big->bytesPerRow()),
                                     reference.data(), static_cast<int>(stride), w, h),
                  0);
        int largest = 0;
        for (int y = 0; y < h; ++y) {
            // Not the lone last pixel's partner, which libyuv leaves 0.
            for (std::uint32_t i = 0; i < 2 * (w + 1); ++i) {
                if (i != 2 * w) {
                    largest = std::max(largest, std::abs(int(ours[y * stride + i]) -
                                                         int(reference[y * stride + i])));
                }
            }
        }
        EXPECT_LE(largest, 1);
    }
    {
        // I420 in one block: 4 × 2 luma, then 2 × 1 U and 2 × 1 V; white and black are
        // neutral.
        std::vector<std::uint8_t> out(frameSizeOf(NodeFormat::i420, 4, 2), 0);
        ASSERT_EQ(out.size(), 12u);
        ASSERT_TRUE(writeFrame(*frame, NodeFormat::i420, out.data(), 4, out.size()));
        const std::vector<std::uint8_t> want = {235, 235, 16,  16,  235, 235,
                                                16,  16,  128, 128, 128, 128};
        for (std::size_t i = 0; i < want.size(); ++i) {
            EXPECT_NEAR(out[i], want[i], 1) << "byte " << i;
        }
        EXPECT_FALSE(writeFrame(*frame, NodeFormat::i420, out.data(), 4, out.size() - 1));
    }
    std::vector<std::uint8_t> small(15, 0xEE);
    EXPECT_FALSE(writeFrame(*frame, NodeFormat::bgrx, small.data(), 8, small.size()));
    EXPECT_FALSE(writeFrame(*frame, NodeFormat::yuy2, small.data(), 4, small.size()))
        << "a stride narrower than a row";
    EXPECT_EQ(small, std::vector<std::uint8_t>(15, 0xEE));
}

TEST(PipeWireNode, WithoutAServerWaitsAndSaysSoOnce) {
    char name[] = "/tmp/corvane-pipewire-test-XXXXXX";
    const std::string folder = ::mkdtemp(name);
    auto tap = std::make_shared<FakeTap>();
    auto sink = std::make_shared<log::MemorySink>();
    PipeWireNodeOptions options;
    options.runtimeFolder = folder;
    options.socketName = "pipewire-0";
    {
        // libpipewire looks for the server where the user's session says.
        ::setenv("PIPEWIRE_RUNTIME_DIR", folder.c_str(), 1);
        auto node = PipeWireNode::start(tap, log::Logger(sink, "test", "PipeWire"), options);
        ::unsetenv("PIPEWIRE_RUNTIME_DIR");
        ASSERT_TRUE(node);
        EXPECT_EQ(node->framesWritten(), 0u);
    }
    EXPECT_EQ(tap->calls, 0) << "no consumer, no watch";
    const auto messages = sink->messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find(folder + "/pipewire-0"), std::string::npos) << messages[0];
    EXPECT_TRUE(sink->messages(log::Level::error).empty());
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace corvane::cmio::outputs
