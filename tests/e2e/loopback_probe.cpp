// The two ends of the loopback check in the VM (loopback_in_vm.sh), as one program:
//   loopback_probe feed FPS [FIRST] feeds the virtual camera as the host does, FPS numbered
//                                  frames a second from FIRST (0) on, until SIGTERM; it rides
//                                  out daemon
//                                  restarts (the sink reconnects by itself), and prints
//                                  "drop N" for each frame the camera system did not take
//   loopback_probe read DEVICE     reads the loopback device as a V4L2 application does, on
//                                  one descriptor until SIGTERM, copying each frame out of
//                                  the driver's buffer before it looks at it (a browser or
//                                  ffmpeg does as much), one line per frame
// A fed frame carries its number in three bands (top, middle, bottom), each 32 cells of
// black or white across the picture, which survive the daemon's conversion to YUYV. The
// reader prints "frame N buffer I" (the driver buffer it came in) when all three agree, "torn A B
// C" when they do not (the writer filled the buffer while it was being read), "other" for pictures
// not fed (the idle picture); and "error WHAT: REASON" when the device fails it, after which it
// stops.
//   loopback_probe idle-grid       prints the idle picture's RGB at every 60th pixel from
//                                  (30, 30), row by row, as JSON: what a browser that reads
//                                  the idle camera should draw
#include <fcntl.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "app/virtual_camera/virtual_camera_sink.h"
#include "camera_extension/idle_frame.h"
#include "platform/cmio/contract.h"
#include "platform/cmio/socket/client.h"
#include "platform/cmio/socket/endpoint.h"
#include "platform/log/logger.h"

