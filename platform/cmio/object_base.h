#pragma once
// What every camera system's device and stream objects hold alike: their identity as the
// extension gave it, the source they answer for, and the object ID clients know them by.
// Thread: any thread (immutable).

#include <string>
#include <utility>

#include "platform/cmio/client.h"
#include "platform/cmio/extension.h"

namespace corvane::cmio {

class DeviceBase : public Device {
  public:
    DeviceBase(ObjectID objectID, std::string localizedName, Uuid deviceID,
               std::string legacyDeviceID, DeviceSource& source)
        : objectID_(objectID),
          name_(std::move(localizedName)),
          deviceID_(deviceID),
          legacyID_(std::move(legacyDeviceID)),
          source_(source) {}
    [[nodiscard]] const std::string& localizedName() const override { return name_; }
    [[nodiscard]] const Uuid& deviceID() const override { return deviceID_; }
    [[nodiscard]] const std::string& legacyDeviceID() const override { return legacyID_; }
    [[nodiscard]] DeviceSource& source() const override { return source_; }
    [[nodiscard]] ObjectID objectID() const { return objectID_; }

  private:
    const ObjectID objectID_;
    const std::string name_;
    const Uuid deviceID_;
    const std::string legacyID_;
    DeviceSource& source_;
};

class StreamBase : public Stream {
  public:
    StreamBase(ObjectID objectID, std::string localizedName, Uuid streamID,
               StreamDirection direction, ClockType clockType, StreamSource& source)
        : objectID_(objectID),
          name_(std::move(localizedName)),
          streamID_(streamID),
          direction_(direction),
          clockType_(clockType),
          source_(source) {}
    [[nodiscard]] const std::string& localizedName() const override { return name_; }
    [[nodiscard]] const Uuid& streamID() const override { return streamID_; }
    [[nodiscard]] StreamDirection direction() const override { return direction_; }
    [[nodiscard]] ClockType clockType() const override { return clockType_; }
    [[nodiscard]] StreamSource& source() const override { return source_; }
    [[nodiscard]] ObjectID objectID() const { return objectID_; }

  private:
    const ObjectID objectID_;
    const std::string name_;
    const Uuid streamID_;
    const StreamDirection direction_;
    const ClockType clockType_;
    StreamSource& source_;
};

}  // namespace corvane::cmio
