// One helper per selector: the host fills the record, calls the entry and keeps the answer.
#include <algorithm>
#include <bit>
#include <limits>

#include "hostkit/hostkit.h"

namespace hostkit {

namespace {

constexpr int kMaxChannels = 32;
constexpr size_t kGuard = 16;  // elements past each audio buffer that must stay as they were
constexpr uint32_t kGuardBits = 0x7FC0BEEF;  // a quiet NaN nobody computes

intptr_t Addr(const void* p) { return reinterpret_cast<intptr_t>(p); }

}  // namespace

// The plug-in gets a record to fill even when the caller passes null. The copy is made whatever
// the result.
ImportResult Host::Startup(StartupRecord* record) {
  StartupRecord local{};
  const ImportResult r = Call(kSelStartup, Addr(&local), 0);
  if (record != nullptr) *record = local;
  return r;
}

ImportResult Host::Shutdown() { return Call(kSelShutdown, 0, 0); }

ImportResult Host::DescribeFormat(int32_t index, FormatDescriptionRecord* record) {
  return Call(kSelDescribeFormat, index, Addr(record));
}

ImportResult Host::Open(File& file) {
  // Zero means no key yet. A File opened again keeps its first key, and only the shared counter
  // needs the lock.
  if (file.cacheKey == 0) {
    std::lock_guard lock(mu_);  // files may be opened on several threads
    file.cacheKey = nextCacheKey_++;
  }
  // `open.path` points into this string, so it must outlive the call.
  const std::u16string path = PathToUtf16(file.path);
  FileHandleRecord handle{};
  handle.fileHandle = file.fileHandle;
  FileOpenRecord open{};
  open.path = path.c_str();
  open.privateData = file.privateData;
  open.frameCacheKey = file.cacheKey;
  const ImportResult r = Call(kSelOpenFile, Addr(&handle), Addr(&open));
  // Handle and private data are taken back even after a failure, since the plug-in may have
  // changed either. Info from an earlier open no longer counts.
  file.privateData = open.privateData;
  file.fileHandle = handle.fileHandle;
  file.haveInfo = false;
  return r;
}

ImportResult Host::FileInfo(File& file) {
  FileInfoRecord info{};
  info.privateData = file.privateData;
  const ImportResult r = Call(kSelFileInfo, 0, Addr(&info));
  file.privateData = info.privateData;
  file.info = info;
  // The record is stored in any case; this flag alone tells whether it may be relied on.
  file.haveInfo = r == kImportDone;
  return r;
}

ImportResult Host::FrameSize(File& file, int32_t* width, int32_t* height) {
  FrameSizeRecord size{};
  size.privateData = file.privateData;
  const ImportResult r = Call(kSelFrameSize, Addr(&size), 0);
  if (width != nullptr) *width = size.width;
  if (height != nullptr) *height = size.height;
  return r;
}

ImportResult Host::PixelFormat(File& file, int32_t index, uint32_t* format) {
  PixelFormatRecord record{};
  record.privateData = file.privateData;
  const ImportResult r = Call(kSelPixelFormat, index, Addr(&record));
  if (format != nullptr) *format = record.pixelFormat;
  return r;
}

FetchResult Host::FetchFrame(File& file, int64_t n) {
  // Asked for on first need. After a failure `haveInfo` stays false, so the next fetch asks again.
  if (!file.haveInfo) FileInfo(file);
  const uint32_t rate = file.info.videoRate, scale = file.info.videoScale;
  if (!file.haveInfo || !file.info.hasVideo || rate == 0 || scale == 0) {
    FetchResult none;
    none.result = kImportFailed;  // the host cannot place frame n without a rate
    return none;
  }
  // The time is the middle of the frame, away from its edges: at 25 / 1, frame 10 spans 0.40 to
  // 0.44 s and is asked for at 0.42 s.
  return FetchAt(file, FrameTime(n, rate, scale));
}

FetchResult Host::FetchAt(File& file, int64_t time) {
  FrameHandle slot = nullptr;
  FrameRequestRecord request{};
  request.privateData = file.privateData;
  request.time = time;
  request.frameSlot = &slot;
  FetchResult out;
  out.time = time;
  out.result = Call(kSelFetchFrames, 0, Addr(&request));
  // Whatever is in the slot now is the host's, success or not.
  if (slot != nullptr) {
    if (Frame* frame = Adopt(slot)) out.frame = FrameRef(this, frame);
  }
  return out;
}

// A negative `channels` means as many as the file reports. Samples the plug-in leaves unwritten
// still hold `fill` in the answer.
AudioResult Host::ReadAudio(File& file, int64_t start, uint32_t frames, int channels, float fill) {
  if (channels < 0) {
    if (!file.haveInfo) FileInfo(file);
    const uint32_t told = file.info.audioChannels;  // a packed field: copied, not bound
    // The minimum is taken while the count is unsigned, so a huge value becomes 32 rather than a
    // negative int.
    channels = int(std::min<uint32_t>(told, kMaxChannels));
  }
  channels = std::clamp(channels, 0, kMaxChannels);
  const float guard = std::bit_cast<float>(kGuardBits);
  std::vector<std::vector<float>> buffers(static_cast<size_t>(channels));
  std::vector<float*> pointers;
  for (auto& b : buffers) {
    b.assign(size_t(frames), fill);
    // For 1000 frames the buffer has 1016 elements, the last 16 holding the guard. The plug-in is
    // told of 1000 only.
    b.resize(size_t(frames) + kGuard, guard);
    // These pointers hold through the call because no buffer is resized until it has returned.
    pointers.push_back(b.data());
  }
  AudioRequestRecord request{};
  request.start = start;
  request.framesWanted = frames;
  request.channelBuffers = pointers.data();
  request.privateData = file.privateData;
  AudioResult out;
  out.result = Call(kSelReadAudio, 0, Addr(&request));
  for (auto& b : buffers) {
    for (size_t i = frames; i < b.size(); ++i) {
      // Compared as bits, because a NaN is unequal even to itself as a float. One changed element
      // in any channel sets `overrun`.
      if (std::bit_cast<uint32_t>(b[i]) != kGuardBits) out.overrun = true;
    }
    // The guards are cut off, so callers see exactly `frames` samples per channel.
    b.resize(size_t(frames));
  }
  out.channels = std::move(buffers);
  return out;
}

// Unlike Close, this leaves the private data and the info in place.
ImportResult Host::Release(File& file) {
  return Call(kSelReleaseReaders, 0, Addr(file.privateData));
}

ImportResult Host::Close(File& file) {
  const ImportResult r = Call(kSelCloseFile, 0, Addr(file.privateData));
  // The object is gone either way: the plug-in destroys it after CloseFile.
  file.privateData = nullptr;
  file.haveInfo = false;
  // The key itself stays in the File, so a later Open passes the same one.
  DropCache(file.cacheKey);
  return r;
}

}  // namespace hostkit
