// One frame number into one host frame. Frame N shows the last picture stamped at or before its
// start (allowing for stamps that run late): a seek asks the reader for the picture on screen
// there; reading on from frame N - 1 takes the pictures up to that time, the last of them, or
// shows N - 1's picture again when none is that early. Either way a frame gets the same picture.
// Each picture's pixels are copied once, straight into the host frame, and its sample goes back
// to the reader before the next is read.
#include "video/frame_fetcher.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "importer/failure_trace.h"
#include "importer/reader_calls.h"
#include "platform/vellum/vellum.h"
#include "video/decode_trace.h"

namespace Tarnwick {
namespace {

// A request fewer frames than this past the last one reads on, decoding and caching the frames
// between; a farther one seeks.
constexpr uint64_t kCatchUpFrames = 5;

// A sample that reports success without a buffer is no picture.
HRESULT ReadPicture(IWMSyncReader* reader, uint16_t stream, com::ComPtr<INSSBuffer>& sample,
                    uint64_t& time) {
  const HRESULT hr = NextSample(reader, stream, sample, time);
  if (SUCCEEDED(hr) && sample)
    failure_trace::TraceDamage(failure_trace::kDamagedPicture, time, DecodeErrorsOf(sample.Get()));
  return SUCCEEDED(hr) && !sample ? E_POINTER : hr;
}

// A picture the plug-in holds itself: one to show again, taken back from the host's frame after
// its sample went back to the reader.
class HeldPicture final : public com::ComObject<HeldPicture, INSSBuffer> {
 public:
  explicit HeldPicture(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_INSSBuffer)
      return Give(static_cast<INSSBuffer*>(this), out);
    return E_NOINTERFACE;
  }
  HRESULT GetBufferAndLength(uint8_t** buffer, uint32_t* length) override {
    if (!buffer || !length) return E_POINTER;
    *buffer = bytes_.data();
    *length = uint32_t(bytes_.size());
    return S_OK;
  }

 private:
  friend ComObject;
  ~HeldPicture() = default;
  std::vector<uint8_t> bytes_;
};

}  // namespace

uint64_t FrameFetcher::ShownFrame(uint64_t n) const {
  const int32_t count = source_.frameCount;
  return count > 0 && n >= uint64_t(int64_t(count)) ? uint64_t(int64_t(count) - 1) : n;
}

ImportResult FrameFetcher::Fetch(int64_t time, int64_t ticksPerFrame, FrameHandle* slot) {
  if (!source_.reader || ticksPerFrame <= 0 || !host_.cache || !host_.buffers || !slot)
    return kImportFailed;
  std::lock_guard hold(place_.busy);
  // A time before the start is the first frame.
  const uint64_t n = time < 0 ? 0 : uint64_t(time / ticksPerFrame);

  // Frame numbers compare unsigned and wrap, so a fresh object (last = -1) reads frame 0 on.
  while (n > uint64_t(lastRequested_) + 1 && n < uint64_t(lastRequested_) + kCatchUpFrames) {
    lastRequested_ = int64_t(uint64_t(lastRequested_) + 1);
    FrameHandle frame = nullptr;
    bool refused = false;
    if (FAILED(Decode(&frame, uint64_t(lastRequested_), true, refused))) {
      if (frame) host_.buffers->ReleaseFrame(frame);
      return kImportFailed;
    }
    host_.cache->StoreCachedFrame(host_.cacheKey, host_.cacheId, frame,
                                  int32_t(uint32_t(uint64_t(lastRequested_))), 0, 0);
    host_.buffers->ReleaseFrame(frame);
  }

  const bool follows = n == uint64_t(lastRequested_) + 1;
  bool seekRefused = false;
  const HRESULT hr = Decode(slot, n, follows, seekRefused);
  // A refused seek for a request that does not follow leaves the last request standing.
  if (seekRefused && !follows) return kImportFailed;
  ImportResult result = kImportFailed;
  if (SUCCEEDED(hr)) {
    host_.cache->StoreCachedFrame(host_.cacheKey, host_.cacheId, *slot, int32_t(uint32_t(n)), 0, 0);
    result = kImportDone;
  }
  lastRequested_ = int64_t(n);
  return result;
}

FrameFetcher::Step FrameFetcher::Choose(uint64_t shown, bool followsRequest) const {
  if (!followsRequest) return Step::kSeek;
  switch (place_.state) {
    case VideoPlace::State::kShowing:
      // The last frame again, past the end.
      if (shown == place_.frame) return place_.shown ? Step::kAgain : Step::kSeek;
      // The picture on screen stays unless the one read past it is the frame's.
      if (shown == place_.frame + 1 &&
          (place_.shown || (place_.next && OnScreenAt(shown, place_.nextTime))))
        return Step::kReadOn;
      return Step::kSeek;
    case VideoPlace::State::kPositioned:
      return shown == place_.frame ? Step::kRead : Step::kSeek;
    case VideoPlace::State::kUnknown:
      return Step::kSeek;
  }
  return Step::kSeek;
}

bool FrameFetcher::OnScreenAt(uint64_t shown, uint64_t pictureTime) const {
  return pictureTime <= geometry::LatestStampFor(shown, source_.rate);
}

