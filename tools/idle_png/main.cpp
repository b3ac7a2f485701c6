// ostrel-idle-frame-png [FILE [WIDTH HEIGHT]]: writes the camera extension's idle picture as
// a PNG (default idle-frame.png at the virtual camera's size), drawn exactly as the extension draws
// it.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "camera_extension/idle_frame.h"
#include "platform/cmio/contract.h"
#include "platform/media/pixel_buffer.h"

int main(int argc, char** argv) {
    using namespace corvane;
    const std::string path = argc > 1 ? argv[1] : "idle-frame.png";
    const int width = argc > 3 ? std::atoi(argv[2]) : cmio::kVirtualCameraWidth;
    const int height = argc > 3 ? std::atoi(argv[3]) : cmio::kVirtualCameraHeight;
    auto buffer = media::PixelBuffer::create(width, height);
    if (!buffer) {
        std::fprintf(stderr, "ostrel-idle-frame-png: bad size %dx%d\n", width, height);
        return 2;
    }
    media::ScopedPixelLock lock(*buffer, media::LockFlags::readWrite);
    auto context = graphics::BitmapContext::create(
        lock.base(), width, height, 8, buffer->bytesPerRow(), graphics::ColorSpace::deviceRGB,
        graphics::kBitmapInfoPremultipliedFirst32Little);
    if (!context) {
        std::fprintf(stderr, "ostrel-idle-frame-png: no drawing context\n");
        return 1;
    }
    drawIdleFrame(*context, width, height);
    if (!context->writePng(path)) {
        std::fprintf(stderr, "ostrel-idle-frame-png: cannot write %s\n", path.c_str());
        return 1;
    }
    std::printf("%s\n", path.c_str());
    return 0;
}