namespace {

using namespace std::chrono_literals;

std::atomic<bool> ending{false};

void onSignal(int) {
    ending = true;
}

constexpr int kCells = 32;
constexpr int kBandHeight = 64;

// The 24-bit frame number with an 8-bit check, so that a picture not fed is not read as one.
std::uint32_t codeOf(std::uint32_t frame) {
    const std::uint32_t n = frame & 0xFFFFFF;
    return n << 8 | ((n * 151 + 0x5A) & 0xFF);
}

bool numberOf(std::uint32_t code, std::uint32_t& frame) {
    frame = code >> 8;
    return codeOf(frame) == code;
}

int bandTop(int band, int height) {
    return band == 0 ? 0 : band == 1 ? (height - kBandHeight) / 2 : height - kBandHeight;
}

void paint(corvane::media::PixelBuffer& buffer, std::uint32_t frame) {
    corvane::media::ScopedPixelLock lock(buffer, corvane::media::LockFlags::readWrite);
    std::uint8_t* const base = lock.base();
    if (!base) {
        return;
    }
    const int w = buffer.width();
    const int h = buffer.height();
    const std::uint32_t code = codeOf(frame);
    for (int y = 0; y < h; ++y) {
        std::memset(base + y * buffer.bytesPerRow(), 128, static_cast<std::size_t>(w) * 4);
    }
    for (int band = 0; band < 3; ++band) {
        for (int y = bandTop(band, h); y < bandTop(band, h) + kBandHeight; ++y) {
            std::uint8_t* row = base + y * buffer.bytesPerRow();
            for (int x = 0; x < w; ++x) {
                const int cell = x * kCells / w;
                std::memset(row + x * 4, (code >> (kCells - 1 - cell)) & 1 ? 255 : 0, 4);
            }
        }
    }
}

int feed(int fps, std::uint32_t first) {
    using namespace corvane;
    auto client = std::make_shared<cmio::socket::SocketCameraSystemClient>(
        cmio::socket::ClientOptions{*cmio::socket::defaultSocketPath(), log::makeStderrSink()});
    VirtualCameraSink sink(client, log::makeStderrSink(), dispatch::MonotonicClock::shared());
    while (!ending && sink.start()) {
        std::this_thread::sleep_for(250ms);  // the daemon is not up yet
    }
    std::printf("feeding\n");
    std::fflush(stdout);
    const auto interval = std::chrono::nanoseconds(1'000'000'000 / fps);
    auto next = std::chrono::steady_clock::now();
    std::uint32_t frame = first;
    std::size_t sent = 0;
    std::size_t dropped = 0;
    while (!ending) {
        next += interval;
        std::this_thread::sleep_until(next);  // the pace of a camera
        auto buffer = sink.isRunning() ? sink.makePixelBuffer() : nullptr;
        if (buffer) {
            paint(*buffer, frame);
        }
        if (buffer && sink.send(std::move(buffer))) {
            ++sent;
        } else {
            ++dropped;
            std::printf("drop %u\n", frame);
            std::fflush(stdout);
        }
        ++frame;
    }
    sink.stop();
    std::printf("fed %zu, dropped %zu\n", sent, dropped);
    return 0;
}

struct Mapped {
    std::uint8_t* address = nullptr;
    std::size_t length = 0;
};

int fail(const char* what) {
    std::printf("error %s: %s\n", what, std::strerror(errno));
    std::fflush(stdout);
    return 1;
}

int read(const char* device) {
    const int fd = ::open(device, O_RDWR | O_NONBLOCK);
    if (fd < 0) {
        return fail("open");
    }
    v4l2_format format{};
    format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (::ioctl(fd, VIDIOC_G_FMT, &format) != 0) {
        return fail("G_FMT");
    }
    const std::uint32_t w = format.fmt.pix.width;
    const std::uint32_t h = format.fmt.pix.height;
    const std::uint32_t stride = format.fmt.pix.bytesperline;
    if (format.fmt.pix.pixelformat != V4L2_PIX_FMT_YUYV || w < kCells || h < 3 * kBandHeight) {
        std::printf("error format: not YUYV of a usable size\n");
        return 1;
    }
    v4l2_requestbuffers request{};
    request.count = 4;
    request.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    request.memory = V4L2_MEMORY_MMAP;
    if (::ioctl(fd, VIDIOC_REQBUFS, &request) != 0 || request.count == 0) {
        return fail("REQBUFS");
    }
    std::vector<Mapped> buffers;
    for (std::uint32_t i = 0; i < request.count; ++i) {
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        b.index = i;
        if (::ioctl(fd, VIDIOC_QUERYBUF, &b) != 0) {
            return fail("QUERYBUF");
        }
        void* p = ::mmap(nullptr, b.length, PROT_READ, MAP_SHARED, fd, b.m.offset);
        if (p == MAP_FAILED) {
            return fail("mmap");
        }
        buffers.push_back({static_cast<std::uint8_t*>(p), b.length});
        if (::ioctl(fd, VIDIOC_QBUF, &b) != 0) {
            return fail("QBUF");
        }
    }
    int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    if (::ioctl(fd, VIDIOC_STREAMON, &type) != 0) {
        return fail("STREAMON");
    }
    std::vector<std::uint8_t> copy(static_cast<std::size_t>(stride) * h);
    std::printf("reading %ux%u, %zu buffers\n", w, h, buffers.size());
    std::fflush(stdout);
    while (!ending) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 500) <= 0) {
            continue;  // no frame for now (the daemon restarts), or a signal
        }
        v4l2_buffer b{};
        b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        b.memory = V4L2_MEMORY_MMAP;
        if (::ioctl(fd, VIDIOC_DQBUF, &b) != 0) {
            if (errno == EAGAIN || errno == EINTR) {
                continue;
            }
            return fail("DQBUF");
        }
        if (b.index >= buffers.size() || buffers[b.index].length < copy.size()) {
            std::printf("error DQBUF: buffer %u of %zu\n", b.index, buffers.size());
            return 1;
        }
        std::memcpy(copy.data(), buffers[b.index].address, copy.size());
        const std::uint8_t* image = copy.data();
        std::uint32_t codes[3] = {};
        for (int band = 0; band < 3; ++band) {
            const std::uint32_t y =
                static_cast<std::uint32_t>(bandTop(band, static_cast<int>(h))) + kBandHeight / 2;
            for (int cell = 0; cell < kCells; ++cell) {
                // The luma of the cell's middle pixel (YUYV: every even byte).
                const std::uint32_t x =
                    (2 * static_cast<std::uint32_t>(cell) + 1) * w / (2 * kCells);
                const bool white = image[y * stride + x * 2] > 128;
                codes[band] = codes[band] << 1 | (white ? 1u : 0u);
            }
        }
        std::uint32_t frames[3];
        bool fed[3];
        for (int band = 0; band < 3; ++band) {
            fed[band] = numberOf(codes[band], frames[band]);
        }
        if (fed[0] && fed[1] && fed[2] && frames[0] == frames[1] && frames[1] == frames[2]) {
            std::printf("frame %u buffer %u\n", frames[0], b.index);
        } else if (fed[0] || fed[1] || fed[2]) {
            std::printf("torn %d %d %d\n", fed[0] ? static_cast<int>(frames[0]) : -1,
                        fed[1] ? static_cast<int>(frames[1]) : -1,
                        fed[2] ? static_cast<int>(frames[2]) : -1);
        } else {
            std::printf("other\n");
        }
        std::fflush(stdout);
        if (::ioctl(fd, VIDIOC_QBUF, &b) != 0) {
            return fail("QBUF");
        }
    }
    std::printf("end\n");
    return 0;
}

int idleGrid() {
    constexpr int kWidth = corvane::cmio::kVirtualCameraWidth;
    constexpr int kHeight = corvane::cmio::kVirtualCameraHeight;
    std::vector<std::uint8_t> bgra(static_cast<std::size_t>(kWidth) * kHeight * 4);
    corvane::IdlePicture picture;
    if (!picture.render(bgra.data(), kWidth, kHeight, static_cast<std::size_t>(kWidth) * 4)) {
        std::printf("error idle picture: no bitmap context\n");
        return 1;
    }
    std::string out = "[";
    for (int y = 30; y < kHeight; y += 60) {
        for (int x = 30; x < kWidth; x += 60) {
            const std::uint8_t* p = bgra.data() + (static_cast<std::size_t>(y) * kWidth + x) * 4;
            out += (out.size() > 1 ? ",[" : "[") + std::to_string(p[2]) + "," +
                   std::to_string(p[1]) + "," + std::to_string(p[0]) + "]";
        }
    }
    std::printf("%s]\n", out.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGTERM, onSignal);
    std::signal(SIGINT, onSignal);
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "feed" && (argc == 3 || argc == 4)) {
        return feed(std::max(1, std::atoi(argv[2])),
                    argc == 4 ? static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)) : 0);
    }
    if (mode == "read" && argc == 3) {
        return read(argv[2]);
    }
    if (mode == "idle-grid" && argc == 2) {
        return idleGrid();
    }
    std::fprintf(stderr, "usage: %s feed FPS [FIRST] | read DEVICE | idle-grid\n", argv[0]);
    return 2;
}
