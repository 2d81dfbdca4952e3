// The host: suite broker, the four suites, call records, injected failures, the frame cache.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "hostkit/hostkit.h"

namespace hostkit {

namespace {

// Plays the host for one plug-in inside this process. Suite functions get no context argument, so
// each finds its Host through this pointer, takes that Host's mutex, asks whether a failure is
// injected, does its work and records the call. Frames are owned by frames_ and counted twice:
// refs_ holds all references and hostRefs_ the host's share, so their difference is what the
// plug-in may still release. A frame whose last reference goes hands its pixels to the pool, from
// which MakeFrame draws again. The cache holds host references and is trimmed oldest first.
std::atomic<Host*> gCurrent{nullptr};

constexpr int32_t kNotFound = -1;  // what a suite answers for a bad handle or argument
constexpr int32_t kMaxSide = 1 << 16;
// The bound is inclusive: an unpadded 16384 x 16384 frame takes 65536 x 16384 bytes, exactly 1
// GiB, and is still made.
constexpr size_t kMaxFrameBytes = size_t(1) << 30;

std::string Hex(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", p);
  return text;
}

}  // namespace

const char* FnName(Fn fn) {
  // The names must stand in the order of Fn. The assertion below catches a missing or extra name
  // but not two swapped ones.
  static constexpr const char* kNames[] = {
      "GetSuiteBroker", "AcquireSuite",   "MakeFrame",        "ReleaseFrame",   "FramePixelAddress",
      "ProbeFrame",     "FrameRowStride", "StoreCachedFrame", "TicksPerSecond", "TicksForFrameRate",
  };
  static_assert(std::size(kNames) == size_t(Fn::kCount));
  const auto i = size_t(fn);
  // A value outside the table, Fn::kCount included, gives "?" instead of reading past the end.
  return i < std::size(kNames) ? kNames[i] : "?";
}

// The C side: every function finds the current host, records itself and answers for it.
struct Host::Suites {
  static Host* H() { return gCurrent.load(); }

  // The handle is only compared as a map key, never dereferenced, so a stale or made-up pointer
  // does no harm here and gives 0.
  static uint64_t SerialOf(Host* h, FrameHandle handle) {
    auto it = h->frames_.find(reinterpret_cast<const Frame*>(handle));
    return it == h->frames_.end() ? 0 : it->second->serial();
  }

  static SuiteBroker* GetSuiteBroker() {
    Host* h = H();
    if (h == nullptr) return nullptr;
    std::lock_guard lock(h->mu_);
    int32_t status = 0;
    // Injected comes first in the || so that a withheld broker still uses up the injection's skip
    // and count. Its status is dropped, since this function can only answer with a pointer.
    const bool fail = h->Injected(Fn::GetSuiteBroker, &status) || h->brokerWithheld_;
    h->Record({Fn::GetSuiteBroker, {}, {}, fail ? -1 : 0});
    return fail ? nullptr : &broker;
  }

  static int32_t AcquireSuite(const char* name, int32_t version, const void** suite) {
    Host* h = H();
    if (h == nullptr) return kNotFound;
    std::lock_guard lock(h->mu_);
    const std::string text = name ? name : "";
    int32_t status = 0;
    const void* found = nullptr;
    if (!h->Injected(Fn::AcquireSuite, &status)) {
      status = kNotFound;
      for (const auto& entry : kTable) {
        // The version must match exactly; a newer or older one is answered like an unknown name.
        if (text == entry.name && version == entry.version) {
          found = entry.suite;
          status = 0;
        }
      }
      for (const auto& withheld : h->withheldSuites_) {
        if (withheld == text) found = nullptr, status = kNotFound;
      }
    }
    // The slot is written on failure too, so the plug-in finds null there and not an old pointer.
    if (suite != nullptr) *suite = found;
    if (suite == nullptr) status = kNotFound;
    h->Record({Fn::AcquireSuite, text, {version}, status});
    return status;
  }

