#include "platform/cmio/socket/wire.h"

#include <gtest/gtest.h>

#include <cstring>

namespace corvane::cmio::wire {
namespace {

media::SampleTiming someTiming() {
    return {media::MediaTime::make(1, 30), media::MediaTime::make(123456789, 1'000'000'000),
            media::MediaTime::invalid()};
}

EnqueueFrame someEnqueue() {
    return EnqueueFrame{3,    42,          7, {1920, 1080, 7680, media::kPixelFormat32BGRA},
                        true, someTiming()};
}

OutputFrame someOutput() {
    return OutputFrame{2,    9,           11, 0, 555, {1920, 1080, 7680, media::kPixelFormat32BGRA},
                       true, someTiming()};
}

Catalog someCatalog() {
    return Catalog{
        {CatalogDevice{5, "Corvane", "M", {CatalogStream{6, StreamDirection::sink, "S"}}}}};
}

TEST(WireFormat, HeaderBytesArePinned) {
    const auto bytes = encode(StatusReply{7, -50});
    const std::vector<std::uint8_t> expected = {
        0x43, 0x56, 0x4C, 0x4B,  // "CVLK"
        0x01, 0x00,              // version 1
        0x41, 0x00,              // type 65
        0x08, 0x00, 0x00, 0x00,  // payload size
        0x00, 0x00, 0x00, 0x00,  // descriptors
        0x07, 0x00, 0x00, 0x00,  // request id
        0xCE, 0xFF, 0xFF, 0xFF,  // status -50
    };
    EXPECT_EQ(bytes, expected);
}

TEST(WireFormat, TypeNumbersArePinned) {
    const std::vector<std::pair<MessageType, int>> table = {
        {MessageType::hello, 1},
        {MessageType::getStreamProperties, 2},
        {MessageType::startStream, 3},
        {MessageType::stopStream, 4},
        {MessageType::openBufferQueue, 5},
        {MessageType::enqueueFrame, 6},
        {MessageType::frameDone, 7},
        {MessageType::catalog, 64},
        {MessageType::statusReply, 65},
        {MessageType::streamPropertiesReply, 66},
        {MessageType::bufferQueueReply, 67},
        {MessageType::frameConsumed, 68},
        {MessageType::frameReleased, 69},
        {MessageType::bufferForgotten, 70},
        {MessageType::scheduledOutput, 71},
        {MessageType::outputFrame, 72},
        {MessageType::forgetBuffer, 73},
        {MessageType::refusal, 74},
    };
    for (auto [type, number] : table) {
        EXPECT_EQ(static_cast<int>(type), number);
    }
    EXPECT_EQ(static_cast<int>(StreamDirection::source), 0);
    EXPECT_EQ(static_cast<int>(StreamDirection::sink), 1);
    EXPECT_EQ(toMask({PropertyName::providerManufacturer}), 1u);
    EXPECT_EQ(toMask({PropertyName::streamSinkBufferQueueSize}), 1u << 5);
    EXPECT_EQ(toMask({PropertyName::streamSinkEndOfData}), 1u << 8);
}

struct SizeCase {
    const char* name;
    Message message;
    std::size_t payload;
};

TEST(WireFormat, PayloadSizesArePinnedAndRoundTrip) {
    StreamPropertiesReply props{4, 0, {}};
    props.properties.activeFormatIndex = 0;
    props.properties.frameDuration = media::MediaTime::make(1, 30);
    props.properties.sinkBufferQueueSize = 3;
    props.properties.sinkBuffersRequiredForStartup = 1;
    const std::vector<SizeCase> table = {
        {"hello", Hello{}, 0},
        {"getStreamProperties", GetStreamProperties{1, 2, 0x3F}, 12},
        {"startStream", StartStream{1, 2, 3}, 12},
        {"stopStream", StopStream{1, 2, 3}, 12},
        {"openBufferQueue", OpenBufferQueue{1, 3}, 8},
        {"enqueueFrame", someEnqueue(), 76},
        {"frameDone", FrameDone{9}, 8},
        {"catalog", someCatalog(), 27},
        {"statusReply", StatusReply{1, 0}, 8},
        {"streamPropertiesReply", props, 46},
        {"bufferQueueReply", BufferQueueReply{1, 0, 3}, 12},
        {"frameConsumed", FrameConsumed{5}, 8},
        {"frameReleased", FrameReleased{5}, 8},
        {"bufferForgotten", BufferForgotten{5}, 8},
        {"scheduledOutput", ScheduledOutputNotice{3, {5, 6}}, 20},
        {"outputFrame", someOutput(), 88},
        {"forgetBuffer", ForgetBuffer{11}, 8},
        {"refusal", Refusal{RefusalReason::tooManyClients, 32}, 8},
    };
    for (const auto& c : table) {
        const std::size_t fds = std::holds_alternative<EnqueueFrame>(c.message) ||
                                        std::holds_alternative<OutputFrame>(c.message)
                                    ? 1
                                    : 0;
        const auto bytes = encode(c.message, fds);
        ASSERT_EQ(bytes.size(), kHeaderSize + c.payload) << c.name;
        const Decoded d = decode(bytes, fds);
        ASSERT_TRUE(d.message) << c.name << ": " << describe(d.error) << " " << d.field;
        EXPECT_EQ(*d.message, c.message) << c.name;
    }
}

void patch32(std::vector<std::uint8_t>& b, std::size_t offset, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        b[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

struct BadCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::size_t fds;
    DecodeError error;
};

TEST(WireFormat, RejectsMalformedPackets) {
    const auto good = encode(someEnqueue(), 1);
    auto badMagic = good;
    badMagic[0] ^= 0xFF;
    auto badVersion = good;
    badVersion[4] = 2;
    auto badType = good;
    badType[6] = 99;
    auto sizeLies = good;
    patch32(sizeLies, 8, 10);
    auto truncated = encode(StartStream{1, 2, 3});
    truncated.resize(truncated.size() - 4);
    patch32(truncated, 8, 8);
    auto trailing = encode(FrameDone{1});
    trailing.push_back(0);
    patch32(trailing, 8, 9);
    auto tooLong = encode(FrameDone{1});
    tooLong.resize(kMaxPacketSize + 1);
    patch32(tooLong, 8, static_cast<std::uint32_t>(tooLong.size() - kHeaderSize));
    // A device name that claims 10 bytes where 3 remain: read, it would run past the packet.
    auto nameTooLong = encode(Catalog{{CatalogDevice{2, "Cor", std::nullopt, {}}}});
    nameTooLong[kHeaderSize + 5] = 10;
    nameTooLong.resize(kHeaderSize + 10);
    patch32(nameTooLong, 8, 10);
    const std::vector<BadCase> table = {
        {"short", {0x43, 0x56}, 0, DecodeError::tooShort},
        {"string longer than the packet", nameTooLong, 0, DecodeError::sizeMismatch},
        {"magic", badMagic, 1, DecodeError::badMagic},
        {"version", badVersion, 1, DecodeError::badVersion},
        {"type", badType, 1, DecodeError::unknownType},
        {"size lies", sizeLies, 1, DecodeError::sizeMismatch},
        {"truncated", truncated, 0, DecodeError::sizeMismatch},
        {"trailing byte", trailing, 0, DecodeError::sizeMismatch},
        {"too long", tooLong, 0, DecodeError::tooLong},
        {"descriptor announced, none came", good, 0, DecodeError::descriptorMismatch},
        {"more descriptors than announced", good, 2, DecodeError::descriptorMismatch},
        {"descriptor on a request", encode(FrameDone{1}, 1), 1, DecodeError::descriptorMismatch},
    };
    for (const auto& c : table) {
        const Decoded d = decode(c.bytes, c.fds);
        EXPECT_FALSE(d.message) << c.name;
        EXPECT_EQ(d.error, c.error) << c.name << ": " << describe(d.error);
    }
    // Refused at the name itself, before anything past the packet is read.
    EXPECT_EQ(decode(nameTooLong, 0).field, "device.name");
}

TEST(WireFormat, RejectsBadFields) {
    // Offsets are from the start of the enqueue payload (after the header).
    struct FieldCase {
        const char* name;
        std::size_t offset;
        std::vector<std::uint8_t> value;
    };
    const std::vector<FieldCase> table = {
        {"stream 0", 0, {0, 0, 0, 0}},
        {"width 0", 20, {0, 0, 0, 0}},
        {"negative height", 24, {0xFF, 0xFF, 0xFF, 0xFF}},
        {"rows too short", 28, {0x10, 0, 0, 0}},
        {"pixel format", 32, {'Y', 'U', 'Y', 'V'}},
        {"bool 2", 36, {2}},
        {"valid time with timescale 0", 37 + 8, {0, 0, 0, 0}},
        {"invalid time with a value", 37 + 26, {1}},
    };
    for (const auto& c : table) {
        auto bytes = encode(someEnqueue(), 1);
        std::memcpy(bytes.data() + kHeaderSize + c.offset, c.value.data(), c.value.size());
        const Decoded d = decode(bytes, 1);
        EXPECT_FALSE(d.message) << c.name;
        EXPECT_EQ(d.error, DecodeError::badField) << c.name;
    }
}

// Old clients stop at the unknown type as they stopped at the closed connection, so the
// refusal needs no new version; its bytes must stay as they are for clients already out.
TEST(WireFormat, RefusalBytesArePinnedAndUnknownReasonsAreRefused) {
    const auto bytes = encode(Refusal{RefusalReason::tooManyClients, 32});
    const std::vector<std::uint8_t> expected = {
        0x43, 0x56, 0x4C, 0x4B,  // "CVLK"
        0x01, 0x00,              // version 1
        0x4A, 0x00,              // type 74
        0x08, 0x00, 0x00, 0x00,  // payload size
        0x00, 0x00, 0x00, 0x00,  // descriptors
        0x01, 0x00, 0x00, 0x00,  // reason: too many clients
        0x20, 0x00, 0x00, 0x00,  // limit 32
    };
    EXPECT_EQ(bytes, expected);
    EXPECT_FALSE(isClientMessage(MessageType::refusal));
    for (std::uint8_t reason : {0, 2, 0xFF}) {
        auto bad = bytes;
        bad[kHeaderSize] = reason;
        const Decoded d = decode(bad, 0);
        EXPECT_EQ(d.error, DecodeError::badField) << int(reason);
        EXPECT_EQ(d.field, "reason");
    }
}

TEST(WireFormat, CatalogLimits) {
    Catalog big;
    big.devices.resize(kMaxDevices + 1, CatalogDevice{1, "x", std::nullopt, {}});
    EXPECT_TRUE(encode(big).empty());
    Catalog longName{{CatalogDevice{1, std::string(kMaxStringSize + 1, 'a'), std::nullopt, {}}}};
    EXPECT_TRUE(encode(longName).empty());
    auto bytes = encode(Catalog{{CatalogDevice{1, "a\x01", std::nullopt, {}}}});
    bytes[kHeaderSize + 1 + 4 + 2 + 1] = 0;  // an embedded NUL
    EXPECT_EQ(decode(bytes, 0).error, DecodeError::badField);
}

TEST(WireFormat, ClientAndDaemonMessagesAreApart) {
    EXPECT_TRUE(isClientMessage(MessageType::enqueueFrame));
    EXPECT_TRUE(isClientMessage(MessageType::frameDone));
    EXPECT_FALSE(isClientMessage(MessageType::catalog));
    EXPECT_FALSE(isClientMessage(MessageType::outputFrame));
}

}  // namespace
}  // namespace corvane::cmio::wire
