/*
 * Carries out the caller's requests on an open file: its range, the type and mode of each output,
 * and reading sample by sample. Requests that need the file take mutex_ and answer
 * NS_E_INVALID_REQUEST when none is open. A new range or mode only marks outputs as unpositioned;
 * the next GetNextSample positions its output and then takes a stored packet or a decoded sample.
 * The outputs share one demuxer, so a read first stops the read-ahead of the others and selects
 * its own stream.
 */
#include "engine/reader/sync_reader.h"

#include <cstring>
#include <mutex>
#include <string_view>

#include "engine/decode/decode_errors.h"
#include "engine/demux/compressed.h"
#include "engine/engine.h"
#include "engine/stats.h"

namespace wmsdk::engine {

namespace {

// Number and bitrate are copied in and constant, so the getters need no lock and no reader.
class StreamConfig final : public com::ComObject<StreamConfig, IWMStreamConfig> {
 public:
  StreamConfig(uint16_t number, uint32_t bitrate) : number_(number), bitrate_(bitrate) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IWMStreamConfig) return Give(this, out);
    return E_NOINTERFACE;
  }
  HRESULT GetStreamNumber(uint16_t* number) override {
    if (!number) return E_POINTER;
    *number = number_;
    return S_OK;
  }
  HRESULT GetBitrate(uint32_t* bitrate) override {
    if (!bitrate) return E_POINTER;
    *bitrate = bitrate_;
    return S_OK;
  }

 private:
  friend ComObject;
  ~StreamConfig() = default;
  const uint16_t number_;
  const uint32_t bitrate_;
};

// A snapshot of the streams: it stays valid whatever happens to the reader afterwards.
class Profile final : public com::ComObject<Profile, IWMProfile> {
 public:
  explicit Profile(std::vector<std::pair<uint16_t, uint32_t>> streams)
      : streams_(std::move(streams)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (iid == IID_IUnknown || iid == IID_IWMProfile) return Give(this, out);
    return E_NOINTERFACE;
  }
  HRESULT GetStreamCount(uint32_t* count) override {
    if (!count) return E_POINTER;
    *count = static_cast<uint32_t>(streams_.size());
    return S_OK;
  }
  // The index counts from 0 in the order of the reader's outputs and is not a stream number. Each
  // call makes a new object.
  HRESULT GetStream(uint32_t index, IWMStreamConfig** config) override {
    if (!config) return E_POINTER;
    *config = nullptr;
    if (index >= streams_.size()) return E_INVALIDARG;
    *config = new StreamConfig(streams_[index].first, streams_[index].second);
    return S_OK;
  }

 private:
  friend ComObject;
  ~Profile() = default;
  const std::vector<std::pair<uint16_t, uint32_t>> streams_;
};

}  // namespace

SyncReader::SyncReader() : pool_(std::make_shared<BufferPool>()) {
  ++stats::liveReaders;
  Register();
}

SyncReader::~SyncReader() {
  Unregister();  // before anything goes: the release looks at it no more
  CloseLocked();
  --stats::liveReaders;
}

HRESULT STDMETHODCALLTYPE SyncReader::QueryInterface(REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  if (iid == IID_IUnknown || iid == IID_IWMSyncReader)
    return Give(static_cast<IWMSyncReader*>(this), out);
  if (iid == IID_IWMHeaderInfo) return Give(static_cast<IWMHeaderInfo*>(this), out);
  if (iid == IID_IWMReaderIdle) return Give(static_cast<IWMReaderIdle*>(this), out);
  // Unlike the interfaces above, the profile is a separate object, made anew on each request, and
  // it needs an open file.
  if (iid == IID_IWMProfile) {
    std::lock_guard lock(mutex_);
    if (!file_) return NS_E_INVALID_REQUEST;
    std::vector<std::pair<uint16_t, uint32_t>> streams;
    for (const auto& o : outputs_) streams.emplace_back(o.facts.number, o.facts.bitrate);
    *out = static_cast<IWMProfile*>(new Profile(std::move(streams)));
    return S_OK;
  }
  return E_NOINTERFACE;
}

// Does nothing to the file when none is open, but forgets the listener either way. The order
// matters: read-ahead uses the demuxer, so it stops first, then the decoders go, and only then
// does the demuxer close.
void SyncReader::CloseLocked() {
  listener_ = nullptr;
  tellListener_ = false;
  if (!file_) return;
  StopReadAhead(true);
  outputs_.clear();  // decoders and converters with them
  demux_.Close();
  file_.reset();
  --stats::openReaders;
}

HRESULT SyncReader::Close() {
  std::lock_guard lock(mutex_);
  if (!file_) return NS_E_INVALID_REQUEST;
  CloseLocked();
  return S_OK;
}

// Only video decoders read ahead here. GetNextSample spares the output it is about to read and
// lets the others keep their frames; a new range discards them, as they belong to the old
// position.
void SyncReader::StopReadAhead(bool discard, const Output* except) {
  for (auto& o : outputs_)
    if (&o != except && o.video) o.video->StopAhead(discard);
}

