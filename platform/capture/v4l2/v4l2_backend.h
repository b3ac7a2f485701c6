#pragma once
// The cameras of a Linux machine through V4L2: single-planar video capture nodes (not
// metadata or output nodes), listed in the order of their unique IDs; frames streamed with
// mmap buffers on a capture thread per session and converted to BGRA; hot-plug from udev
// (or, without udev, from /dev itself); a stream that fails releases its node at once and
// is reported as its camera's disconnection, once, whether or not udev reports it too;
// authorisation from the device nodes (EACCES is a refusal; no prompt exists yet, so the
// status is never notDetermined today).
// Thread: any thread. Frames are made on each session's capture thread.

#include <map>
#include <memory>
#include <string>

#include "platform/base/thread_annotations.h"
#include "platform/capture/capture.h"
#include "platform/capture/v4l2/v4l2_io.h"

namespace corvane::capture::v4l2 {

// Stable across re-plugging and restarts: the by-id name (USB vendor, model and serial) when
// the camera has a serial number, otherwise the by-path name of its port; then the node's
// index, as the by-id links spell it ("-video-index0"). Never the /dev/videoN number.
[[nodiscard]] std::string uniqueIDFor(const NodeInfo& node);
// The driver with the USB vendor and product IDs: "uvcvideo 046d:085e", or "vivid".
[[nodiscard]] std::string modelIDFor(const std::string& driver, const NodeInfo& node);

// How many driver buffers a stream asks for: two lets the driver fill one while we convert
// the other, without frames waiting in a queue.
inline constexpr unsigned kStreamBuffers = 2;

class V4l2Backend final : public Backend, public std::enable_shared_from_this<V4l2Backend> {
  public:
    [[nodiscard]] static std::shared_ptr<V4l2Backend> create(std::shared_ptr<V4l2Io> io);

    [[nodiscard]] std::vector<DevicePtr> discoverDevices(std::span<const DeviceType> types,
                                                         MediaType mediaType) override;
    [[nodiscard]] DevicePtr deviceWithUniqueID(std::string_view uniqueID) override;
    [[nodiscard]] AuthorizationStatus authorizationStatus(MediaType mediaType) override;
    void requestAccess(MediaType mediaType, std::function<void(bool)> completion) override;
    [[nodiscard]] std::shared_ptr<CaptureSession> makeSession() override;
    [[nodiscard]] DeviceInputResult makeDeviceInput(const DevicePtr& device) override;
    [[nodiscard]] std::unique_ptr<ObserverToken> observeDevices(
        std::shared_ptr<dispatch::Queue> queue, DeviceObserver observer) override;

    explicit V4l2Backend(std::shared_ptr<V4l2Io> io);
    ~V4l2Backend() override;

  private:
    class Token;
    struct Observer {
        std::shared_ptr<dispatch::Queue> queue;
        DeviceObserver observer;
    };
    // Every capture node, also those this user may not open.
    std::vector<DevicePtr> listCaptureDevices();
    void onNodeEvent(const NodeEvent& event);
    void removeObserver(std::uint64_t id);

    const std::shared_ptr<V4l2Io> io_;
    Mutex mutex_;
    std::map<std::string, std::string> idByPath_ GUARDED_BY(mutex_);  // last discovery
    std::map<std::uint64_t, Observer> observers_ GUARDED_BY(mutex_);
    std::uint64_t nextObserverID_ GUARDED_BY(mutex_) = 1;
    std::unique_ptr<HotplugWatch> watch_ GUARDED_BY(mutex_);
};

}  // namespace corvane::capture::v4l2
