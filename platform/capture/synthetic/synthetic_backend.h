#pragma once
// A camera backend without hardware: configurable devices that deliver a moving test
// pattern (frame number and stream time in the picture) from a timer on a queue, plug and
// unplug at run time, a settable authorisation state and prompt answer, and injectable
// failures. Tests drive it with a ManualRunLoop; programs use real queues, and use it
// when no real camera exists.
// Thread: any thread. Frames are made on the backend's own queue.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/capture/capture.h"

namespace corvane::capture {

struct SyntheticDeviceSpec {
    std::string uniqueID;
    std::string localizedName;
    std::string modelID;
    DeviceType deviceType = DeviceType::external;
    int width = 1280;
    int height = 720;
    int framesPerSecond = 30;
    // Every frame shows frame 0 at time 0: one unchanging picture, for comparisons.
    bool still = false;
};

// The camera programs fall back to when a machine has none.
[[nodiscard]] SyntheticDeviceSpec defaultSyntheticDevice();

class SyntheticBackend final : public Backend,
                               public std::enable_shared_from_this<SyntheticBackend> {
  public:
    // Frame timers and prompt answers run on one queue made from `queues`.
    [[nodiscard]] static std::shared_ptr<SyntheticBackend> create(
        dispatch::QueueFactory& queues, std::vector<SyntheticDeviceSpec> devices = {});

    // Run-time control (tests and demo programs).
    void plug(SyntheticDeviceSpec spec);
    bool unplug(std::string_view uniqueID);
    void setAuthorizationStatus(AuthorizationStatus status);
    // What the user answers when asked (notDetermined only).
    void setPromptAnswer(bool grant);
    [[nodiscard]] int promptCount() const;
    // The next device inputs for `uniqueID` fail with `description` (until cleared).
    void failInputCreation(std::string uniqueID, std::string description);
    void clearInputFailure(std::string_view uniqueID);
    void setRefusesInputs(bool refuse);
    void setRefusesOutputs(bool refuse);
    [[nodiscard]] bool refusesInputs() const;
    [[nodiscard]] bool refusesOutputs() const;
    // Device inputs made so far (successful ones).
    [[nodiscard]] int inputsCreated() const;
    [[nodiscard]] const std::shared_ptr<dispatch::Queue>& frameQueue() const { return queue_; }

    // Backend.
    [[nodiscard]] std::vector<DevicePtr> discoverDevices(std::span<const DeviceType> types,
                                                         MediaType mediaType) override;
    [[nodiscard]] DevicePtr deviceWithUniqueID(std::string_view uniqueID) override;
    [[nodiscard]] AuthorizationStatus authorizationStatus(MediaType mediaType) override;
    void requestAccess(MediaType mediaType, std::function<void(bool)> completion) override;
    [[nodiscard]] std::shared_ptr<CaptureSession> makeSession() override;
    [[nodiscard]] DeviceInputResult makeDeviceInput(const DevicePtr& device) override;
    [[nodiscard]] std::unique_ptr<ObserverToken> observeDevices(
        std::shared_ptr<dispatch::Queue> queue, DeviceObserver observer) override;

    explicit SyntheticBackend(std::shared_ptr<dispatch::Queue> queue);

  private:
    class Session;
    class Token;
    struct Observer {
        std::uint64_t id;
        std::shared_ptr<dispatch::Queue> queue;
        DeviceObserver observer;
    };
    struct Entry {
        SyntheticDeviceSpec spec;
        DevicePtr device;
    };
    void notify(DeviceChange change);
    void removeObserver(std::uint64_t id);

    const std::shared_ptr<dispatch::Queue> queue_;
    mutable Mutex mutex_;
    std::vector<Entry> devices_ GUARDED_BY(mutex_);  // in plug order
    std::map<std::string, std::string, std::less<>> inputFailures_ GUARDED_BY(mutex_);
    std::vector<Observer> observers_ GUARDED_BY(mutex_);
    std::vector<std::weak_ptr<Session>> sessions_ GUARDED_BY(mutex_);
    std::uint64_t nextObserverID_ GUARDED_BY(mutex_) = 1;
    AuthorizationStatus status_ GUARDED_BY(mutex_) = AuthorizationStatus::authorized;
    bool promptAnswer_ GUARDED_BY(mutex_) = true;
    int promptCount_ GUARDED_BY(mutex_) = 0;
    int inputsCreated_ GUARDED_BY(mutex_) = 0;
    bool refusesInputs_ GUARDED_BY(mutex_) = false;
    bool refusesOutputs_ GUARDED_BY(mutex_) = false;
};

}  // namespace corvane::capture
