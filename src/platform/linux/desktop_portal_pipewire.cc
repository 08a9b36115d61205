// Frames of the portal's screen cast, from PipeWire. libpipewire-0.3 is
// opened on first use; the SPA helpers that build and parse its parameters
// are inline functions of its headers. One thread loop per session reads
// every stream; each frame is copied out of PipeWire's buffer at once
// (buffers go back to the compositor) and turned into RGBA only when a
// screenshot asks for it.

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "platform/linux/desktop_portal.h"
#include "platform/posix/shared_library.h"

namespace tovra::portal {
namespace {

struct PipeWireApi {
  SharedLibrary library;
  decltype(&pw_init) init = nullptr;
  decltype(&pw_thread_loop_new) loop_new = nullptr;
  decltype(&pw_thread_loop_get_loop) loop_get = nullptr;
  decltype(&pw_thread_loop_start) loop_start = nullptr;
  decltype(&pw_thread_loop_stop) loop_stop = nullptr;
  decltype(&pw_thread_loop_lock) loop_lock = nullptr;
  decltype(&pw_thread_loop_unlock) loop_unlock = nullptr;
  decltype(&pw_thread_loop_destroy) loop_destroy = nullptr;
  decltype(&pw_context_new) context_new = nullptr;
  decltype(&pw_context_connect_fd) connect_fd = nullptr;
  decltype(&pw_context_destroy) context_destroy = nullptr;
  decltype(&pw_core_disconnect) core_disconnect = nullptr;
  decltype(&pw_properties_new) properties_new = nullptr;
  decltype(&pw_stream_new) stream_new = nullptr;
  decltype(&pw_stream_add_listener) stream_add_listener = nullptr;
  decltype(&pw_stream_connect) stream_connect = nullptr;
  decltype(&pw_stream_update_params) stream_update_params = nullptr;
  decltype(&pw_stream_dequeue_buffer) dequeue = nullptr;
  decltype(&pw_stream_queue_buffer) queue = nullptr;
  decltype(&pw_stream_destroy) stream_destroy = nullptr;
};

Result<const PipeWireApi*> load_pipewire() {
  auto library = SharedLibrary::open(SystemLibrary::pipewire);
  if (!library) return fail(std::move(library.error()));
  auto api = std::make_unique<PipeWireApi>(PipeWireApi{std::move(*library)});
  SymbolBinder bind(api->library);
  bind(api->init, "pw_init")(api->loop_new, "pw_thread_loop_new")(
      api->loop_get, "pw_thread_loop_get_loop")(api->loop_start, "pw_thread_loop_start")(
      api->loop_stop, "pw_thread_loop_stop")(api->loop_lock, "pw_thread_loop_lock")(
      api->loop_unlock, "pw_thread_loop_unlock")(api->loop_destroy, "pw_thread_loop_destroy")(
      api->context_new, "pw_context_new")(api->connect_fd, "pw_context_connect_fd")(
      api->context_destroy, "pw_context_destroy")(api->core_disconnect, "pw_core_disconnect")(
      api->properties_new, "pw_properties_new")(api->stream_new, "pw_stream_new")(
      api->stream_add_listener, "pw_stream_add_listener")(api->stream_connect, "pw_stream_connect")(
      api->stream_update_params, "pw_stream_update_params")(api->dequeue,
                                                            "pw_stream_dequeue_buffer")(
      api->queue, "pw_stream_queue_buffer")(api->stream_destroy, "pw_stream_destroy");
  if (!bind.ok()) return fail(bind.error());
  api->init(nullptr, nullptr);
  return api.release();
}

// PipeWire, or why it cannot be loaded; loaded once, kept for the process.
Result<const PipeWireApi*> pipewire() {
  static const Result<const PipeWireApi*> api = load_pipewire();
  return api;
}

// Room for the cursor's metadata with a bitmap of up to 64 × 64 pixels
// (the bitmap is not used; the compositor may want to send it).
constexpr int32_t cursor_meta_size(int32_t side) {
  return static_cast<int32_t>(sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap)) + side * side * 4;
}

class PipeWireFrames;

// One stream and what it last delivered.
struct StreamState {
  PipeWireFrames* owner = nullptr;
  uint32_t node = 0;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  // Under the owner's lock:
  uint32_t width = 0, height = 0;
  PixelLayout layout = PixelLayout::bgrx;
  bool negotiated = false;
  std::vector<uint8_t> bytes;  // the last frame, rows `stride` bytes apart
  int32_t stride = 0;
  uint32_t frame_w = 0, frame_h = 0;
  bool have_frame = false;
};

class PipeWireFrames final : public FrameSource {
 public:
  explicit PipeWireFrames(const PipeWireApi& pw) : pw_(pw) {}

