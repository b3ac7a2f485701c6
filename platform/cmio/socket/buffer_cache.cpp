#include "platform/cmio/socket/buffer_cache.h"

#include <algorithm>

namespace corvane::cmio::socket {

BufferCache::Taken BufferCache::take(std::uint64_t id, UniqueFd fd, const wire::ImageInfo& image) {
    Taken out;
    if (fd) {
        auto imported = media::PixelBuffer::importShared(std::move(fd), image.width, image.height,
                                                         image.bytesPerRow);
        if (!imported.buffer) {
            static constexpr std::string_view kWhy[] = {
                "buffer refused",          "buffer geometry invalid",
                "buffer memfd not sealed", "buffer memfd smaller than the frame",
                "buffer cannot be mapped", "buffer descriptor is not a memfd"};
            out.error = kWhy[static_cast<int>(imported.error)];
            return out;
        }
        forget(id);
        buffers_.emplace_back(id, imported.buffer);
        if (buffers_.size() > limit_) {
            out.evicted = buffers_.front().first;
            buffers_.pop_front();
        }
        out.buffer = std::move(imported.buffer);
        return out;
    }
    auto it = std::find_if(buffers_.begin(), buffers_.end(),
                           [&](const auto& e) { return e.first == id; });
    if (it == buffers_.end()) {
        out.error = "frame names a buffer it never passed";
        return out;
    }
    buffers_.splice(buffers_.end(), buffers_, it);
    const media::PixelBuffer& b = *it->second;
    if (b.width() != image.width || b.height() != image.height ||
        b.bytesPerRow() != image.bytesPerRow) {
        out.error = "frame geometry differs from its buffer";
        return out;
    }
    out.buffer = it->second;
    return out;
}

bool BufferCache::contains(std::uint64_t id) const {
    return std::any_of(buffers_.begin(), buffers_.end(),
                       [&](const auto& e) { return e.first == id; });
}

void BufferCache::forget(std::uint64_t id) {
    std::erase_if(buffers_, [&](const auto& e) { return e.first == id; });
}

}  // namespace corvane::cmio::socket
