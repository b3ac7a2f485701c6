#pragma once
// The part of a capture session that every backend shares: the lists of inputs and outputs,
// the configuration block, the preset and the running state. A backend supplies the stream
// of one input (startStream/stopStream) and hands its frames to deliver().
// Thread: configuration from one queue at a time; deliver() and streamEnded() from the
// backend's producer thread; isRunning() from any thread.

#include <atomic>
#include <vector>

#include "platform/base/thread_annotations.h"
#include "platform/capture/capture.h"

namespace corvane::capture {

class BasicSession : public CaptureSession {
  public:
    ~BasicSession() override = default;

    void beginConfiguration() override;
    void commitConfiguration() override;

    [[nodiscard]] bool canAddInput(const DeviceInputPtr& input) const override;
    void addInput(DeviceInputPtr input) override;
    void removeInput(const DeviceInputPtr& input) override;
    [[nodiscard]] std::vector<DeviceInputPtr> inputs() const override;

    [[nodiscard]] bool canAddOutput(const VideoDataOutputPtr& output) const override;
    void addOutput(VideoDataOutputPtr output) override;
    [[nodiscard]] std::vector<VideoDataOutputPtr> outputs() const override;

    void setSessionPreset(SessionPreset preset) override { preset_ = preset; }
    [[nodiscard]] SessionPreset sessionPreset() const override { return preset_; }

    void startRunning() override;
    void stopRunning() override;
    [[nodiscard]] bool isRunning() const override {
        return running_.load(std::memory_order_acquire);
    }

  protected:
    // Starts producing the frames of `input`; false when the device cannot stream.
    virtual bool startStream(const DeviceInputPtr& input) = 0;
    // Stops the stream and returns only once no frame of it will be delivered any more.
    virtual void stopStream() = 0;
    // Backend refusals on top of the shared rules (one input, no duplicates).
    [[nodiscard]] virtual bool backendAcceptsInput(const DeviceInputPtr&) const { return true; }
    [[nodiscard]] virtual bool backendAcceptsOutput(const VideoDataOutputPtr&) const {
        return true;
    }

    // True when some output would take a frame now; lets a producer skip the work.
    [[nodiscard]] bool wantsFrame() const;
    void deliver(const std::shared_ptr<const media::SampleBuffer>& sample);
    // The stream stopped by itself (device gone): the session stops running.
    void streamEnded();

  private:
    // Brings the stream in line with the first input while running.
    void applyInputs();

    mutable Mutex mutex_;
    std::vector<DeviceInputPtr> inputs_ GUARDED_BY(mutex_);
    std::vector<VideoDataOutputPtr> outputs_ GUARDED_BY(mutex_);
    DeviceInputPtr streaming_;  // configuration queue only
    int configurationDepth_ = 0;
    SessionPreset preset_ = SessionPreset::high;
    std::atomic<bool> running_{false};
    std::atomic<bool> ended_{false};  // set by the producer when its stream died
};

}  // namespace corvane::capture
