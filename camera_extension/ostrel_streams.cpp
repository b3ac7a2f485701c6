#include "camera_extension/ostrel_streams.h"

#include "camera_extension/constants.h"
#include "camera_extension/ostrel_device_source.h"
#include "platform/base/bundle_identifier.h"
#include "platform/cmio/client.h"

namespace corvane {
namespace {

using cmio::PropertyName;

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

}  // namespace

// ---- What both share ----

OstrelStreamBase::OstrelStreamBase(std::shared_ptr<cmio::Device> device, cmio::StreamFormat format,
                                   log::Logger log, FatalHandler fatal)
    : device_(std::move(device)),
      streamFormat_(std::move(format)),
      log_(std::move(log)),
      fatal_(std::move(fatal)) {}

std::vector<cmio::StreamFormat> OstrelStreamBase::formats() const {
    return {streamFormat_};
}

std::optional<cmio::Error> OstrelStreamBase::setStreamProperties(
    const cmio::StreamProperties& properties) {
    if (!properties.activeFormatIndex) {
        return std::nullopt;  // the frame duration and everything else are ignored
    }
    const std::int64_t value = *properties.activeFormatIndex;
    activeFormatIndex_.store(value, std::memory_order_relaxed);
    if (value > 0) {
        log_.error("Invalid active format index");
    }
    return std::nullopt;
}

// The device's source is always the OstrelDeviceSource that built the stream; anything else
// is a broken construction and stops the process.
OstrelDeviceSource* OstrelStreamBase::deviceSource() const {
    auto* source = dynamic_cast<OstrelDeviceSource*>(&device_->source());
    if (!source) {
        fatal_("Unexpected device source type");
    }
    return source;
}

// ---- OstrelStreamSource ----

cmio::PropertySet OstrelStreamSource::availableProperties() const {
    return {PropertyName::streamActiveFormatIndex, PropertyName::streamFrameDuration};
}

cmio::StreamProperties OstrelStreamSource::streamProperties(
    const cmio::PropertySet& requested) const {
    cmio::StreamProperties answer;
    answerCommon(requested, answer);
    return answer;
}

bool OstrelStreamSource::authorizedToStartStream(const cmio::ClientPtr&) {
    return true;
}

std::optional<cmio::Error> OstrelStreamSource::startStream() {
    auto* source = deviceSource();
    if (!source) {
        return unexpectedSourceError();
    }
    source->startStreaming();
    return std::nullopt;
}

std::optional<cmio::Error> OstrelStreamSource::stopStream() {
    auto* source = deviceSource();
    if (!source) {
        return unexpectedSourceError();
    }
    source->stopStreaming();
    return std::nullopt;
}

// ---- OstrelStreamSink ----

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
    auto* source = deviceSource();
    if (!source) {
        return unexpectedSourceError();
    }
    if (auto authorised = client()) {
        source->startSink(std::move(authorised));
    }
    return std::nullopt;
}

std::optional<cmio::Error> OstrelStreamSink::stopStream() {
    auto* source = deviceSource();
    if (!source) {
        return unexpectedSourceError();
    }
    source->stopSink();
    return std::nullopt;
}

std::optional<cmio::Error> OstrelStreamSink::startStreamFor(const cmio::ClientPtr& client) {
    auto* source = deviceSource();
    if (!source) {
        return unexpectedSourceError();
    }
    // The camera system starts the stream only for a client it just authorised.
    if (client && client->signingIdentifier() == kAppBundleIdentifier) {
        source->startSink(client);
    }
    return std::nullopt;
}

std::optional<cmio::Error> OstrelStreamSink::stopStreamFor(const cmio::ClientPtr& client) {
    auto* source = deviceSource();
    if (!source) {
        return unexpectedSourceError();
    }
    source->stopSink(client);
    return std::nullopt;
}

}  // namespace corvane