  static int32_t MakeFrame(FrameHandle* slot, int32_t kind, uint32_t pixelFormat, int32_t width,
                           int32_t height, int32_t reserved1, int32_t reserved2, uint32_t aspectX,
                           uint32_t aspectY) {
    Host* h = H();
    if (h == nullptr) return kNotFound;
    std::lock_guard lock(h->mu_);
    SuiteCall call{Fn::MakeFrame,
                   {},
                   {kind, pixelFormat, width, height, reserved1, reserved2, aspectX, aspectY}};
    int32_t status = 0;
    Frame* made = nullptr;
    if (slot == nullptr) {
      h->Problem("MakeFrame: no slot for the frame");
      status = kNotFound;
    } else if (!h->Injected(Fn::MakeFrame, &status)) {
      // Worked out in 64 bits because width is still unchecked: a huge width times 4 would
      // overflow int32_t. A width of 1920 with 16 bytes of padding gives 7696.
      const int64_t stride = int64_t(width) * 4 + h->rowPadding_;
      // Geometry from a file can be anything: refuse what no frame can be.
      if (pixelFormat != kPixelFormatBGRA || width <= 0 || height <= 0 || width > kMaxSide ||
          height > kMaxSide || size_t(stride) * size_t(height) > kMaxFrameBytes) {
        status = kNotFound;
      } else {
        const size_t bytes = size_t(stride) * size_t(height);
        // Trimming has to come before Take: a cached frame dropped here puts its buffer into the
        // pool, where this very request can pick it up.
        h->TrimCache(bytes);  // a frame no one else holds gives its memory to this one
        auto pixels = h->pool_.Take(bytes);
        // A known pattern shows both what the plug-in never wrote and what it wrote past a row.
        if (h->fillFrames_) std::memset(pixels.get(), Frame::kPadByte, bytes);
        auto frame =
            std::make_unique<Frame>(h->nextSerial_++, width, height, int32_t(stride), pixelFormat,
                                    aspectX, aspectY, std::move(pixels), h->fillFrames_);
        made = frame.get();
        h->frames_.emplace(made, std::move(frame));
      }
    }
    if (slot != nullptr) *slot = made ? made->handle() : nullptr;
    // The new frame's serial goes last in the recorded arguments, after the eight the plug-in
    // passed; 0 means none was made.
    call.args.push_back(made ? int64_t(made->serial()) : 0);
    call.result = status;
    h->Record(std::move(call));
    return status;
  }

  // The common shape of the frame-buffer queries: find the frame, then answer.
  template <typename Body>
  static int32_t OnFrame(Fn fn, FrameHandle handle, std::vector<int64_t> args, Body body) {
    Host* h = H();
    if (h == nullptr) return kNotFound;
    std::lock_guard lock(h->mu_);
    // The serial is read before the body runs, because ReleaseFrame's body may destroy the frame.
    args.insert(args.begin(), int64_t(SerialOf(h, handle)));
    int32_t status = 0;
    // An injected failure skips Lookup as well, so a bad handle is then not noted as a problem.
    if (!h->Injected(fn, &status)) {
      Frame* frame = h->Lookup(handle, fn);
      status = frame ? body(h, frame) : kNotFound;
    }
    h->Record({fn, {}, std::move(args), status});
    return status;
  }

  static int32_t ReleaseFrame(FrameHandle frame) {
    return OnFrame(Fn::ReleaseFrame, frame, {}, [](Host* h, Frame* f) {
      // A reference the cache or the host holds is not the plug-in's to give back.
      if (f->refs_ - f->hostRefs_ <= 0) {
        h->Problem("ReleaseFrame: frame " + std::to_string(f->serial()) +
                   " released once too often");
        return kNotFound;
      }
      // Zero is reached only when the host holds nothing, since the test above needs refs_ to
      // exceed hostRefs_. Forget destroys the frame, so f must not be touched afterwards.
      if (--f->refs_ == 0) h->Forget(f);
      return 0;
    });
  }

  static int32_t FramePixelAddress(FrameHandle frame, int32_t kind, char** address) {
    return OnFrame(Fn::FramePixelAddress, frame, {kind}, [=](Host*, Frame* f) {
      if (address == nullptr) return kNotFound;
      *address = reinterpret_cast<char*>(f->data());
      return 0;
    });
  }