Output* SyncReader::OutputFor(uint16_t stream) {
  for (auto& o : outputs_)
    if (o.facts.number == stream) return &o;
  return nullptr;
}

// Output numbers are indexes into outputs_, from 0, while streams go by the number in their facts.
// The distance of an Output from the start of the vector therefore gives its output number.
Output* SyncReader::OutputAt(uint32_t output) {
  return output < outputs_.size() ? &outputs_[output] : nullptr;
}

HRESULT SyncReader::SetRange(uint64_t start, int64_t duration) {
  std::lock_guard lock(mutex_);
  ++stats::setRangeCalls;
  if (!file_) return NS_E_INVALID_REQUEST;
  if (duration < 0 || start > static_cast<uint64_t>(INT64_MAX / 2)) return E_INVALIDARG;
  rangeStart_ = start;
  // A duration of 0 means no end. Start 50 with duration 20 gives the end 70: a sample at 69 is
  // still given, one at 70 is not.
  rangeEnd_ = duration > 0 ? std::optional(static_cast<int64_t>(start) + duration) : std::nullopt;
  StopReadAhead(true);
  // Nothing is moved yet. Each output is positioned by its own next read, so a failure to position
  // shows up there and not in this call.
  for (auto& o : outputs_) o.phase = ReadPhase::kUnpositioned;
  return S_OK;
}

HRESULT SyncReader::GetNextSample(uint16_t stream, INSSBuffer** sample, uint64_t* time,
                                  uint64_t* duration, uint32_t* flags, uint32_t* output,
                                  uint16_t* streamOut) {
  if (!sample) return E_POINTER;
  *sample = nullptr;
  std::lock_guard lock(mutex_);
  if (!file_) return NS_E_INVALID_REQUEST;
  Output* o = OutputFor(stream);
  if (!o) return E_INVALIDARG;
  Used();
  // Another stream's read-ahead would read the demuxer under this read.
  StopReadAhead(false, o);
  demux_.Select(o->facts.avIndex);
  if (o->phase == ReadPhase::kUnpositioned) {
    // A decoder that cannot be opened fails every read, never one and then the next on none.
    if (HRESULT hr = Position(*o); FAILED(hr)) {
      o->phase = ReadPhase::kUnpositioned;
      return hr;
    }
  }
  uint64_t t = 0, d = 0;
  uint32_t f = 0;
  // Stored packets are given when the caller asked for them, when the stream is neither video nor
  // audio, or when its facts carry no codec. This is the opposite of the `decoded` test in
  // PositionAt; the two must agree, or an output would be positioned for one way of reading and
  // read in the other.
  if (o->settings.compressed || o->facts.kind == StreamKind::kOther || !o->facts.codec) {
    CompressedPacket c = NextCompressed(demux_, o->facts);
    if (!c.packet) return NS_E_NO_MORE_SAMPLES;
    t = static_cast<uint64_t>(c.time);
    d = static_cast<uint64_t>(c.duration);
    f = c.key ? WM_SF_CLEANPOINT : 0;
    *sample = PacketSample(pool_, *file_, o->facts.number, c.packet.get());
  } else {
    SampleBytes decoded;
    const HRESULT hr = o->facts.kind == StreamKind::kVideo
                           ? o->video->Read(o->settings.video, *pool_, rangeEnd_, &decoded)
                           : o->audio->Next(*pool_, &decoded);
    if (FAILED(hr)) return hr;
    t = decoded.time;
    d = decoded.duration;
    f = decoded.flags;
    *sample = MakeSample(pool_, std::move(decoded.bytes), nullptr, std::move(decoded.decodeErrors));
  }
  // The end is exclusive and compared with the sample's start time alone, so a sample that starts
  // before it is given even if its duration runs past it.
  if (rangeEnd_ && t >= static_cast<uint64_t>(*rangeEnd_)) {
    (*sample)->Release();
    *sample = nullptr;
    return NS_E_NO_MORE_SAMPLES;
  }
  if (o->phase == ReadPhase::kPositioned) f |= WM_SF_DISCONTINUITY;
  // The phase moves on only once a sample is really given. A read that fails or passes the end
  // leaves kPositioned in place, so the next sample given still carries the discontinuity flag.
  o->phase = ReadPhase::kReading;
  if (time) *time = t;
  if (duration) *duration = d;
  if (flags) *flags = f;
  if (output) *output = static_cast<uint32_t>(o - outputs_.data());
  if (streamOut) *streamOut = o->facts.number;
  return S_OK;
}

HRESULT SyncReader::GetStreamSelected(uint16_t stream, WMStreamSelection* selection) {
  if (!selection) return E_POINTER;
  // There is no deselecting: a stream of the open file answers WMT_ON, and an unknown number gets
  // E_INVALIDARG from WithStream.
  return WithStream(stream, [&](Output&) {
    *selection = WMT_ON;
    return S_OK;
  });
}

