// The video half of a frame request, from a frame number to a host frame in the cache: which
// picture the frame shows, whether reading on or a seek reaches it, the one copy of its pixels
// into a host frame, and the store. It is handed only what it uses of the open file.
#pragma once

#include <cstdint>
#include <mutex>

#include "host/host.h"
#include "importer/geometry.h"
#include "platform/com/com.h"
#include "platform/wmsdk/wmsdk.h"

namespace Tarnwick {

// Where the video reader stands between frame requests: what reading on may go on from. Its
// pictures go when the reader, unread for a while, lets its decoders go: the next request then
// seeks, which shows the same picture.
struct VideoPlace final : IWMReaderIdleListener {
  enum class State {
    kUnknown,     // anywhere: the next frame seeks
    kPositioned,  // a range starts at `frame`'s time: the next sample is the picture it shows
    kShowing,     // `shown` is on screen at `frame`; the reader goes on after it
  };
  State state = State::kUnknown;
  uint64_t frame = 0;
  // The picture on screen at `frame`, kept only while a later frame may show it again: once it
  // is in the host's frame, playback needs only the picture read past it.
  com::ComPtr<INSSBuffer> shown;
  com::ComPtr<INSSBuffer> next;  // read past `frame`'s time, not shown yet
  uint64_t nextTime = 0;
  // Frames in a row the picture on screen has filled. Where the one before stayed for several,
  // the next is kept while the picture after it is read (it may well stay too), rather than taken
  // back from the host's frame.
  uint32_t showings = 0;
  // Held through each request and each change from the host's side; the reader's idle call
  // only tries it, so neither waits on the other.
  std::mutex busy;

  void Positioned(uint64_t n) {
    Forget();
    state = State::kPositioned;
    frame = n;
  }
  void Forget() {
    state = State::kUnknown;
    shown.Reset();
    next.Reset();
    showings = 0;
  }
  bool OnReaderIdle() override {
    std::unique_lock hold(busy, std::try_to_lock);
    if (!hold) return false;
    if (state == State::kShowing) Forget();  // a place without pictures stays
    return true;
  }
};

// The video stream as the open configured it.
struct VideoSource {
  IWMSyncReader* reader = nullptr;
  uint16_t stream = 0;
  geometry::FrameRate rate;
  int32_t frameCount = 0;        // frames from it on show the last one; 0 or less: no bound
  uint64_t lastPictureTime = 0;  // the latest stamp; a frame after it seeks there (0: none)
};

// How host frames are made, and where a fetched one is stored.
struct HostFrames {
  const FrameCreatorSuite* creator = nullptr;
  const FrameBufferSuite* buffers = nullptr;
  const FrameCacheSuite* cache = nullptr;
  uint32_t cacheKey = 0;
  int32_t cacheId = 0;
  int32_t width = 0;
  int32_t height = 0;
  uint32_t pixelFormat = 0;
  uint32_t aspectX = 1;
  uint32_t aspectY = 1;
};

class FrameFetcher {
 public:
  // `place` and `lastRequested` live in the open file and outlast the fetcher.
  FrameFetcher(const VideoSource& source, const HostFrames& host, VideoPlace& place,
               int64_t& lastRequested)
      : source_(source), host_(host), place_(place), lastRequested_(lastRequested) {}

  // The host's request for the frame at `time` (host ticks): a request a few frames past the
  // last one reads on, storing the frames between; any other that does not follow it seeks.
  ImportResult Fetch(int64_t time, int64_t ticksPerFrame, FrameHandle* slot);

  // Frame `frameNumber` into `slot`, read on from the place where it follows the frame shown,
  // else from a seek. The reader's failure, or E_UNEXPECTED before an open has set the
  // geometry, NS_E_INVALID_DATA for a sample too short for it, E_FAIL where the host's frame
  // calls fail.
  HRESULT Decode(FrameHandle* slot, uint64_t frameNumber) {
    std::lock_guard hold(place_.busy);
    bool seekRefused = false;
    return Decode(slot, frameNumber, true, seekRefused);
  }

  // The frame that stands for `n`: past the end, the last one.
  uint64_t ShownFrame(uint64_t n) const;

 private:
  enum class Step {
    kAgain,   // the picture on screen
    kReadOn,  // the pictures after it, up to the frame's time
    kRead,    // the next picture: a range starts at the frame
    kSeek,    // a range set at the frame, then its picture
  };

  // The host frame a request fills: made for its first picture, which a later picture within
  // the same frame overwrites.
  struct Target {
    FrameHandle* slot;
    char* address = nullptr;
    int32_t stride = 0;
  };

  // The one choice between reading on and seeking. A request that does not follow the one before
  // seeks whatever the place, and so does one whose picture is no longer held.
  Step Choose(uint64_t shown, bool followsRequest) const;
  HRESULT Decode(FrameHandle* slot, uint64_t frameNumber, bool followsRequest, bool& seekRefused);
  HRESULT Reach(uint64_t shown, Step step, Target& target, bool& seekRefused);
  HRESULT ReadOn(uint64_t shown, Target& target);
  // Whether `picture` is the next one on screen at frame `shown`.
  bool OnScreenAt(uint64_t shown, uint64_t pictureTime) const;
  // `picture`'s pixels into the target, made first where it is not yet.
  HRESULT Show(INSSBuffer* picture, Target& target) const;
  // The picture shown, taken back from the host's frame, for the next frame to show too.
  void KeepShown(const Target& target);

  const VideoSource source_;
  const HostFrames host_;
  VideoPlace& place_;
  int64_t& lastRequested_;
};

}  // namespace Tarnwick