  static int32_t ProbeFrame(FrameHandle frame, void* area16) {
    return OnFrame(Fn::ProbeFrame, frame, {}, [=](Host*, Frame* f) {
      if (area16 == nullptr) return kNotFound;
      // Four 32-bit words fill 16 bytes, which the plug-in's area must have room for; memcpy asks
      // no alignment of it.
      const int32_t words[4] = {f->width(), f->height(), f->stride(), int32_t(f->pixelFormat())};
      std::memcpy(area16, words, sizeof words);
      return 0;
    });
  }

  static int32_t FrameRowStride(FrameHandle frame, int32_t* stride) {
    return OnFrame(Fn::FrameRowStride, frame, {}, [=](Host*, Frame* f) {
      if (stride == nullptr) return kNotFound;
      *stride = f->stride();
      return 0;
    });
  }

  static int32_t StoreCachedFrame(uint32_t key, int32_t id, FrameHandle frame, int32_t frameNumber,
                                  int32_t reserved1, int32_t reserved2) {
    return OnFrame(
        Fn::StoreCachedFrame, frame, {key, id, frameNumber, reserved1, reserved2},
        [=](Host* h, Frame* f) {
          // Both counts rise together, so the plug-in's share stays the same: 1 and 0 become 2 and
          // 1, and it still has one release to make. Taking the new reference before dropping the
          // old entry's also keeps a frame alive when it is stored again under its own key.
          ++f->refs_;  // the cache's own reference
          ++f->hostRefs_;
          auto [it, added] = h->cache_.try_emplace({key, id, frameNumber}, CacheEntry{f, 0});
          if (!added) {
            h->cacheBytes_ -= it->second.frame->bytes();
            h->Unref(it->second.frame);
          }
          // A fresh store number makes a replaced entry the newest, so it is the last to be
          // trimmed.
          it->second = {f, h->storeCount_++};
          h->cacheBytes_ += f->bytes();
          // Called without coming bytes, so the frame just stored stays even if it alone is larger
          // than the limit.
          h->TrimCache();
          return 0;
        });
  }

  static int32_t TicksPerSecond(int64_t* ticks) {
    Host* h = H();
    if (h == nullptr) return kNotFound;
    std::lock_guard lock(h->mu_);
    int32_t status = 0;
    if (!h->Injected(Fn::TicksPerSecond, &status)) {
      if (ticks != nullptr) *ticks = kTicksPerSecond;
      status = ticks ? 0 : kNotFound;
    }
    h->Record({Fn::TicksPerSecond, {}, {}, status});
    return status;
  }

  static int32_t TicksForFrameRate(int32_t rateCode, int64_t* ticks) {
    Host* h = H();
    if (h == nullptr) return kNotFound;
    std::lock_guard lock(h->mu_);
    int32_t status = 0;
    if (!h->Injected(Fn::TicksForFrameRate, &status)) {
      const auto value = TicksForRateCode(rateCode);
      // For an unknown rate code, *ticks keeps whatever the caller had in it.
      if (value && ticks != nullptr) *ticks = *value;
      status = value && ticks ? 0 : kNotFound;
    }
    h->Record({Fn::TicksForFrameRate, {}, {rateCode}, status});
    return status;
  }

  // The tables are static, so pointers a plug-in keeps stay valid after the Host is gone; calls
  // through them then find no current host and answer kNotFound.
  static inline SuiteBroker broker{&AcquireSuite};
  static inline FrameCreatorSuite creator{&MakeFrame};
  static inline FrameBufferSuite buffer{&ReleaseFrame, &FramePixelAddress, &ProbeFrame,
                                        &FrameRowStride};
  static inline FrameCacheSuite cache{&StoreCachedFrame};
  static inline TimeSuite time{&TicksPerSecond, &TicksForFrameRate};