HRESULT SyncReader::SetReadStreamSamples(uint16_t stream, BOOL compressed) {
  return WithStream(stream, [&](Output& o) {
    // Any nonzero BOOL counts as on. Asking for the mode already set leaves the position and the
    // read-ahead alone.
    const bool want = compressed != 0;
    // The new mode starts at the current range.
    if (o.settings.compressed != want) {
      StopReadAhead(true);
      o.phase = ReadPhase::kUnpositioned;
    }
    o.settings.compressed = want;
    return S_OK;
  });
}

HRESULT SyncReader::SetOutputSetting(uint32_t output, const char16_t* name, WMAttrType type,
                                     const uint8_t* value, uint16_t length) {
  // A null value is a pointer error only when the length claims bytes; null with length 0 falls
  // through to E_INVALIDARG below.
  if (!name || (!value && length)) return E_POINTER;
  const std::u16string_view setting(name);
  uint32_t v = 0;
  if ((type != WMT_TYPE_BOOL && type != WMT_TYPE_DWORD) || length != 4 || !value)
    return E_INVALIDARG;
  // Copied because a byte pointer need not be aligned for a uint32_t.
  std::memcpy(&v, value, 4);
  return WithOutput(output, [&](Output& o) {
    if (setting == u"EnableDiscreteOutput") {
      o.settings.discrete = v != 0;
      // Until the caller picks a type, the output follows the first format offered under the new
      // switch. After SetOutputProps has succeeded, its choice stays.
      if (!o.settings.typeChosen) {
        const auto formats = Formats(o);
        if (!formats.empty()) ApplyType(o, formats[0]);
      }
      return S_OK;
    }
    if (setting == u"SpeakerConfig") {
      o.settings.speakerConfig = v;
      return S_OK;
    }
    return E_INVALIDARG;
  });
}

HRESULT SyncReader::GetOutputCount(uint32_t* count) {
  if (!count) return E_POINTER;
  std::lock_guard lock(mutex_);
  if (!file_) return NS_E_INVALID_REQUEST;
  *count = static_cast<uint32_t>(outputs_.size());
  return S_OK;
}

HRESULT SyncReader::GetOutputProps(uint32_t output, IWMOutputMediaProps** props) {
  if (!props) return E_POINTER;
  *props = nullptr;
  return WithOutput(output, [&](Output& o) {
    *props = MakeOutputProps(o.facts.major, o.settings.current);
    return S_OK;
  });
}

HRESULT SyncReader::SetOutputProps(uint32_t output, IWMOutputMediaProps* props) {
  if (!props) return E_POINTER;
  auto type = ReadMediaType(props);  // outside the lock: the object may be anyone's
  if (!type) return E_INVALIDARG;
  return WithOutput(output, [&](Output& o) {
    if (HRESULT hr = ApplyType(o, *type); FAILED(hr)) return hr;
    // Set only after the type was accepted, so a refused one does not stop EnableDiscreteOutput
    // from applying the first format.
    o.settings.typeChosen = true;
    return S_OK;
  });
}

HRESULT SyncReader::GetOutputFormatCount(uint32_t output, uint32_t* count) {
  if (!count) return E_POINTER;
  return WithOutput(output, [&](Output& o) {
    *count = static_cast<uint32_t>(Formats(o).size());
    return S_OK;
  });
}

HRESULT SyncReader::GetOutputFormat(uint32_t output, uint32_t index, IWMOutputMediaProps** props) {
  if (!props) return E_POINTER;
  *props = nullptr;
  return WithOutput(output, [&](Output& o) {
    // The list is built again on each call, so the index refers to the formats offered now, which
    // may differ from those GetOutputFormatCount counted if a setting changed in between.
    auto formats = Formats(o);
    if (index >= formats.size()) return E_INVALIDARG;
    *props = MakeOutputProps(o.facts.major, std::move(formats[index]));
    return S_OK;
  });
}

HRESULT SyncReader::GetOutputNumberForStream(uint16_t stream, uint32_t* output) {
  if (!output) return E_POINTER;
  return WithStream(stream, [&](Output& o) {
    *output = static_cast<uint32_t>(&o - outputs_.data());
    return S_OK;
  });
}

HRESULT SyncReader::GetMaxOutputSampleSize(uint32_t output, uint32_t* max) {
  if (!max) return E_POINTER;
  return WithOutput(output, [&](Output& o) {
    *max = MaxSampleSize(o);
    return S_OK;
  });
}

HRESULT CreateSyncReader(IWMSyncReader** reader) {
  if (!reader) return E_POINTER;
  // A damaged file is an answer, not something to print on the host's standard error.
  static std::once_flag quiet;
  // FFmpeg's log level holds for the whole process. It is set with the first reader only, so a
  // level the host sets later is not overwritten by further readers.
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  *reader = new SyncReader();
  return S_OK;
}

void LeaveDecoderLog() { DecodeErrors::LeaveLog(); }

}  // namespace wmsdk::engine
