#include "camera_extension/ostrel_streams.h"

#include "camera_extension/constants.h"
#include "camera_extension/ostrel_device_source.h"
#include "platform/base/bundle_identifier.h"
#include "platform/cmio/client.h"

namespace corvane {
namespace {

using cmio::PropertyName;

// The device's source is always the OstrelDeviceSource that built the stream; anything else
// is a broken construction and stops the process.
OstrelDeviceSource* deviceSourceOf(const cmio::Device& device, const FatalHandler& fatal) {
    auto* source = dynamic_cast<OstrelDeviceSource*>(&device.source());
    if (!source) {
        fatal("Unexpected device source type");
    }
    return source;
}

cmio::Error unexpectedSourceError() {
    return cmio::Error{cmio::kStatusIllegalOperation, "Unexpected device source type"};
}

// The answers both streams share: the active format index is always 0, whatever was set.
void answerCommon(const cmio::PropertySet& requested, cmio::StreamProperties& answer) {
    if (requested.contains(PropertyName::streamActiveFormatIndex)) {
        answer.activeFormatIndex = 0;
    }
    if (requested.contains(PropertyName::streamFrameDuration)) {
        answer.frameDuration = kFrameDuration;
    }
}

void storeActiveFormatIndex(const cmio::StreamProperties& properties,
                            std::atomic<std::int64_t>& index, const log::Logger& log) {
    if (!properties.activeFormatIndex) {
        return;  // the frame duration and everything else are ignored
    }
    const std::int64_t value = *properties.activeFormatIndex;
    index.store(value, std::memory_order_relaxed);
    if (value > 0) {
        log.error("Invalid active format index");
    }
}

}  // namespace

// ---- OstrelStreamSource ----

OstrelStreamSource::OstrelStreamSource(std::shared_ptr<cmio::Device> device,
                                       cmio::StreamFormat format, log::Logger log,
                                       FatalHandler fatal)
    : device_(std::move(device)),
      _streamFormat(std::move(format)),
      log_(std::move(log)),
      fatal_(std::move(fatal)) {}

std::vector<cmio::StreamFormat> OstrelStreamSource::formats() const {
    return {_streamFormat};
}

cmio::PropertySet OstrelStreamSource::availableProperties() const {
    return {PropertyName::streamActiveFormatIndex, PropertyName::streamFrameDuration};
}

cmio::StreamProperties OstrelStreamSource::streamProperties(
    const cmio::PropertySet& requested) const {
    cmio::StreamProperties answer;
    answerCommon(requested, answer);
    return answer;
}

std::optional<cmio::Error> OstrelStreamSource::setStreamProperties(
    const cmio::StreamProperties& properties) {
    storeActiveFormatIndex(properties, activeFormatIndex_, log_);
    return std::nullopt;
}

bool OstrelStreamSource::authorizedToStartStream(const cmio::ClientPtr&) {
    return true;
}

std::optional<cmio::Error> OstrelStreamSource::startStream() {
    auto* source = deviceSourceOf(*device_, fatal_);
    if (!source) {
        return unexpectedSourceError();
    }
    source->startStreaming();
    return std::nullopt;
}

std::optional<cmio::Error> OstrelStreamSource::stopStream() {
    auto* source = deviceSourceOf(*device_, fatal_);
    if (!source) {
        return unexpectedSourceError();
    }
    source->stopStreaming();
    return std::nullopt;
}

// ---- OstrelStreamSink ----

OstrelStreamSink::OstrelStreamSink(std::shared_ptr<cmio::Device> device, cmio::StreamFormat format,
                                   log::Logger log, FatalHandler fatal)
    : device_(std::move(device)),
      _streamFormat(std::move(format)),
      log_(std::move(log)),
      fatal_(std::move(fatal)) {}

std::vector<cmio::StreamFormat> OstrelStreamSink::formats() const {
    return {_streamFormat};
}

cmio::PropertySet OstrelStreamSink::availableProperties() const {
    return {PropertyName::streamActiveFormatIndex,
            PropertyName::streamFrameDuration,
            PropertyName::streamSinkBufferQueueSize,
            PropertyName::streamSinkBuffersRequiredForStartup,
            PropertyName::streamSinkBufferUnderrunCount,
            PropertyName::streamSinkEndOfData};
}

cmio::StreamProperties OstrelStreamSink::streamProperties(
    const cmio::PropertySet& requested) const {
    cmio::StreamProperties answer;
    answerCommon(requested, answer);
    if (requested.contains(PropertyName::streamSinkBufferQueueSize)) {
        answer.sinkBufferQueueSize = kSinkBufferQueueSize;
    }
    if (requested.contains(PropertyName::streamSinkBuffersRequiredForStartup)) {
        answer.sinkBuffersRequiredForStartup = kSinkBuffersRequiredForStartup;
    }
    // The underrun count and end of data are listed as available but never answered.
    return answer;
}

std::optional<cmio::Error> OstrelStreamSink::setStreamProperties(
    const cmio::StreamProperties& properties) {
    storeActiveFormatIndex(properties, activeFormatIndex_, log_);
    return std::nullopt;
}

bool OstrelStreamSink::authorizedToStartStream(const cmio::ClientPtr& client) {
    // The identity comes from the camera system, never from the client's own words.
    if (!client || client->signingIdentifier() != kAppBundleIdentifier) {
        return false;
    }
    LockGuard lock(clientLock_);
    client_ = client;
    return true;
}

cmio::ClientPtr OstrelStreamSink::client() const {
    LockGuard lock(clientLock_);
    return client_;
}

std::optional<cmio::Error> OstrelStreamSink::startStream() {
    auto* source = deviceSourceOf(*device_, fatal_);
    if (!source) {
        return unexpectedSourceError();
    }
    if (auto authorised = client()) {
        source->startSink(std::move(authorised));
    }
    return std::nullopt;
}

std::optional<cmio::Error> OstrelStreamSink::stopStream() {
    auto* source = deviceSourceOf(*device_, fatal_);
    if (!source) {
        return unexpectedSourceError();
    }
    source->stopSink();
    return std::nullopt;
}

}  // namespace corvane
