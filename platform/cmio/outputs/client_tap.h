#pragma once
// An OutputStreamTap over a camera system client: each watch starts the named stream of the
// named device for that client, as any viewer would. Thread: any thread.

#include <memory>
#include <string>

#include "platform/cmio/client.h"
#include "platform/cmio/outputs/output_tap.h"

namespace corvane::cmio::outputs {

[[nodiscard]] std::shared_ptr<OutputStreamTap> makeClientTap(
    std::shared_ptr<CameraSystemClient> client, std::string deviceName, std::string streamName);

}  // namespace corvane::cmio::outputs