  ~PipeWireFrames() override {
    if (loop_ != nullptr) pw_.loop_stop(loop_);
    for (auto& s : streams_) {
      if (s->stream != nullptr) pw_.stream_destroy(s->stream);
    }
    if (core_ != nullptr) pw_.core_disconnect(core_);
    if (context_ != nullptr) pw_.context_destroy(context_);
    if (loop_ != nullptr) pw_.loop_destroy(loop_);
    if (fd_ >= 0) ::close(fd_);
  }

  Result<void> start(int fd, const std::vector<uint32_t>& nodes) {
    fd_ = fd;
    loop_ = pw_.loop_new("tovra-capture", nullptr);
    if (loop_ == nullptr) return fail("PipeWire: cannot create its loop");
    context_ = pw_.context_new(pw_.loop_get(loop_), nullptr, 0);
    if (context_ == nullptr) return fail("PipeWire: cannot create its context");
    if (pw_.loop_start(loop_) < 0) return fail("PipeWire: cannot start its loop");
    pw_.loop_lock(loop_);
    Result<void> result = connect(nodes);
    pw_.loop_unlock(loop_);
    return result;
  }

  std::vector<FrameSize> sizes(std::chrono::milliseconds wait) override {
    std::unique_lock g(lock_);
    changed_.wait_for(g, wait, [&] {
      if (broken_) return true;
      for (auto& s : streams_) {
        if (!s->negotiated) return false;
      }
      return true;
    });
    std::vector<FrameSize> out;
    for (auto& s : streams_) {
      if (s->negotiated) out.push_back({s->node, s->width, s->height});
    }
    return out;
  }

  Result<RgbaImage> frame(uint32_t node, std::chrono::milliseconds wait) override {
    std::unique_lock g(lock_);
    StreamState* state = nullptr;
    for (auto& s : streams_) {
      if (s->node == node) state = s.get();
    }
    if (state == nullptr) return fail(fmt::format("no screen-cast stream {}", node));
    changed_.wait_for(g, wait, [&] { return state->have_frame || broken_.has_value(); });
    if (!state->have_frame) {
      if (broken_) return fail(*broken_);
      return fail(fmt::format("the screen cast sent no frame within {} ms", wait.count()));
    }
    return to_rgba(state->bytes.data(), state->bytes.size(), state->frame_w, state->frame_h,
                   state->stride, state->layout);
  }

  std::optional<Cursor> cursor() override {
    std::lock_guard g(lock_);
    return cursor_;
  }

  std::optional<std::string> broken() override {
    std::lock_guard g(lock_);
    return broken_;
  }

