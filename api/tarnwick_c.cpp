// The C interface over the C++ one: exceptions become a status and the thread's last error.
#include <algorithm>
#include <cstring>
#include <new>
#include <type_traits>

#include "tarnwick/tarnwick.h"
#include "tarnwick/tarnwick.hpp"

struct tarnwick_host {
  tarnwick::Host host;
};

struct tarnwick_media {
  tarnwick::Media media;
};

namespace {

struct FrameHolder {
  tarnwick_frame frame;  // first: the C caller's pointer is the holder's
  tarnwick::Picture picture;
};

// The C caller holds the first member; the holder is found from it.
static_assert(std::is_standard_layout_v<FrameHolder>);

thread_local std::string tLastError;
thread_local int32_t tLastResult = 0;

tarnwick_status Fail(tarnwick_status status, const std::string& message, int32_t result = 0) {
  tLastError = message;
  tLastResult = result;
  return status;
}

template <typename Body>
tarnwick_status Guard(Body body) {
  try {
    body();
    return TARNWICK_OK;
  } catch (const tarnwick::Error& e) {
    return Fail(static_cast<tarnwick_status>(e.status()), e.what(), e.result());
  } catch (const std::bad_alloc&) {
    return Fail(TARNWICK_E_MEMORY, "out of memory");
  } catch (const std::exception& e) {
    return Fail(TARNWICK_E_PLUGIN, std::string("unexpected error: ") + e.what());
  }
}

tarnwick_status Null(const char* what) {
  return Fail(TARNWICK_E_ARGUMENT, std::string(what) + " is null");
}

tarnwick_status Give(tarnwick::Picture picture, tarnwick_frame** out) {
  auto* holder = new FrameHolder{{}, std::move(picture)};
  const tarnwick::Picture& p = holder->picture;
  holder->frame = {p.width,          p.height,         p.stride,
                   p.pixel_aspect_x, p.pixel_aspect_y, p.pixels.data()};
  *out = &holder->frame;
  return TARNWICK_OK;
}

}  // namespace

extern "C" {

const char* tarnwick_version(void) { return tarnwick::version(); }
const char* tarnwick_last_error(void) { return tLastError.c_str(); }
int32_t tarnwick_last_result(void) { return tLastResult; }

tarnwick_status tarnwick_host_new(const char* plugin, tarnwick_host** out) {
  if (out == nullptr) return Null("out");
  *out = nullptr;
  return Guard([&] { *out = new tarnwick_host{tarnwick::Host(plugin ? plugin : "")}; });
}

void tarnwick_host_free(tarnwick_host* host) { delete host; }

const char* tarnwick_host_plugin_path(const tarnwick_host* host) {
  return host ? host->host.plugin_path().c_str() : "";
}

tarnwick_status tarnwick_open(tarnwick_host* host, const char* path, tarnwick_media** out) {
  if (out == nullptr) return Null("out");
  *out = nullptr;
  if (host == nullptr) return Null("host");
  if (path == nullptr) return Null("path");
  return Guard([&] { *out = new tarnwick_media{host->host.open(path)}; });
}

void tarnwick_close(tarnwick_media* media) { delete media; }

tarnwick_status tarnwick_info_get(const tarnwick_media* media, tarnwick_info* out) {
  if (media == nullptr) return Null("media");
  if (out == nullptr) return Null("out");
  const tarnwick::Info& info = media->media.info();
  *out = {};
  if (info.video) {
    const auto& v = *info.video;
    out->has_video = 1;
    out->width = v.width;
    out->height = v.height;
    out->pixel_aspect_x = v.pixel_aspect_x;
    out->pixel_aspect_y = v.pixel_aspect_y;
    out->rate = v.rate;
    out->scale = v.scale;
    out->frames = v.frames;
  }
  if (info.audio) {
    out->has_audio = 1;
    out->channels = info.audio->channels;
    out->sample_rate = info.audio->sample_rate;
    out->audio_frames = info.audio->frames;
  }
  return TARNWICK_OK;
}

tarnwick_status tarnwick_frame_get(tarnwick_media* media, int64_t n, tarnwick_frame** out) {
  if (out == nullptr) return Null("out");
  *out = nullptr;
  if (media == nullptr) return Null("media");
  tarnwick_status status = TARNWICK_OK;
  const tarnwick_status guarded = Guard([&] { status = Give(media->media.frame(n), out); });
  return guarded != TARNWICK_OK ? guarded : status;
}

tarnwick_status tarnwick_frame_at(tarnwick_media* media, double seconds, tarnwick_frame** out) {
  if (out == nullptr) return Null("out");
  *out = nullptr;
  if (media == nullptr) return Null("media");
  tarnwick_status status = TARNWICK_OK;
  const tarnwick_status guarded =
      Guard([&] { status = Give(media->media.frame_at(seconds), out); });
  return guarded != TARNWICK_OK ? guarded : status;
}

void tarnwick_frame_free(tarnwick_frame* frame) { delete reinterpret_cast<FrameHolder*>(frame); }

tarnwick_status tarnwick_audio_read(tarnwick_media* media, int64_t start, uint32_t count,
                                    float* const* channels, uint32_t* got) {
  if (got != nullptr) *got = 0;
  if (media == nullptr) return Null("media");
  if (channels == nullptr) return Null("channels");
  return Guard([&] {
    const auto read = media->media.audio(start, count);
    for (size_t c = 0; c < read.size(); ++c) {
      if (channels[c] != nullptr) std::copy(read[c].begin(), read[c].end(), channels[c]);
    }
    if (got != nullptr) *got = read.empty() ? 0 : uint32_t(read[0].size());
  });
}

}  // extern "C"
