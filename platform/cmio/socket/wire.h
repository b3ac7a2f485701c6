#pragma once
// The pinned wire format of the camera system's socket. One message per SOCK_SEQPACKET
// packet: a 16-byte header, then the payload. Every integer is little-endian; sizes, type
// numbers and layouts are fixed by tests and only change with kWireVersion.
//
//   header: u32 magic 'CVLK' | u16 version | u16 type | u32 payload size | u32 descriptors
//
// Pixels never travel in a message: a frame names a memfd pixel buffer by ID, and carries
// the memfd itself (SCM_RIGHTS, one descriptor) only the first time the receiver sees it.
// decode() checks every field; a packet that fails is a protocol error that ends the
// connection of whoever sent it.
// Thread: pure functions, any thread.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/cmio/types.h"

namespace corvane::cmio::wire {

inline constexpr std::uint32_t kMagic = 0x4B4C5643;  // bytes "CVLK"
inline constexpr std::uint16_t kWireVersion = 1;
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kMaxPacketSize = 4096;
inline constexpr std::size_t kMaxDescriptors = 1;  // per message
inline constexpr std::size_t kMaxStringSize = 255;
inline constexpr std::size_t kMaxDevices = 16;
inline constexpr std::size_t kMaxStreamsPerDevice = 8;
inline constexpr std::int32_t kMaxQueueCapacity = 64;
inline constexpr std::int32_t kMaxFrameSide = 8192;

enum class MessageType : std::uint16_t {
    // client → camera system
    hello = 1,
    getStreamProperties = 2,
    startStream = 3,
    stopStream = 4,
    openBufferQueue = 5,
    enqueueFrame = 6,
    frameDone = 7,
    // camera system → client
    catalog = 64,
    statusReply = 65,
    streamPropertiesReply = 66,
    bufferQueueReply = 67,
    frameConsumed = 68,
    frameReleased = 69,
    bufferForgotten = 70,
    scheduledOutput = 71,
    outputFrame = 72,
    forgetBuffer = 73,
    refusal = 74,
};

// The geometry of a shared pixel buffer and the sample buffer's own fields.
struct ImageInfo {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t bytesPerRow = 0;
    std::uint32_t pixelFormat = 0;
    friend bool operator==(const ImageInfo&, const ImageInfo&) = default;
};

struct Hello {
    friend bool operator==(const Hello&, const Hello&) = default;
};
struct GetStreamProperties {
    std::uint32_t requestId = 0;
    std::uint32_t stream = 0;
    std::uint32_t requested = 0;  // bit n: PropertyName with value n
    friend bool operator==(const GetStreamProperties&, const GetStreamProperties&) = default;
};
struct StartStream {
    std::uint32_t requestId = 0;
    std::uint32_t device = 0;
    std::uint32_t stream = 0;
    friend bool operator==(const StartStream&, const StartStream&) = default;
};
struct StopStream {
    std::uint32_t requestId = 0;
    std::uint32_t device = 0;
    std::uint32_t stream = 0;
    friend bool operator==(const StopStream&, const StopStream&) = default;
};
struct OpenBufferQueue {
    std::uint32_t requestId = 0;
    std::uint32_t stream = 0;
    friend bool operator==(const OpenBufferQueue&, const OpenBufferQueue&) = default;
};
// A sample buffer for a sink stream. Carries the memfd when `bufferId` is new to the
// receiver (or was forgotten by it).
struct EnqueueFrame {
    std::uint32_t stream = 0;
    std::uint64_t sequence = 0;  // strictly increasing per connection
    std::uint64_t bufferId = 0;
    ImageInfo image;
    bool dataReady = true;
    media::SampleTiming timing;
    friend bool operator==(const EnqueueFrame&, const EnqueueFrame&) = default;
};
// A viewer is done with an output frame; the camera system drops its reference.
struct FrameDone {
    std::uint64_t frameId = 0;
    friend bool operator==(const FrameDone&, const FrameDone&) = default;
};

struct CatalogStream {
    std::uint32_t id = 0;
    StreamDirection direction = StreamDirection::source;
    std::string name;
    friend bool operator==(const CatalogStream&, const CatalogStream&) = default;
};
struct CatalogDevice {
    std::uint32_t id = 0;
    std::string name;
    std::optional<std::string> model;
    std::vector<CatalogStream> streams;  // in registration order
    friend bool operator==(const CatalogDevice&, const CatalogDevice&) = default;
};
struct Catalog {
    std::vector<CatalogDevice> devices;
    friend bool operator==(const Catalog&, const Catalog&) = default;
};
struct StatusReply {
    std::uint32_t requestId = 0;
    std::int32_t status = 0;
    friend bool operator==(const StatusReply&, const StatusReply&) = default;
};
struct StreamPropertiesReply {
    std::uint32_t requestId = 0;
    std::int32_t status = 0;
    StreamProperties properties;
    friend bool operator==(const StreamPropertiesReply&, const StreamPropertiesReply&) = default;
};
struct BufferQueueReply {
    std::uint32_t requestId = 0;
    std::int32_t status = 0;
    std::int32_t capacity = 0;
    friend bool operator==(const BufferQueueReply&, const BufferQueueReply&) = default;
};
// The extension took the frame out of the sink queue (the client's count drops).
struct FrameConsumed {
    std::uint64_t sequence = 0;
    friend bool operator==(const FrameConsumed&, const FrameConsumed&) = default;
};
// No process holds the frame any more: its buffer may go back to the feeder's pool.
struct FrameReleased {
    std::uint64_t sequence = 0;
    friend bool operator==(const FrameReleased&, const FrameReleased&) = default;
};
// The camera system unmapped this buffer; the next frame in it must carry the memfd.
struct BufferForgotten {
    std::uint64_t bufferId = 0;
    friend bool operator==(const BufferForgotten&, const BufferForgotten&) = default;
};
struct ScheduledOutputNotice {
    std::uint32_t stream = 0;
    ScheduledOutput output;
    friend bool operator==(const ScheduledOutputNotice&, const ScheduledOutputNotice&) = default;
};
// A frame of an output stream; carries the memfd when `bufferKey` is new to the viewer.
struct OutputFrame {
    std::uint32_t stream = 0;
    std::uint64_t frameId = 0;
    std::uint64_t bufferKey = 0;
    std::uint32_t discontinuityFlags = 0;
    std::uint64_t hostTimeInNanoseconds = 0;
    ImageInfo image;
    bool dataReady = true;
    media::SampleTiming timing;
    friend bool operator==(const OutputFrame&, const OutputFrame&) = default;
};
// The viewer may unmap this buffer; a later frame in it carries the memfd again.
struct ForgetBuffer {
    std::uint64_t bufferKey = 0;
    friend bool operator==(const ForgetBuffer&, const ForgetBuffer&) = default;
};

// Why the camera system turns a connection away. A client that does not know the message
// (or the reason) sees a protocol error and the end of the connection, as before it existed.
enum class RefusalReason : std::uint32_t {
    tooManyClients = 1,  // every slot for clients of its kind is taken
};
// Sent once, as the only message, right before the camera system closes the connection.
struct Refusal {
    RefusalReason reason = RefusalReason::tooManyClients;
    std::uint32_t limit = 0;  // tooManyClients: how many such clients it serves at once
    friend bool operator==(const Refusal&, const Refusal&) = default;
};

using Message = std::variant<Hello, GetStreamProperties, StartStream, StopStream, OpenBufferQueue,
                             EnqueueFrame, FrameDone, Catalog, StatusReply, StreamPropertiesReply,
                             BufferQueueReply, FrameConsumed, FrameReleased, BufferForgotten,
                             ScheduledOutputNotice, OutputFrame, ForgetBuffer, Refusal>;

[[nodiscard]] MessageType typeOf(const Message& message);
// Messages a client may send (the camera system refuses the others, and vice versa).
[[nodiscard]] bool isClientMessage(MessageType type);

enum class DecodeError {
    none,
    tooShort,
    tooLong,
    badMagic,
    badVersion,
    unknownType,
    sizeMismatch,
    descriptorMismatch,
    badField,
};
[[nodiscard]] std::string_view describe(DecodeError error);

struct Decoded {
    std::optional<Message> message;
    DecodeError error = DecodeError::none;
    std::string_view field;  // the offending field when error is badField
};

// Checks the header against the packet and the descriptors that actually arrived, then
// every field of the payload.
[[nodiscard]] Decoded decode(std::span<const std::uint8_t> packet, std::size_t descriptorCount);

// The packet for `message` announcing `descriptorCount` descriptors (0 or 1 for frames, 0
// for everything else). Fails (empty) only for a catalog too large for one packet.
[[nodiscard]] std::vector<std::uint8_t> encode(const Message& message,
                                               std::size_t descriptorCount = 0);

// Property sets on the wire: bit n stands for the PropertyName with value n.
[[nodiscard]] std::uint32_t toMask(const PropertySet& set);
[[nodiscard]] PropertySet fromMask(std::uint32_t mask);
inline constexpr std::uint32_t kPropertyMaskAll = (1u << 9) - 1;

// A frame's geometry is one a 32-bit BGRA buffer can have.
[[nodiscard]] bool plausibleImage(const ImageInfo& image);

}  // namespace corvane::cmio::wire
