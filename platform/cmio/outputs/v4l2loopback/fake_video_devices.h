#pragma once
// Video nodes in memory behind the bridge's seam. A loopback node plays v4l2loopback 0.12.7
// with exclusive_caps=1: it shows the output capability until a writer streams and the
// capture capability while one does; a writer is recorded only at STREAMON, and only a
// recorded writer's close gives the output capability back (write() alone takes it away for
// good, as the module does). Buffers are real memory, mapped by mmap(). As in 0.12.7, DQBUF on
// the output hands back the most recently queued buffer, a reader's DQBUF (capture) is given
// the newest frame's buffer, STREAMOFF does nothing, and any REQBUFS clears every buffer's
// "mapped" flag, which only a new mmap() sets again: until then a reader's DQBUF of that
// buffer fails with EINVAL. A test can remove a
// node (calls on its descriptors then fail with ENODEV), add one, end the "process" (every
// descriptor closed as the kernel would, without STREAMOFF), and send udev's events.
// Thread: any thread.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cmio/outputs/v4l2loopback/video_devices.h"

namespace corvane::cmio::outputs::v4l2loopback {

class FakeVideoDevices final : public VideoDeviceCalls {
  public:
    struct NodeSpec {
        std::string label;
        bool loopback = true;           // false: a plain capture device (a webcam)
        bool offersMmap = true;         // REQBUFS(MMAP) accepted
        bool writeNeedsStream = false;  // newer modules refuse write() before STREAMON
        unsigned maxBuffers = 2;        // v4l2loopback's max_buffers
        bool namedInSysfs = true;       // false: nodes() gives no name, only QUERYCAP tells
        int streamOnError = 0;          // an errno STREAMON fails with (EBUSY), or 0
    };
    // What a node looks like now, for tests to check.
    struct NodeState {
        bool present = false;
        bool showsOutput = false;
        bool showsCapture = false;
        int openCount = 0;
        std::size_t mapped = 0;
        std::uint32_t pixelFormat = 0, width = 0, height = 0, fps = 0;
        std::size_t framesWritten = 0;
        std::vector<std::uint8_t> lastFrame;
        // Frames queued into a buffer that a reader held (had dequeued, not yet queued back).
        std::size_t writesIntoHeldBuffers = 0;
    };

    void add(const std::string& path, NodeSpec spec);
    // The node goes (v4l2loopback-ctl delete, or the module unloaded under a newer kernel).
    void remove(const std::string& path);
    // The bridge's process ends (SIGKILL): every descriptor but those of other processes
    // (`spared`) is closed and every mapping dropped, with no STREAMOFF; the descriptors
    // are dead afterwards.
    void endProcess(const std::vector<int>& spared = {});
    // Where udev runs, watchNodes() gives a watch and add/remove call its callback.
    void setUdevRuns(bool runs);

    [[nodiscard]] NodeState state(const std::string& path) const;
    // The calls made on a node, as "open", "S_FMT", "REQBUFS 4", "QUERYBUF 1", "mmap 1",
    // "STREAMON", "QBUF 0", "DQBUF", "write", "STREAMOFF", "munmap", "close".
    [[nodiscard]] std::vector<std::string> callsOn(const std::string& path) const;
    void clearCalls();

    // VideoDeviceCalls.
    std::vector<VideoNode> nodes() override;
    int open(const std::string& path) override;
    int ioctl(int fd, unsigned long request, void* argument) override;
    void* mmap(int fd, std::size_t length, std::int64_t offset) override;
    void munmap(void* address, std::size_t length) override;
    ssize_t write(int fd, const void* data, std::size_t size) override;
    void close(int fd) override;
    std::unique_ptr<NodeWatch> watchNodes(std::function<void()> onChange) override;

  private:
    struct Node {
        NodeSpec spec;
        bool present = true;
        bool readyForOutput = true;
        int readyForCapture = 0;
        int openCount = 0;
        std::size_t mapped = 0;
        std::uint32_t pixelFormat = 0, width = 0, height = 0, bytesPerLine = 0, sizeImage = 0;
        std::uint32_t fps = 0;
        std::vector<std::vector<std::uint8_t>> buffers;
        std::vector<bool> flaggedMapped;    // V4L2_BUF_FLAG_MAPPED, per buffer
        std::vector<std::uint32_t> queued;  // oldest first
        std::size_t framesWritten = 0;
        std::size_t writesIntoHeldBuffers = 0;
        std::vector<std::uint8_t> lastFrame;
        std::vector<std::string> calls;
    };
    struct Opener {
        std::string path;
        int generation = 0;  // the node's incarnation it was opened on
        bool writer = false;
        bool dead = false;
        // As a reader: the frames seen (the node's framesWritten then), the buffer it holds.
        std::size_t readUpTo = 0;
        int held = -1;
    };
    class Watch;
    int handle(Node& node, Opener& opener, unsigned long request, void* argument);
    // The live descriptors opened on this node's incarnation, other than `except`.
    std::vector<Opener*> othersOn(const std::string& path, const Opener* except);
    void closeLocked(int fd, Opener& opener);
    // Freed buffers stay allocated, as the kernel keeps pages that are still mapped.
    void retire(Node& node);
    void notify();

    mutable std::mutex mutex_;
    std::map<std::string, Node> nodes_;
    std::map<std::string, int> generations_;
    std::map<int, Opener> fds_;
    std::vector<std::vector<std::uint8_t>> retired_;
    int nextFd_ = 100;
    bool udevRuns_ = false;
    std::function<void()> onChange_;
};

}  // namespace corvane::cmio::outputs::v4l2loopback
