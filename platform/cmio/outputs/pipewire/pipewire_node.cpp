#include "platform/cmio/outputs/pipewire/pipewire_node.h"

#include <fcntl.h>
#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/pod/builder.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/thread_annotations.h"
#include "platform/cmio/outputs/pipewire/retry.h"
#include "platform/cmio/outputs/pipewire/watch_gate.h"

namespace corvane::cmio::outputs {
namespace {

std::string environmentOr(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

timespec after(std::chrono::milliseconds delay) {
    const auto ms = std::max<std::int64_t>(delay.count(), 1);  // zero would disarm the timer
    return timespec{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
}

}  // namespace

struct PipeWireNode::State {
    State(std::shared_ptr<OutputStreamTap> t, log::Logger l, PipeWireNodeOptions o)
        : tap(std::move(t)), log(std::move(l)), options(std::move(o)) {}

    const std::shared_ptr<OutputStreamTap> tap;
    const log::Logger log;
    PipeWireNodeOptions options;

    pw_thread_loop* threadLoop = nullptr;
    pw_loop* loop = nullptr;
    pw_context* context = nullptr;
    spa_source* folderWatch = nullptr;
    spa_source* retryTimer = nullptr;
    spa_source* frameEvent = nullptr;

    // The loop thread's (or the owner's, holding the thread loop's lock).
    pw_core* core = nullptr;
    spa_hook coreListener{};
    pw_stream* stream = nullptr;
    spa_hook streamListener{};
    bool broken = false;     // the connection failed: torn down on the next timer tick
    bool published = false;  // the server took the node
    RetryPolicy retry;
    std::optional<WatchGate> gate;
    std::optional<NodeFormat> format;
    std::uint64_t sequence = 0;

    std::atomic<std::size_t> written{0};
    Mutex mutex;
    SampleBufferPtr latest GUARDED_BY(mutex);  // only the newest frame waits

    void connect();
    void teardown();
    void failed(const char* what, int error);
    // The connection or the node failed: torn down and connected again from the loop.
    void lose(std::string_view what);
    void onFolderEvent(int fd);
    void onFrame();
    void onStateChanged(pw_stream_state state, const char* error);
    void onParamChanged(std::uint32_t id, const spa_pod* param);
    void onAddBuffer(pw_buffer* buffer);
    static void onRemoveBuffer(pw_buffer* buffer);
    [[nodiscard]] std::string socketPath() const {
        return options.runtimeFolder + "/" + options.socketName;
    }
};

namespace {

const pw_core_events& coreEvents() {
    static const pw_core_events events = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.error = [](void* data, std::uint32_t id, int, int res, const char* message) {
            if (id == PW_ID_CORE && res == -EPIPE) {
                static_cast<PipeWireNode::State*>(data)->lose(
                    std::string("lost the server (") +
                    (message != nullptr ? message : std::strerror(-res)) + ")");
            }
        };
        return e;
    }();
    return events;
}

const pw_stream_events& streamEvents() {
    static const pw_stream_events events = [] {
        pw_stream_events e{};
        e.version = PW_VERSION_STREAM_EVENTS;
        e.state_changed = [](void* data, pw_stream_state, pw_stream_state state,
                             const char* error) {
            static_cast<PipeWireNode::State*>(data)->onStateChanged(state, error);
        };
        e.param_changed = [](void* data, std::uint32_t id, const spa_pod* param) {
            static_cast<PipeWireNode::State*>(data)->onParamChanged(id, param);
        };
        e.add_buffer = [](void* data, pw_buffer* buffer) {
            static_cast<PipeWireNode::State*>(data)->onAddBuffer(buffer);
        };
        e.remove_buffer = [](void*, pw_buffer* buffer) {
            PipeWireNode::State::onRemoveBuffer(buffer);
        };
        return e;
    }();
    return events;
}

}  // namespace

void PipeWireNode::State::connect() {
    if (core != nullptr) {
        return;
    }
    core = pw_context_connect(context, nullptr, 0);
    if (core == nullptr) {
        failed("connecting", errno);
        return;
    }
    pw_core_add_listener(core, &coreListener, &coreEvents(), this);
    // What camera nodes carry, so that session managers and the camera portal treat it as one.
    pw_properties* props = pw_properties_new(
        PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_ROLE, "Camera", PW_KEY_MEDIA_CLASS, "Video/Source",
        PW_KEY_NODE_NAME, options.nodeName.c_str(), PW_KEY_NODE_DESCRIPTION,
        options.description.c_str(), PW_KEY_NODE_NICK, options.description.c_str(),
        PW_KEY_MEDIA_ICON_NAME, "camera-web", nullptr);
    stream = pw_stream_new(core, options.description.c_str(), props);
    if (stream == nullptr) {
        const int error = errno;
        teardown();
        failed("creating the stream", error);
        return;
    }
    pw_stream_add_listener(stream, &streamListener, &streamEvents(), this);
    std::uint8_t storage[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, storage, sizeof(storage));
    auto offered = buildOfferedFormats(builder, options.geometry);
    // The node drives its graph: a frame goes out when the output stream has one.
    const auto flags =
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_ALLOC_BUFFERS);
    const int rc = pw_stream_connect(stream, PW_DIRECTION_OUTPUT, PW_ID_ANY, flags, offered.data(),
                                     static_cast<std::uint32_t>(offered.size()));
    if (rc < 0) {
        teardown();
        failed("publishing the node", -rc);
        return;
    }
}

void PipeWireNode::State::teardown() {
    if (gate) {
        gate->setStreaming(false);
    }
    format.reset();
    published = false;
    if (stream != nullptr) {
        spa_hook_remove(&streamListener);
        pw_stream_destroy(stream);
        stream = nullptr;
    }
    if (core != nullptr) {
        spa_hook_remove(&coreListener);
        pw_core_disconnect(core);
        core = nullptr;
    }
    broken = false;
}

void PipeWireNode::State::failed(const char* what, int error) {
    const auto next = retry.failed();
    if (next.report) {
        log.info(
            "PipeWire: %{public}s at %{public}s failed (%{public}s); the node appears "
            "once a server answers there",
            std::string_view(what), socketPath(), std::string_view(std::strerror(error)));
    }
    const timespec value = after(next.delay);
    pw_loop_update_timer(loop, retryTimer, const_cast<timespec*>(&value), nullptr, false);
}

void PipeWireNode::State::lose(std::string_view what) {
    if (broken) {
        return;
    }
    broken = true;
    // A server that keeps refusing the node is tried less and less often, and reported once.
    const auto next = retry.failed();
    if (next.report) {
        log.error("PipeWire: %{public}s; publishing the node again once the server answers", what);
    }
    // Torn down by the timer, not inside the connection's own callback.
    const timespec value = after(next.delay);
    pw_loop_update_timer(loop, retryTimer, const_cast<timespec*>(&value), nullptr, false);
}

void PipeWireNode::State::onFolderEvent(int fd) {
    alignas(inotify_event) char events[4096];
    bool appeared = false;
    for (;;) {
        const ssize_t n = ::read(fd, events, sizeof(events));
        if (n <= 0) {
            break;
        }
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            appeared = appeared || (event->len > 0 && options.socketName == event->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    if (appeared && (core == nullptr || broken)) {
        retry.socketAppeared();
        teardown();
        connect();
    }
}

void PipeWireNode::State::onStateChanged(pw_stream_state state, const char* error) {
    if (state == PW_STREAM_STATE_ERROR) {
        lose(std::string("the node failed (") + (error != nullptr ? error : "no reason given") +
             ")");
    }
    if (!published && (state == PW_STREAM_STATE_PAUSED || state == PW_STREAM_STATE_STREAMING)) {
        published = true;
        retry.succeeded();
        log.info("PipeWire: publishing the camera as node %{public}s on %{public}s",
                 options.nodeName, socketPath());
    }
    gate->setStreaming(state == PW_STREAM_STATE_STREAMING);
}

void PipeWireNode::State::onParamChanged(std::uint32_t id, const spa_pod* param) {
    if (id != SPA_PARAM_Format) {
        return;
    }
    format = acceptedFormat(param, options.geometry);
    if (!format) {
        if (param != nullptr) {
            pw_stream_set_error(stream, -EINVAL, "unsupported format");
        }
        return;
    }
    std::uint8_t storage[1024];
    spa_pod_builder builder{};
    spa_pod_builder_init(&builder, storage, sizeof(storage));
    auto params = buildBufferParams(builder, *format, options.geometry);
    pw_stream_update_params(stream, params.data(), static_cast<std::uint32_t>(params.size()));
}

void PipeWireNode::State::onAddBuffer(pw_buffer* buffer) {
    spa_data& d = buffer->buffer->datas[0];
    if (!format || (d.type & (1u << SPA_DATA_MemFd)) == 0) {
        return;  // left without memory: never dequeued with data
    }
    const auto size = static_cast<std::uint32_t>(
        frameSizeOf(*format, strideOf(*format, options.geometry.width), options.geometry.height));
    const int fd = ::memfd_create("corvane-pipewire", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return;
    }
    void* data = MAP_FAILED;
    if (::ftruncate(fd, size) == 0 &&
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) == 0) {
        data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    if (data == MAP_FAILED) {
        ::close(fd);
        return;
    }
    d.type = SPA_DATA_MemFd;
    d.flags = SPA_DATA_FLAG_READWRITE;
    d.fd = fd;
    d.mapoffset = 0;
    d.maxsize = size;
    d.data = data;
}

void PipeWireNode::State::onRemoveBuffer(pw_buffer* buffer) {
    spa_data& d = buffer->buffer->datas[0];
    if (d.type != SPA_DATA_MemFd || d.data == nullptr) {
        return;
    }
    ::munmap(d.data, d.maxsize);
    ::close(static_cast<int>(d.fd));
    d.data = nullptr;
    d.fd = -1;
}

void PipeWireNode::State::onFrame() {
    SampleBufferPtr frame;
    {
        LockGuard lock(mutex);
        frame = std::move(latest);
        latest = nullptr;
    }
    if (!frame || stream == nullptr || !format || !gate->watching()) {
        return;
    }
    media::PixelBuffer& image = *frame->imageBuffer();
    if (image.width() != options.geometry.width || image.height() != options.geometry.height) {
        return;  // not the camera's size: the consumer keeps the last picture
    }
    pw_buffer* buffer = pw_stream_dequeue_buffer(stream);
    if (buffer == nullptr) {
        return;  // the consumer still holds every buffer: this frame is dropped
    }
    spa_data& d = buffer->buffer->datas[0];
    const std::uint32_t stride = strideOf(*format, options.geometry.width);
    const bool ok =
        writeFrame(image, *format, static_cast<std::uint8_t*>(d.data), stride, d.maxsize);
    d.chunk->offset = 0;
    d.chunk->stride = static_cast<std::int32_t>(stride);
    d.chunk->size =
        ok ? static_cast<std::uint32_t>(frameSizeOf(*format, stride, options.geometry.height)) : 0;
    d.chunk->flags = ok ? SPA_CHUNK_FLAG_NONE : SPA_CHUNK_FLAG_CORRUPTED;
    if (auto* header = static_cast<spa_meta_header*>(
            spa_buffer_find_meta_data(buffer->buffer, SPA_META_Header, sizeof(spa_meta_header)))) {
        header->flags = 0;
        header->offset = 0;
        header->pts =
            static_cast<std::int64_t>(media::nanoseconds(frame->timing().presentationTimeStamp));
        header->dts_offset = 0;
        header->seq = sequence++;
    }
    frame.reset();
    pw_stream_queue_buffer(stream, buffer);
    pw_stream_trigger_process(stream);
    if (ok) {
        written.fetch_add(1, std::memory_order_relaxed);
    }
}

PipeWireNode::PipeWireNode(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<PipeWireNode> PipeWireNode::start(std::shared_ptr<OutputStreamTap> tap,
                                                  log::Logger log, PipeWireNodeOptions options) {
    static std::once_flag initialised;
    std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
    if (options.runtimeFolder.empty()) {
        options.runtimeFolder = environmentOr("PIPEWIRE_RUNTIME_DIR", "");
        if (options.runtimeFolder.empty()) {
            options.runtimeFolder = environmentOr("XDG_RUNTIME_DIR", "");
        }
    }
    if (options.socketName.empty()) {
        options.socketName = environmentOr("PIPEWIRE_REMOTE", "pipewire-0");
    }
    auto s = std::make_unique<State>(std::move(tap), std::move(log), std::move(options));
    State* const raw = s.get();
    s->gate.emplace(
        s->tap,
        [raw](const ReceivedFrame& frame) {
            {
                LockGuard lock(raw->mutex);
                raw->latest = frame.sampleBuffer;
            }
            pw_loop_signal_event(raw->loop, raw->frameEvent);
        },
        s->log);
    auto node = std::make_unique<PipeWireNode>(std::move(s));
    State& st = *node->state_;
    st.threadLoop = pw_thread_loop_new("pipewireNode", nullptr);
    st.loop = st.threadLoop != nullptr ? pw_thread_loop_get_loop(st.threadLoop) : nullptr;
    pw_properties* contextProps =
        pw_properties_new(PW_KEY_APP_NAME, "Corvane Camera Extension", nullptr);
    st.context = st.loop != nullptr ? pw_context_new(st.loop, contextProps, 0) : nullptr;
    if (st.context == nullptr) {
        if (st.loop == nullptr) {
            pw_properties_free(contextProps);
        }
        st.log.error("PipeWire: cannot make a loop and context (%{public}s); no node",
                     std::string_view(std::strerror(errno)));
        return nullptr;
    }
    st.retryTimer = pw_loop_add_timer(
        st.loop,
        [](void* data, std::uint64_t) {
            auto* self = static_cast<State*>(data);
            if (self->core == nullptr || self->broken) {
                self->teardown();
                self->connect();
            }
        },
        &st);
    st.frameEvent = pw_loop_add_event(
        st.loop, [](void* data, std::uint64_t) { static_cast<State*>(data)->onFrame(); }, &st);
    const int inotify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify >= 0 && ::inotify_add_watch(inotify, st.options.runtimeFolder.c_str(),
                                            IN_CREATE | IN_MOVED_TO) >= 0) {
        st.folderWatch = pw_loop_add_io(
            st.loop, inotify, SPA_IO_IN, true,
            [](void* data, int fd, std::uint32_t) { static_cast<State*>(data)->onFolderEvent(fd); },
            &st);
    } else if (inotify >= 0) {
        ::close(inotify);  // the backed-off retry alone finds the server
    }
    if (pw_thread_loop_start(st.threadLoop) < 0) {
        st.log.error("PipeWire: cannot start its loop thread; no node");
        return nullptr;
    }
    pw_thread_loop_lock(st.threadLoop);
    st.connect();
    pw_thread_loop_unlock(st.threadLoop);
    return node;
}

PipeWireNode::~PipeWireNode() {
    State& s = *state_;
    if (s.threadLoop != nullptr) {
        pw_thread_loop_lock(s.threadLoop);
        s.teardown();  // drops the watch: no more frames after this
        pw_thread_loop_unlock(s.threadLoop);
        pw_thread_loop_stop(s.threadLoop);
    }
    for (spa_source* source : {s.folderWatch, s.retryTimer, s.frameEvent}) {
        if (source != nullptr) {
            pw_loop_destroy_source(s.loop, source);
        }
    }
    if (s.context != nullptr) {
        pw_context_destroy(s.context);
    }
    if (s.threadLoop != nullptr) {
        pw_thread_loop_destroy(s.threadLoop);
    }
}

std::size_t PipeWireNode::framesWritten() const {
    return state_->written.load(std::memory_order_relaxed);
}

}  // namespace corvane::cmio::outputs
