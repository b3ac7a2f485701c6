// Fuzzes what the camera system does with a packet from a client or from the daemon: the
// wire decoder, and the checks a memfd must pass before it is mapped. The first input byte
// chooses which descriptors accompany the packet; the rest is the packet.
// Invariants: nothing crashes, every descriptor is closed, and whatever decodes encodes
// back to the same bytes.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/cmio/socket/wire.h"
#include "platform/media/pixel_buffer.h"

namespace {

using namespace corvane;

enum class Attach : std::uint8_t { none, sealedExact, unsealed, pipe, sealedSmall, two, count };

constexpr std::size_t kLargestMemfd = 64u << 20;

UniqueFd memfd(std::size_t size, bool sealed) {
    UniqueFd fd(::memfd_create("fuzz", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
        return {};
    }
    if (sealed) {
        ::fcntl(fd.get(), F_ADD_SEALS,
                F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_FUTURE_WRITE | F_SEAL_SEAL);
    }
    return fd;
}

std::size_t bytesFor(const cmio::wire::ImageInfo& image) {
    return static_cast<std::size_t>(image.bytesPerRow) * static_cast<std::size_t>(image.height);
}

// A frame's descriptor goes through the same import as in the daemon and the viewer.
void importWith(const cmio::wire::ImageInfo& image, Attach attach) {
    const std::size_t size = std::min(bytesFor(image), kLargestMemfd);
    UniqueFd fd;
    switch (attach) {
        case Attach::sealedExact:
        case Attach::two:
            fd = memfd(size, true);
            break;
        case Attach::unsealed:
            fd = memfd(size, false);
            break;
        case Attach::sealedSmall:
            fd = memfd(size / 2, true);
            break;
        case Attach::pipe: {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) == 0) {
                ::close(p[1]);
                fd.reset(p[0]);
            }
            break;
        }
        default:
            return;
    }
    auto imported = media::PixelBuffer::importShared(std::move(fd), image.width, image.height,
                                                     image.bytesPerRow);
    if (imported.buffer && imported.buffer->isWritable()) {
        std::abort();  // an imported frame must never be writable
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const auto attach = static_cast<Attach>(data[0] % static_cast<std::uint8_t>(Attach::count));
    const std::span<const std::uint8_t> packet(data + 1, size - 1);
    const std::size_t descriptors = attach == Attach::none ? 0 : attach == Attach::two ? 2 : 1;
    const cmio::wire::Decoded decoded = cmio::wire::decode(packet, descriptors);
    if (!decoded.message) {
        return 0;
    }
    // A canonical format: what decodes re-encodes to the very same bytes.
    const auto again = cmio::wire::encode(*decoded.message, descriptors);
    if (again.size() != packet.size() || !std::equal(again.begin(), again.end(), packet.begin())) {
        std::abort();
    }
    if (const auto* frame = std::get_if<cmio::wire::EnqueueFrame>(&*decoded.message)) {
        importWith(frame->image, attach);
    } else if (const auto* out = std::get_if<cmio::wire::OutputFrame>(&*decoded.message)) {
        importWith(out->image, attach);
    }
    return 0;
}