  struct Entry {
    const char* name;
    int32_t version;
    const void* suite;
  };
  static inline const Entry kTable[] = {
      {kFrameCreatorSuiteName, kFrameCreatorSuiteVersion, &creator},
      {kFrameBufferSuiteName, kFrameBufferSuiteVersion, &buffer},
      {kFrameCacheSuiteName, kFrameCacheSuiteVersion, &cache},
      {kTimeSuiteName, kTimeSuiteVersion, &time},
  };
};

Host::Host(ImportEntryFn fn) : entry_(fn) {
  Host* expected = nullptr;
  // The exchange claims the slot in one step, so of two Hosts built at once one throws. The
  // destructor does not run for that one, and the current Host stays in place.
  if (!gCurrent.compare_exchange_strong(expected, this)) {
    throw std::logic_error("hostkit: only one Host at a time");
  }
  // These pointers lead into this very object, which is why a Host must stay at one address while
  // the plug-in uses it.
  utilities_.GetSuiteBroker = &Suites::GetSuiteBroker;
  callbacks_.utilities = &utilities_;
  stdParms_.callbacks = &callbacks_;
}

Host::~Host() {
  {
    std::lock_guard lock(mu_);
    // Cache entries are plain pointers into frames_, so they go first; no Unref is needed because
    // frames_ owns the memory.
    cache_.clear();
    cacheBytes_ = 0;
    frames_.clear();
  }
  gCurrent.store(nullptr);
}

Host* Host::Current() { return gCurrent.load(); }

ImportResult Host::Call(ImporterSelector selector, intptr_t param1, intptr_t param2) {
  // mu_ is not held during the call, so suite calls from the plug-in's other threads are not
  // blocked until it returns.
  return entry_(selector, &stdParms_, param1, param2);
}

void Host::SetRowPadding(int32_t bytes) {
  std::lock_guard lock(mu_);
  rowPadding_ = bytes < 0 ? 0 : bytes;
}

void Host::SetFillFrames(bool fill) {
  std::lock_guard lock(mu_);
  fillFrames_ = fill;
}

void Host::WithholdBroker(bool withhold) {
  std::lock_guard lock(mu_);
  brokerWithheld_ = withhold;
}

void Host::WithholdSuite(const std::string& name) {
  std::lock_guard lock(mu_);
  withheldSuites_.push_back(name);
}

void Host::Inject(Fn fn, int32_t status, int skip, int count) {
  std::lock_guard lock(mu_);
  injections_.push_back({fn, status, skip, count});
}

void Host::ClearInjections() {
  std::lock_guard lock(mu_);
  injections_.clear();
  withheldSuites_.clear();
  brokerWithheld_ = false;
}

// The caller holds mu_. The first unspent entry for fn decides alone, so a later one for the same
// function starts counting only once the earlier is used up. With skip 2 and count 1, calls one
// and two pass, the third fails and the fourth passes. A negative count is never lowered and so
// never ends.
bool Host::Injected(Fn fn, int32_t* status) {
  for (auto& inj : injections_) {
    if (inj.fn != fn || inj.count == 0) continue;
    if (inj.skip > 0) {
      --inj.skip;
      return false;
    }
    if (inj.count > 0) --inj.count;
    *status = inj.status;
    return true;
  }
  return false;
}

void Host::SetRecordCalls(bool record) {
  std::lock_guard lock(mu_);
  recordCalls_ = record;
  // Turning recording off also discards what was already kept.
  if (!record) calls_.clear();
}

void Host::Record(SuiteCall call) {
  if (recordCalls_) calls_.push_back(std::move(call));
}

void Host::Problem(std::string text) { problems_.push_back(std::move(text)); }

std::vector<SuiteCall> Host::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::vector<SuiteCall> Host::Calls(Fn fn) const {
  std::lock_guard lock(mu_);
  std::vector<SuiteCall> out;
  for (const auto& c : calls_) {
    if (c.fn == fn) out.push_back(c);
  }
  return out;
}

size_t Host::CountCalls(Fn fn) const { return Calls(fn).size(); }

void Host::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

std::vector<std::string> Host::Problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}

size_t Host::LiveFrames() const {
  std::lock_guard lock(mu_);
  return frames_.size();
}