HRESULT FrameFetcher::Reach(uint64_t shown, Step step, Target& target, bool& seekRefused) {
  HRESULT status = S_OK;
  HRESULT shownStatus = S_OK;  // a picture read but not shown still moves the place
  switch (step) {
    case Step::kAgain:
      ++place_.showings;
      return Show(place_.shown.Get(), target);
    case Step::kReadOn:
      shownStatus = ReadOn(shown, target);
      break;
    case Step::kSeek: {
      place_.Forget();
      // A frame after the latest stamp shows the last picture, as reading on to it does: the
      // count reaches up to half a frame past that stamp by the first pictures' spacing, which
      // pictures stamped back (decoded, but with no slot of their own) can make far wider than
      // the reader's own reach past its last picture.
      uint64_t at = geometry::FrameStartTime(shown, source_.rate);
      if (source_.lastPictureTime > 0) at = std::min(at, source_.lastPictureTime);
      status = source_.reader->SetRange(at, 0);
      seekRefused = FAILED(status);
      if (seekRefused) return status;
      [[fallthrough]];
    }
    case Step::kRead: {
      place_.Forget();
      // Kept: whether the next frame shows it too is known once the picture after it is read.
      uint64_t time = 0;
      status = ReadPicture(source_.reader, source_.stream, place_.shown, time);
      if (FAILED(status)) return status;
      place_.showings = 1;
      shownStatus = Show(place_.shown.Get(), target);
      break;
    }
  }
  place_.state = VideoPlace::State::kShowing;
  place_.frame = shown;
  return FAILED(shownStatus) ? shownStatus : status;
}

HRESULT FrameFetcher::ReadOn(uint64_t shown, Target& target) {
  // The frame shows the picture on screen until a later one within it comes. Each picture goes
  // into the host's frame before the next is read, and its sample back to the reader, which
  // makes the next in its bytes: one picture is held at a time, not three. Pictures that a
  // later one supersedes within the frame are overwritten; one past its time waits for its own
  // frame. At the stream's end the last picture stays.
  VideoPlace& p = place_;
  const bool keep = p.showings > 1;
  bool fresh = false;  // a picture of its own
  if (!p.next || !OnScreenAt(shown, p.nextTime)) {
    const HRESULT status = Show(p.shown.Get(), target);
    if (FAILED(status)) return status;
  }
  if (!keep) p.shown.Reset();
  for (;;) {
    if (!p.next && FAILED(ReadPicture(source_.reader, source_.stream, p.next, p.nextTime))) {
      p.next.Reset();
      break;
    }
    if (!OnScreenAt(shown, p.nextTime)) break;
    p.shown = std::move(p.next);
    fresh = true;
    const HRESULT status = Show(p.shown.Get(), target);
    if (FAILED(status)) return status;
    if (!keep) p.shown.Reset();
  }
  p.showings = fresh ? 1 : p.showings + 1;
  // Does the next frame show this picture again (the stream ended, or the picture read past it
  // comes later still)? Then it is kept, taken back from the host's frame where it went.
  const uint64_t after = shown + 1;
  const bool again = !p.next || ShownFrame(after) != after || !OnScreenAt(after, p.nextTime);
  if (!again)
    p.shown.Reset();
  else if (!p.shown)
    KeepShown(target);
  return S_OK;
}

HRESULT FrameFetcher::Decode(FrameHandle* slot, uint64_t frameNumber, bool followsRequest,
                             bool& seekRefused) {
  if (!slot || !source_.reader || !source_.rate.valid() || host_.width <= 0 || host_.height <= 0 ||
      !host_.creator || !host_.buffers)
    return E_UNEXPECTED;
  const int64_t startCount = decode_trace::StartTimer();
  const uint64_t shown = ShownFrame(frameNumber);
  Target target{slot};
  const HRESULT status = Reach(shown, Choose(shown, followsRequest), target, seekRefused);
  if (FAILED(status)) return status;
  decode_trace::StopTimerAndTrace(startCount, shown);
  return status;
}

HRESULT FrameFetcher::Show(INSSBuffer* picture, Target& target) const {
  // The sample must hold every row the copy reads; a shorter one is refused, not overrun. What
  // the host's frame calls refuse is a plain failure: they say no more than that.
  uint8_t* pixels = nullptr;
  uint32_t length = 0;
  if (!picture || FAILED(picture->GetBufferAndLength(&pixels, &length)) || !pixels)
    return NS_E_INVALID_DATA;
  const uint32_t sourceRowBytes = length / uint32_t(host_.height);
  if (uint64_t(sourceRowBytes) < uint64_t(host_.width) * 4) return NS_E_INVALID_DATA;

  if (!target.address) {
    FrameHandle* slot = target.slot;
    *slot = nullptr;
    if (host_.creator->MakeFrame(slot, kFrameKind, host_.pixelFormat, host_.width, host_.height, 0,
                                 0, host_.aspectX, host_.aspectY) < 0 ||
        !*slot)
      return E_FAIL;
    int32_t area[4] = {};
    char* address = nullptr;
    if (host_.buffers->ProbeFrame(*slot, area) < 0 ||
        host_.buffers->FrameRowStride(*slot, &target.stride) < 0 ||
        host_.buffers->FramePixelAddress(*slot, kFrameKind, &address) < 0 || !address)
      return E_FAIL;
    target.address = address;
  }
  if (VL_CopyAndSetAlpha(pixels, sourceRowBytes, target.address, target.stride, kVellumCopyBGRA,
                         host_.width, host_.height, float(255 / 255.0)) < 0)
    return E_FAIL;
  return S_OK;
}

void FrameFetcher::KeepShown(const Target& target) {
  // Without the memory for it, the next frame seeks the picture instead.
  if (!target.address) return;
  const size_t rowBytes = size_t(host_.width) * 4;
  std::vector<uint8_t> rows;
  try {
    rows.resize(rowBytes * size_t(host_.height));
  } catch (const std::bad_alloc&) {
    return;
  }
  for (int32_t y = 0; y < host_.height; ++y)
    std::memcpy(rows.data() + size_t(y) * rowBytes,
                target.address + ptrdiff_t(y) * ptrdiff_t(target.stride), rowBytes);
  place_.shown.Attach(new HeldPicture(std::move(rows)));
}

}  // namespace Tarnwick