 private:
  // On the loop's thread, or with its lock held.
  Result<void> connect(const std::vector<uint32_t>& nodes) {
    core_ = pw_.connect_fd(context_, fd_, nullptr, 0);
    fd_ = -1;  // the core owns it now, even when it failed
    if (core_ == nullptr) return fail("PipeWire: cannot connect to the screen cast's remote");
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
        auto* s = static_cast<StreamState*>(data);
        if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
          s->owner->fail_all(fmt::format("the screen cast's stream {} ended{}{}", s->node,
                                         error != nullptr ? ": " : "", error != nullptr ? error : ""));
        }
      };
      e.param_changed = [](void* data, uint32_t id, const spa_pod* param) {
        auto* s = static_cast<StreamState*>(data);
        s->owner->param_changed(*s, id, param);
      };
      e.process = [](void* data) {
        auto* s = static_cast<StreamState*>(data);
        s->owner->process(*s);
      };
      return e;
    }();
    for (uint32_t node : nodes) {
      auto s = std::make_unique<StreamState>();
      s->owner = this;
      s->node = node;
      pw_properties* props = pw_.properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr);
      s->stream = pw_.stream_new(core_, "tovra-screen", props);
      if (s->stream == nullptr) return fail("PipeWire: cannot create a stream");
      pw_.stream_add_listener(s->stream, &s->listener, &events, s.get());
      uint8_t buffer[1024];
      spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
      spa_rectangle size_default{1280, 720}, size_min{1, 1}, size_max{16384, 16384};
      spa_fraction rate_default{0, 1}, rate_min{0, 1}, rate_max{60, 1};
      const spa_pod* params[1];
      params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
          &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
          SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
          SPA_FORMAT_VIDEO_format,
          SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                                 SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx, SPA_VIDEO_FORMAT_RGBA),
          SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size_default, &size_min, &size_max),
          SPA_FORMAT_VIDEO_framerate,
          SPA_POD_CHOICE_RANGE_Fraction(&rate_default, &rate_min, &rate_max)));
      const int r = pw_.stream_connect(
          s->stream, PW_DIRECTION_INPUT, node,
          static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
          params, 1);
      if (r < 0) return fail(fmt::format("PipeWire: cannot connect to stream {}: {}", node, -r));
      std::lock_guard g(lock_);
      streams_.push_back(std::move(s));
    }
    return {};
  }

  void fail_all(std::string why) {
    std::lock_guard g(lock_);
    if (!broken_) broken_ = std::move(why);
    changed_.notify_all();
  }

  void param_changed(StreamState& s, uint32_t id, const spa_pod* param) {
    if (param == nullptr || id != SPA_PARAM_Format) return;
    uint32_t media_type = 0, media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0) return;
    if (media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0) return;
    PixelLayout layout = PixelLayout::bgrx;
    switch (info.format) {
      case SPA_VIDEO_FORMAT_BGRA: layout = PixelLayout::bgra; break;
      case SPA_VIDEO_FORMAT_RGBx: layout = PixelLayout::rgbx; break;
      case SPA_VIDEO_FORMAT_RGBA: layout = PixelLayout::rgba; break;
      default: break;
    }
    {
      std::lock_guard g(lock_);
      s.width = info.size.width;
      s.height = info.size.height;
      s.layout = layout;
      s.negotiated = true;
      changed_.notify_all();
    }
    // Buffers in memory we can read (no GPU buffers), and the cursor beside
    // each frame.
    uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[3];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
        SPA_POD_Int(static_cast<int32_t>(sizeof(spa_meta_header)))));
    params[2] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
        SPA_POD_CHOICE_RANGE_Int(cursor_meta_size(64), cursor_meta_size(1), cursor_meta_size(256))));
    pw_.stream_update_params(s.stream, params, 3);
  }

  void process(StreamState& s) {
    // Only the newest buffer matters; older ones go straight back.
    pw_buffer* newest = nullptr;
    while (pw_buffer* b = pw_.dequeue(s.stream)) {
      if (newest != nullptr) pw_.queue(s.stream, newest);
      newest = b;
    }
    if (newest == nullptr) return;
    spa_buffer* buf = newest->buffer;
    std::lock_guard g(lock_);
    if (auto* c = static_cast<spa_meta_cursor*>(
            spa_buffer_find_meta_data(buf, SPA_META_Cursor, sizeof(spa_meta_cursor)));
        c != nullptr && spa_meta_cursor_is_valid(c)) {
      cursor_ = Cursor{s.node, c->position.x, c->position.y,
                       cursor_ ? cursor_->serial + 1 : 1};
    }
    auto* header = static_cast<spa_meta_header*>(
        spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)));
    const bool corrupted = header != nullptr && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED) != 0;
    if (buf->n_datas > 0 && !corrupted) {
      const spa_data& d = buf->datas[0];
      const uint32_t size = d.chunk != nullptr ? d.chunk->size : 0;
      const uint32_t offset = d.chunk != nullptr ? d.chunk->offset : 0;
      const int32_t stride = d.chunk != nullptr && d.chunk->stride > 0
                                 ? d.chunk->stride
                                 : static_cast<int32_t>(s.width * 4);
      // A buffer of the cursor alone has no image.
      if (d.data != nullptr && size > 0 && uint64_t{offset} + size <= d.maxsize) {
        const auto* bytes = static_cast<const uint8_t*>(d.data) + offset;
        s.bytes.assign(bytes, bytes + size);
        s.stride = stride;
        s.frame_w = s.width;
        s.frame_h = s.height;
        s.have_frame = true;
      }
    }
    changed_.notify_all();
    pw_.queue(s.stream, newest);
  }

  const PipeWireApi& pw_;
  int fd_ = -1;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;

  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::unique_ptr<StreamState>> streams_;  // filled under lock_, then fixed
  std::optional<Cursor> cursor_;
  std::optional<std::string> broken_;
};

}  // namespace

Result<std::unique_ptr<FrameSource>> FrameSource::open(int fd, const std::vector<uint32_t>& nodes) {
  auto api = pipewire();
  if (!api) {
    ::close(fd);
    return fail(std::move(api.error()));
  }
  auto frames = std::make_unique<PipeWireFrames>(**api);
  if (auto r = frames->start(fd, nodes); !r) return fail(std::move(r.error()));
  return std::unique_ptr<FrameSource>(std::move(frames));
}

}  // namespace tovra::portal