uint64_t Host::FramesMade() const {
  std::lock_guard lock(mu_);
  // Serials start at 1 and only a frame really made takes one, so a next serial of 4 means three
  // were made, released ones included.
  return nextSerial_ - 1;
}

Frame* Host::Lookup(FrameHandle handle, Fn fn) {
  auto it = frames_.find(reinterpret_cast<const Frame*>(handle));
  if (it == frames_.end()) {
    Problem(std::string(FnName(fn)) + ": unknown frame handle " + Hex(handle));
    return nullptr;
  }
  return it->second.get();
}

Frame* Host::Adopt(FrameHandle handle) {
  std::lock_guard lock(mu_);
  auto it = frames_.find(reinterpret_cast<const Frame*>(handle));
  if (it == frames_.end()) {
    Problem("FetchFrames: unknown frame handle " + Hex(handle) + " left in the slot");
    return nullptr;
  }
  Frame* frame = it->second.get();
  // Normally the plug-in's one reference just changes sides: counts 1 and 0 become 1 and 1. If
  // only the cache still holds the frame, at 1 and 1, a reference is added and they end at 2 and
  // 2, so the later Unref cannot take the cache's.
  if (frame->refs_ - frame->hostRefs_ <= 0) {
    Problem("FetchFrames: frame " + std::to_string(frame->serial()) +
            " left in the slot without a reference");
    ++frame->refs_;
  }
  ++frame->hostRefs_;
  return frame;
}

void Host::Unref(Frame* frame) {
  // Callers such as TrimCache already hold mu_, while others arrive without it; the mutex is
  // recursive so that both work.
  std::lock_guard lock(mu_);
  --frame->hostRefs_;
  if (--frame->refs_ == 0) Forget(frame);
}

void Host::Forget(Frame* frame) {
  const size_t bytes = frame->bytes();
  // The pixels must leave before the erase, which destroys the frame along with anything it still
  // owns.
  pool_.Give(std::move(frame->pixels_), bytes);
  frames_.erase(frame);
}

// The pointer carries no reference: it is good only while the cache or another holder keeps the
// frame.
const Frame* Host::Cached(uint32_t key, int32_t id, int32_t frameNumber) const {
  std::lock_guard lock(mu_);
  auto it = cache_.find({key, id, frameNumber});
  return it == cache_.end() ? nullptr : it->second.frame;
}

std::vector<int32_t> Host::CachedNumbers(uint32_t key, int32_t id) const {
  std::lock_guard lock(mu_);
  std::vector<int32_t> out;
  for (const auto& [k, frame] : cache_) {
    // The map is sorted by key, id and number, so the numbers come out ascending.
    if (std::get<0>(k) == key && std::get<1>(k) == id) out.push_back(std::get<2>(k));
  }
  return out;
}

size_t Host::CacheSize() const {
  std::lock_guard lock(mu_);
  return cache_.size();
}

size_t Host::CacheBytes() const {
  std::lock_guard lock(mu_);
  return cacheBytes_;
}

void Host::SetCacheByteLimit(size_t bytes) {
  std::lock_guard lock(mu_);
  cacheLimit_ = bytes;
  TrimCache();
}

void Host::TrimCache(size_t coming) {
  // With a limit of 100 and two cached frames of 40, a coming 40 makes 120, so the oldest goes and
  // 80 fits. A coming frame may empty the cache entirely.
  const size_t keep = coming == 0 ? 1 : 0;
  while (cacheLimit_ != 0 && cacheBytes_ + coming > cacheLimit_ && cache_.size() > keep) {
    auto oldest = cache_.begin();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->second.stored < oldest->second.stored) oldest = it;
    }
    // The size is read before Unref, which may destroy the frame.
    cacheBytes_ -= oldest->second.frame->bytes();
    Unref(oldest->second.frame);
    cache_.erase(oldest);
  }
}

void Host::DropCache(uint32_t key) {
  std::lock_guard lock(mu_);
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (std::get<0>(it->first) == key) {
      cacheBytes_ -= it->second.frame->bytes();
      Unref(it->second.frame);
      // erase gives back the next entry, so the loop must not advance again in this branch.
      it = cache_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace hostkit
