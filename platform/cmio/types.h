#pragma once
// Values shared by both ends of the camera system: identifiers, property names and values,
// errors, stream formats, clients.
// Thread: plain values, any thread.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "platform/media/sample_buffer.h"

namespace corvane::cmio {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};
    [[nodiscard]] static Uuid random();  // version 4, from getrandom()
    [[nodiscard]] static std::optional<Uuid> parse(std::string_view text);
    [[nodiscard]] std::string toString() const;  // upper-case 8-4-4-4-12
    friend bool operator==(const Uuid&, const Uuid&) = default;
};

enum class StreamDirection : std::uint8_t { source = 0, sink = 1 };
enum class ClockType : std::uint8_t { hostTime = 0 };

// Four-character transport type of virtual devices ('virt').
inline constexpr std::uint32_t kTransportTypeVirtual = 0x76697274;

enum class PropertyName : std::uint8_t {
    providerManufacturer,
    deviceTransportType,
    deviceModel,
    streamActiveFormatIndex,
    streamFrameDuration,
    streamSinkBufferQueueSize,
    streamSinkBuffersRequiredForStartup,
    streamSinkBufferUnderrunCount,
    streamSinkEndOfData,
};
using PropertySet = std::set<PropertyName>;

// Property objects: only the members that are set were answered (or are to be changed).
struct ProviderProperties {
    std::optional<std::string> manufacturer;
    friend bool operator==(const ProviderProperties&, const ProviderProperties&) = default;
};
struct DeviceProperties {
    std::optional<std::uint32_t> transportType;
    std::optional<std::string> model;
    friend bool operator==(const DeviceProperties&, const DeviceProperties&) = default;
};
struct StreamProperties {
    std::optional<std::int64_t> activeFormatIndex;
    std::optional<media::MediaTime> frameDuration;
    std::optional<std::uint32_t> sinkBufferQueueSize;
    std::optional<std::uint32_t> sinkBuffersRequiredForStartup;
    std::optional<std::uint32_t> sinkBufferUnderrunCount;
    std::optional<bool> sinkEndOfData;
    friend bool operator==(const StreamProperties&, const StreamProperties&) = default;
};

struct Error {
    std::int32_t code = 0;
    std::string localizedDescription;
};
// The code of the error that ends a consume request because its client disconnected: that
// client's feed ended, which is no fault.
inline constexpr std::int32_t kErrorClientDisconnected = 0x21636C69;  // '!cli'

struct StreamFormat {
    media::VideoFormatDescription formatDescription;
    media::MediaTime maxFrameDuration;
    media::MediaTime minFrameDuration;
};

// A client process connected to the camera system. Its signing identifier is established
// by the camera system (from the kernel for socket clients), never taken from the client's
// own words.
class Client {
  public:
    Client(std::uint64_t clientID, std::string signingIdentifier)
        : clientID_(clientID), signingIdentifier_(std::move(signingIdentifier)) {}
    [[nodiscard]] std::uint64_t clientID() const { return clientID_; }
    [[nodiscard]] const std::string& signingIdentifier() const { return signingIdentifier_; }

  private:
    std::uint64_t clientID_;
    std::string signingIdentifier_;
};
using ClientPtr = std::shared_ptr<const Client>;

struct ScheduledOutput {
    std::uint64_t sequenceNumber = 0;
    std::uint64_t hostTimeInNanoseconds = 0;
    friend bool operator==(const ScheduledOutput&, const ScheduledOutput&) = default;
};

using SampleBufferPtr = std::shared_ptr<const media::SampleBuffer>;

}  // namespace corvane::cmio
