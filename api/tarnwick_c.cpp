// The C interface over the C++ one: exceptions become a status and the thread's last error.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <new>
#include <type_traits>

#include "tarnwick/tarnwick.h"
#include "tarnwick/tarnwick.hpp"

// Carries C calls over to the C++ objects behind opaque handles. A host opens media, and media
// yields stream details, frames and sound. Work that may throw runs inside Guard, which turns an
// exception into a status and leaves its message and result code in per-thread storage for the
// caller to fetch. Handles and frames are allocated here, so each goes back through its own free
// or close function.
struct tarnwick_host {
  tarnwick::Host host;
};

struct tarnwick_media {
  tarnwick::Media media;
  // The list the C caller's strings point into, made once and kept until the media goes.
  std::mutex listing;
  // Empty means not fetched yet, which differs from a fetched list with no streams in it.
  std::optional<std::vector<tarnwick::AudioStream>> streams;
  // The lock covers only the first fetch. The reference outlives it, which works because the list
  // is never changed once set. If the fetch throws, the list stays unset and the next call tries
  // again.
  const std::vector<tarnwick::AudioStream>& Streams() {
    std::lock_guard lock(listing);
    if (!streams) streams = media.audio_streams();
    return *streams;
  }
};

namespace {

// Keeps the pixels alive for as long as the C caller holds the frame, whose data pointer leads
// into the picture.
struct FrameHolder {
  tarnwick_frame frame;  // first: the C caller's pointer is the holder's
  tarnwick::Picture picture;
};

// The C caller holds the first member; the holder is found from it.
static_assert(std::is_standard_layout_v<FrameHolder>);

// Success clears neither value, so they describe this thread's latest failure, not its latest
// call.
thread_local std::string tLastError;
thread_local int32_t tLastResult = 0;

// The default result of 0 wipes the code of an earlier failure, so message and result always
// belong together.
tarnwick_status Fail(tarnwick_status status, const std::string& message, int32_t result = 0) {
  tLastError = message;
  tLastResult = result;
  return status;
}

template <typename Body>
tarnwick_status Guard(Body body) {
  // Handlers are tried in order: bad_alloc has to precede its base std::exception, or running out
  // of memory would be reported as TARNWICK_E_PLUGIN.
  try {
    body();
    return TARNWICK_OK;
  } catch (const tarnwick::Error& e) {
    // Converts by number, so the C++ Status values and the C constants must stay equal.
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

// The pixel pointer is taken from the holder's picture, after the move. The allocation can throw,
// so call this inside Guard; out is written last and stays null on failure.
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
// The pointer leads into this thread's string, so a later failure on the same thread can
// invalidate it.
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

tarnwick_status tarnwick_audio_stream_count(tarnwick_media* media, uint32_t* count) {
  if (count != nullptr) *count = 0;
  if (media == nullptr) return Null("media");
  if (count == nullptr) return Null("count");
  return Guard([&] { *count = uint32_t(media->Streams().size()); });
}

tarnwick_status tarnwick_audio_stream_get(tarnwick_media* media, uint32_t index,
                                          tarnwick_audio_stream* out) {
  if (media == nullptr) return Null("media");
  if (out == nullptr) return Null("out");
  // The least a caller's struct must hold: everything up to the end of number.
  constexpr size_t kLeast = offsetof(tarnwick_audio_stream, number) + sizeof(uint32_t);
  // The size is read before anything is written, so the caller must set it beforehand.
  if (out->size < kLeast) {
    return Fail(TARNWICK_E_ARGUMENT, "the stream's size is " + std::to_string(out->size) +
                                         ": set it to sizeof(tarnwick_audio_stream)");
  }
  return Guard([&] {
    const auto& streams = media->Streams();
    // The index counts from 0 and is separate from the stream's number: with two streams, index 2
    // fails with "audio stream 2 of 2 asked for".
    if (index >= streams.size()) {
      throw tarnwick::Error(tarnwick::Error::Status::argument,
                            "audio stream " + std::to_string(index) + " of " +
                                std::to_string(streams.size()) + " asked for");
    }
    // Which is chosen moves; the rest, and the strings, stay.
    bool chosen = false;
    // Asks the media afresh because the kept list still has the choice as it was when first
    // fetched. Streams are matched by number, not by position.
    for (const auto& now : media->media.audio_streams())
      if (now.number == streams[index].number) chosen = now.is_chosen;
    const tarnwick::AudioStream& a = streams[index];
    tarnwick_audio_stream full{};
    // Keeps the caller's own size, which the copy below would otherwise overwrite.
    full.size = out->size;
    full.number = a.number;
    full.language = a.language.c_str();
    full.language_name = a.language_name.c_str();
    full.codec = a.codec.c_str();
    full.codec_long_name = a.codec_long_name.c_str();
    full.channels = a.channels;
    full.sample_rate = a.sample_rate;
    full.frames = a.frames;
    full.is_default = a.is_default;
    full.is_chosen = chosen;
    full.error = a.error.c_str();
    // Copies the smaller of the two sizes: a caller with a shorter struct gets just the leading
    // fields, and bytes beyond a longer one's known part stay untouched. New fields therefore
    // belong at the end.
    std::memcpy(out, &full, std::min<size_t>(out->size, sizeof full));
  });
}

tarnwick_status tarnwick_audio_choose(tarnwick_media* media, uint32_t number,
                                      const char* language) {
  if (media == nullptr) return Null("media");
  return Guard([&] { media->media.choose_audio({number, language ? language : ""}); });
}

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
  // Guard ignores what its body returns, so Give's status comes out through this variable. If the
  // body throws, it still says OK and guarded carries the failure.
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

// The cast back relies on frame being the holder's first member, so only pointers handed out by
// Give may come here. The pixels go too; null does nothing.
void tarnwick_frame_free(tarnwick_frame* frame) { delete reinterpret_cast<FrameHolder*>(frame); }

tarnwick_status tarnwick_audio_read(tarnwick_media* media, int64_t start, uint32_t count,
                                    float* const* channels, uint32_t* got) {
  if (got != nullptr) *got = 0;
  if (media == nullptr) return Null("media");
  if (channels == nullptr) return Null("channels");
  return Guard([&] {
    const auto read = media->media.audio(start, count);
    for (size_t c = 0; c < read.size(); ++c) {
      // A null entry skips that channel. The array needs an entry for each channel read, and each
      // buffer room for the samples returned.
      if (channels[c] != nullptr) std::copy(read[c].begin(), read[c].end(), channels[c]);
    }
    // The first channel's length stands for all of them; with no channels the count is 0.
    if (got != nullptr) *got = read.empty() ? 0 : uint32_t(read[0].size());
  });
}

}  // extern "C"
