#include "platform/cmio/socket/wire.h"

#include <type_traits>

namespace corvane::cmio::wire {
namespace {

class Writer {
  public:
    void u8(std::uint8_t v) { out_.push_back(v); }
    void u16(std::uint16_t v) {
        for (int i = 0; i < 2; ++i) {
            out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    void u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    void u64(std::uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
    }
    void i32(std::int32_t v) { u32(static_cast<std::uint32_t>(v)); }
    void i64(std::int64_t v) { u64(static_cast<std::uint64_t>(v)); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void string(std::string_view s) {
        u16(static_cast<std::uint16_t>(s.size()));
        out_.insert(out_.end(), s.begin(), s.end());
    }
    void time(const media::MediaTime& t) {
        // Invalid times travel in their one canonical form.
        i64(t.valid ? t.value : 0);
        i32(t.valid ? t.timescale : 0);
        boolean(t.valid);
    }
    void timing(const media::SampleTiming& t) {
        time(t.duration);
        time(t.presentationTimeStamp);
        time(t.decodeTimeStamp);
    }
    void image(const ImageInfo& i) {
        i32(i.width);
        i32(i.height);
        u32(i.bytesPerRow);
        u32(i.pixelFormat);
    }
    std::vector<std::uint8_t>& bytes() { return out_; }

  private:
    std::vector<std::uint8_t> out_;
};

// Reads fields in order; the first failure sticks and names the field.
class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> in) : in_(in) {}

    bool ok() const { return failed_.empty(); }
    std::string_view failedField() const { return failed_; }
    bool atEnd() const { return pos_ == in_.size(); }
    bool truncated() const { return truncated_; }

    void fail(std::string_view field) {
        if (failed_.empty()) {
            failed_ = field;
        }
    }

    std::uint64_t raw(std::size_t n, std::string_view field) {
        if (!ok()) {
            return 0;
        }
        if (in_.size() - pos_ < n) {
            truncated_ = true;
            fail(field);
            return 0;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            v |= static_cast<std::uint64_t>(in_[pos_ + i]) << (8 * i);
        }
        pos_ += n;
        return v;
    }
    std::uint8_t u8(std::string_view f) { return static_cast<std::uint8_t>(raw(1, f)); }
    std::uint16_t u16(std::string_view f) { return static_cast<std::uint16_t>(raw(2, f)); }
    std::uint32_t u32(std::string_view f) { return static_cast<std::uint32_t>(raw(4, f)); }
    std::uint64_t u64(std::string_view f) { return raw(8, f); }
    std::int32_t i32(std::string_view f) { return static_cast<std::int32_t>(u32(f)); }
    std::int64_t i64(std::string_view f) { return static_cast<std::int64_t>(u64(f)); }
    bool boolean(std::string_view f) {
        const std::uint8_t v = u8(f);
        if (v > 1) {
            fail(f);
        }
        return v == 1;
    }
    std::string string(std::string_view f) {
        const std::uint16_t n = u16(f);
        if (!ok()) {
            return {};
        }
        if (n > kMaxStringSize) {
            fail(f);
            return {};
        }
        if (in_.size() - pos_ < n) {
            truncated_ = true;
            fail(f);
            return {};
        }
        std::string s(reinterpret_cast<const char*>(in_.data() + pos_), n);
        pos_ += n;
        if (s.find('\0') != std::string::npos) {
            fail(f);
        }
        return s;
    }
    media::MediaTime time(std::string_view f) {
        const std::int64_t value = i64(f);
        const std::int32_t timescale = i32(f);
        const bool valid = boolean(f);
        if (valid ? timescale <= 0 : (value != 0 || timescale != 0)) {
            fail(f);
        }
        return valid ? media::MediaTime::make(value, timescale) : media::MediaTime::invalid();
    }
    media::SampleTiming timing() {
        media::SampleTiming t;
        t.duration = time("timing.duration");
        t.presentationTimeStamp = time("timing.presentationTimeStamp");
        t.decodeTimeStamp = time("timing.decodeTimeStamp");
        return t;
    }
    ImageInfo image() {
        ImageInfo i;
        i.width = i32("image.width");
        i.height = i32("image.height");
        i.bytesPerRow = u32("image.bytesPerRow");
        i.pixelFormat = u32("image.pixelFormat");
        if (ok() && !plausibleImage(i)) {
            fail("image");
        }
        return i;
    }

  private:
    std::span<const std::uint8_t> in_;
    std::size_t pos_ = 0;
    std::string_view failed_;
    bool truncated_ = false;
};

// ---- per-message layouts ------------------------------------------------------------------

void put(Writer&, const Hello&) {}
void put(Writer& w, const GetStreamProperties& m) {
    w.u32(m.requestId);
    w.u32(m.stream);
    w.u32(m.requested);
}
void put(Writer& w, const StartStream& m) {
    w.u32(m.requestId);
    w.u32(m.device);
    w.u32(m.stream);
}
void put(Writer& w, const StopStream& m) {
    w.u32(m.requestId);
    w.u32(m.device);
    w.u32(m.stream);
}
void put(Writer& w, const OpenBufferQueue& m) {
    w.u32(m.requestId);
    w.u32(m.stream);
}
void put(Writer& w, const EnqueueFrame& m) {
    w.u32(m.stream);
    w.u64(m.sequence);
    w.u64(m.bufferId);
    w.image(m.image);
    w.boolean(m.dataReady);
    w.timing(m.timing);
}
void put(Writer& w, const FrameDone& m) {
    w.u64(m.frameId);
}
void put(Writer& w, const Catalog& m) {
    w.u8(static_cast<std::uint8_t>(m.devices.size()));
    for (const auto& d : m.devices) {
        w.u32(d.id);
        w.string(d.name);
        w.boolean(d.model.has_value());
        w.string(d.model.value_or(""));
        w.u8(static_cast<std::uint8_t>(d.streams.size()));
        for (const auto& s : d.streams) {
            w.u32(s.id);
            w.u8(static_cast<std::uint8_t>(s.direction));
            w.string(s.name);
        }
    }
}
void put(Writer& w, const StatusReply& m) {
    w.u32(m.requestId);
    w.i32(m.status);
}
// Which members of a stream properties answer are present.
constexpr std::uint32_t kActiveFormat = 1u << 0;
constexpr std::uint32_t kFrameDuration = 1u << 1;
constexpr std::uint32_t kQueueSize = 1u << 2;
constexpr std::uint32_t kBuffersRequired = 1u << 3;
constexpr std::uint32_t kUnderrun = 1u << 4;
constexpr std::uint32_t kEndOfData = 1u << 5;
void put(Writer& w, const StreamPropertiesReply& m) {
    const auto& p = m.properties;
    w.u32(m.requestId);
    w.i32(m.status);
    std::uint32_t present = 0;
    present |= p.activeFormatIndex ? kActiveFormat : 0u;
    present |= p.frameDuration ? kFrameDuration : 0u;
    present |= p.sinkBufferQueueSize ? kQueueSize : 0u;
    present |= p.sinkBuffersRequiredForStartup ? kBuffersRequired : 0u;
    present |= p.sinkBufferUnderrunCount ? kUnderrun : 0u;
    present |= p.sinkEndOfData ? kEndOfData : 0u;
    w.u32(present);
    w.i64(p.activeFormatIndex.value_or(0));
    w.time(p.frameDuration.value_or(media::MediaTime::invalid()));
    w.u32(p.sinkBufferQueueSize.value_or(0));
    w.u32(p.sinkBuffersRequiredForStartup.value_or(0));
    w.u32(p.sinkBufferUnderrunCount.value_or(0));
    w.boolean(p.sinkEndOfData.value_or(false));
}
void put(Writer& w, const BufferQueueReply& m) {
    w.u32(m.requestId);
    w.i32(m.status);
    w.i32(m.capacity);
}
void put(Writer& w, const FrameConsumed& m) {
    w.u64(m.sequence);
}
void put(Writer& w, const FrameReleased& m) {
    w.u64(m.sequence);
}
void put(Writer& w, const BufferForgotten& m) {
    w.u64(m.bufferId);
}
void put(Writer& w, const ScheduledOutputNotice& m) {
    w.u32(m.stream);
    w.u64(m.output.sequenceNumber);
    w.u64(m.output.hostTimeInNanoseconds);
}
void put(Writer& w, const OutputFrame& m) {
    w.u32(m.stream);
    w.u64(m.frameId);
    w.u64(m.bufferKey);
    w.u32(m.discontinuityFlags);
    w.u64(m.hostTimeInNanoseconds);
    w.image(m.image);
    w.boolean(m.dataReady);
    w.timing(m.timing);
}
void put(Writer& w, const ForgetBuffer& m) {
    w.u64(m.bufferKey);
}
void put(Writer& w, const Refusal& m) {
    w.u32(static_cast<std::uint32_t>(m.reason));
    w.u32(m.limit);
}

std::uint32_t nonZero(Reader& r, std::string_view field) {
    const std::uint32_t v = r.u32(field);
    if (v == 0) {
        r.fail(field);
    }
    return v;
}

Message get(Reader& r, MessageType type) {
    switch (type) {
        case MessageType::hello:
            return Hello{};
        case MessageType::getStreamProperties: {
            GetStreamProperties m;
            m.requestId = r.u32("requestId");
            m.stream = nonZero(r, "stream");
            m.requested = r.u32("requested");
            if ((m.requested & ~kPropertyMaskAll) != 0) {
                r.fail("requested");
            }
            return m;
        }
        case MessageType::startStream:
        case MessageType::stopStream: {
            const std::uint32_t requestId = r.u32("requestId");
            const std::uint32_t device = nonZero(r, "device");
            const std::uint32_t stream = nonZero(r, "stream");
            if (type == MessageType::startStream) {
                return StartStream{requestId, device, stream};
            }
            return StopStream{requestId, device, stream};
        }
        case MessageType::openBufferQueue: {
            OpenBufferQueue m;
            m.requestId = r.u32("requestId");
            m.stream = nonZero(r, "stream");
            return m;
        }
        case MessageType::enqueueFrame: {
            EnqueueFrame m;
            m.stream = nonZero(r, "stream");
            m.sequence = r.u64("sequence");
            m.bufferId = r.u64("bufferId");
            m.image = r.image();
            m.dataReady = r.boolean("dataReady");
            m.timing = r.timing();
            return m;
        }
        case MessageType::frameDone:
            return FrameDone{r.u64("frameId")};
        case MessageType::catalog: {
            Catalog m;
            const std::uint8_t devices = r.u8("deviceCount");
            if (devices > kMaxDevices) {
                r.fail("deviceCount");
            }
            for (std::uint8_t i = 0; r.ok() && i < devices; ++i) {
                CatalogDevice d;
                d.id = nonZero(r, "device.id");
                d.name = r.string("device.name");
                const bool hasModel = r.boolean("device.hasModel");
                std::string model = r.string("device.model");
                if (hasModel) {
                    d.model = std::move(model);
                } else if (!model.empty()) {
                    r.fail("device.model");
                }
                const std::uint8_t streams = r.u8("streamCount");
                if (streams > kMaxStreamsPerDevice) {
                    r.fail("streamCount");
                }
                for (std::uint8_t j = 0; r.ok() && j < streams; ++j) {
                    CatalogStream s;
                    s.id = nonZero(r, "stream.id");
                    const std::uint8_t direction = r.u8("stream.direction");
                    if (direction > static_cast<std::uint8_t>(StreamDirection::sink)) {
                        r.fail("stream.direction");
                    }
                    s.direction = static_cast<StreamDirection>(direction);
                    s.name = r.string("stream.name");
                    d.streams.push_back(std::move(s));
                }
                m.devices.push_back(std::move(d));
            }
            return m;
        }
        case MessageType::statusReply: {
            StatusReply m;
            m.requestId = r.u32("requestId");
            m.status = r.i32("status");
            return m;
        }
        case MessageType::streamPropertiesReply: {
            StreamPropertiesReply m;
            m.requestId = r.u32("requestId");
            m.status = r.i32("status");
            const std::uint32_t present = r.u32("present");
            if ((present & ~std::uint32_t{0x3F}) != 0) {
                r.fail("present");
            }
            const std::int64_t active = r.i64("activeFormatIndex");
            const media::MediaTime duration = r.time("frameDuration");
            const std::uint32_t queueSize = r.u32("sinkBufferQueueSize");
            const std::uint32_t required = r.u32("sinkBuffersRequiredForStartup");
            const std::uint32_t underrun = r.u32("sinkBufferUnderrunCount");
            const bool endOfData = r.boolean("sinkEndOfData");
            // Absent members travel as zero, so that one meaning has one encoding.
            auto take = [&](std::uint32_t bit, auto value, auto zero, auto& into,
                            std::string_view field) {
                if ((present & bit) != 0) {
                    into = value;
                } else if (!(value == zero)) {
                    r.fail(field);
                }
            };
            auto& p = m.properties;
            take(kActiveFormat, active, std::int64_t{0}, p.activeFormatIndex, "activeFormatIndex");
            take(kFrameDuration, duration, media::MediaTime::invalid(), p.frameDuration,
                 "frameDuration");
            take(kQueueSize, queueSize, 0u, p.sinkBufferQueueSize, "sinkBufferQueueSize");
            take(kBuffersRequired, required, 0u, p.sinkBuffersRequiredForStartup,
                 "sinkBuffersRequiredForStartup");
            take(kUnderrun, underrun, 0u, p.sinkBufferUnderrunCount, "sinkBufferUnderrunCount");
            take(kEndOfData, endOfData, false, p.sinkEndOfData, "sinkEndOfData");
            return m;
        }
        case MessageType::bufferQueueReply: {
            BufferQueueReply m;
            m.requestId = r.u32("requestId");
            m.status = r.i32("status");
            m.capacity = r.i32("capacity");
            if (m.capacity < 0 || m.capacity > kMaxQueueCapacity) {
                r.fail("capacity");
            }
            return m;
        }
        case MessageType::frameConsumed:
            return FrameConsumed{r.u64("sequence")};
        case MessageType::frameReleased:
            return FrameReleased{r.u64("sequence")};
        case MessageType::bufferForgotten:
            return BufferForgotten{r.u64("bufferId")};
        case MessageType::scheduledOutput: {
            ScheduledOutputNotice m;
            m.stream = nonZero(r, "stream");
            m.output.sequenceNumber = r.u64("sequenceNumber");
            m.output.hostTimeInNanoseconds = r.u64("hostTimeInNanoseconds");
            return m;
        }
        case MessageType::outputFrame: {
            OutputFrame m;
            m.stream = nonZero(r, "stream");
            m.frameId = r.u64("frameId");
            m.bufferKey = r.u64("bufferKey");
            m.discontinuityFlags = r.u32("discontinuityFlags");
            m.hostTimeInNanoseconds = r.u64("hostTimeInNanoseconds");
            m.image = r.image();
            m.dataReady = r.boolean("dataReady");
            m.timing = r.timing();
            return m;
        }
        case MessageType::forgetBuffer:
            return ForgetBuffer{r.u64("bufferKey")};
        case MessageType::refusal: {
            Refusal m;
            const std::uint32_t reason = r.u32("reason");
            if (reason != static_cast<std::uint32_t>(RefusalReason::tooManyClients)) {
                r.fail("reason");
            }
            m.reason = static_cast<RefusalReason>(reason);
            m.limit = r.u32("limit");
            return m;
        }
    }
    r.fail("type");
    return Hello{};
}

bool knownType(std::uint16_t t) {
    return (t >= 1 && t <= 7) || (t >= 64 && t <= 74);
}

bool mayCarryDescriptor(MessageType t) {
    return t == MessageType::enqueueFrame || t == MessageType::outputFrame;
}

}  // namespace

MessageType typeOf(const Message& message) {
    static constexpr MessageType kTypes[] = {
        MessageType::hello,
        MessageType::getStreamProperties,
        MessageType::startStream,
        MessageType::stopStream,
        MessageType::openBufferQueue,
        MessageType::enqueueFrame,
        MessageType::frameDone,
        MessageType::catalog,
        MessageType::statusReply,
        MessageType::streamPropertiesReply,
        MessageType::bufferQueueReply,
        MessageType::frameConsumed,
        MessageType::frameReleased,
        MessageType::bufferForgotten,
        MessageType::scheduledOutput,
        MessageType::outputFrame,
        MessageType::forgetBuffer,
        MessageType::refusal,
    };
    static_assert(std::size(kTypes) == std::variant_size_v<Message>);
    return kTypes[message.index()];
}

bool isClientMessage(MessageType type) {
    return static_cast<std::uint16_t>(type) < 64;
}

std::string_view describe(DecodeError error) {
    switch (error) {
        case DecodeError::none:
            return "none";
        case DecodeError::tooShort:
            return "packet shorter than its header";
        case DecodeError::tooLong:
            return "packet longer than allowed";
        case DecodeError::badMagic:
            return "bad magic";
        case DecodeError::badVersion:
            return "unsupported protocol version";
        case DecodeError::unknownType:
            return "unknown message type";
        case DecodeError::sizeMismatch:
            return "payload size does not match the message";
        case DecodeError::descriptorMismatch:
            return "descriptors do not match the message";
        case DecodeError::badField:
            return "invalid field";
    }
    return "unknown";
}

bool plausibleImage(const ImageInfo& i) {
    return i.width > 0 && i.height > 0 && i.width <= kMaxFrameSide && i.height <= kMaxFrameSide &&
           i.pixelFormat == media::kPixelFormat32BGRA &&
           i.bytesPerRow >= static_cast<std::uint32_t>(i.width) * 4 && i.bytesPerRow % 4 == 0 &&
           i.bytesPerRow <= static_cast<std::uint32_t>(kMaxFrameSide) * 8;
}

std::uint32_t toMask(const PropertySet& set) {
    std::uint32_t mask = 0;
    for (PropertyName p : set) {
        mask |= 1u << static_cast<unsigned>(p);
    }
    return mask;
}

PropertySet fromMask(std::uint32_t mask) {
    PropertySet set;
    for (unsigned bit = 0; bit < 9; ++bit) {
        if ((mask & (1u << bit)) != 0) {
            set.insert(static_cast<PropertyName>(bit));
        }
    }
    return set;
}

Decoded decode(std::span<const std::uint8_t> packet, std::size_t descriptorCount) {
    if (packet.size() < kHeaderSize) {
        return {std::nullopt, DecodeError::tooShort, {}};
    }
    if (packet.size() > kMaxPacketSize) {
        return {std::nullopt, DecodeError::tooLong, {}};
    }
    Reader header(packet.first(kHeaderSize));
    const std::uint32_t magic = header.u32("magic");
    const std::uint16_t version = header.u16("version");
    const std::uint16_t type = header.u16("type");
    const std::uint32_t payloadSize = header.u32("payloadSize");
    const std::uint32_t announced = header.u32("descriptors");
    if (magic != kMagic) {
        return {std::nullopt, DecodeError::badMagic, {}};
    }
    if (version != kWireVersion) {
        return {std::nullopt, DecodeError::badVersion, {}};
    }
    if (!knownType(type)) {
        return {std::nullopt, DecodeError::unknownType, {}};
    }
    if (payloadSize != packet.size() - kHeaderSize) {
        return {std::nullopt, DecodeError::sizeMismatch, {}};
    }
    const auto messageType = static_cast<MessageType>(type);
    const std::size_t allowed = mayCarryDescriptor(messageType) ? kMaxDescriptors : 0;
    if (announced != descriptorCount || descriptorCount > allowed) {
        return {std::nullopt, DecodeError::descriptorMismatch, {}};
    }
    Reader body(packet.subspan(kHeaderSize));
    Message message = get(body, messageType);
    if (body.truncated()) {
        return {std::nullopt, DecodeError::sizeMismatch, body.failedField()};
    }
    if (!body.ok()) {
        return {std::nullopt, DecodeError::badField, body.failedField()};
    }
    if (!body.atEnd()) {
        return {std::nullopt, DecodeError::sizeMismatch, {}};
    }
    return {std::move(message), DecodeError::none, {}};
}

std::vector<std::uint8_t> encode(const Message& message, std::size_t descriptorCount) {
    Writer payload;
    std::visit([&](const auto& m) { put(payload, m); }, message);
    if (const auto* catalog = std::get_if<Catalog>(&message)) {
        // Out-of-range catalogs cannot be represented; refuse rather than truncate.
        if (catalog->devices.size() > kMaxDevices) {
            return {};
        }
        for (const auto& d : catalog->devices) {
            if (d.streams.size() > kMaxStreamsPerDevice || d.name.size() > kMaxStringSize ||
                d.model.value_or("").size() > kMaxStringSize) {
                return {};
            }
            for (const auto& s : d.streams) {
                if (s.name.size() > kMaxStringSize) {
                    return {};
                }
            }
        }
    }
    if (payload.bytes().size() + kHeaderSize > kMaxPacketSize) {
        return {};
    }
    Writer w;
    w.u32(kMagic);
    w.u16(kWireVersion);
    w.u16(static_cast<std::uint16_t>(typeOf(message)));
    w.u32(static_cast<std::uint32_t>(payload.bytes().size()));
    w.u32(static_cast<std::uint32_t>(descriptorCount));
    auto& out = w.bytes();
    out.insert(out.end(), payload.bytes().begin(), payload.bytes().end());
    return std::move(out);
}

}  // namespace corvane::cmio::wire
