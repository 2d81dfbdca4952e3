#include "audio/audio_output.h"

#include <cstring>
#include <limits>

#include "importer/media_type_buffer.h"
#include "importer/reader_calls.h"

namespace Tarnwick {

namespace {

constexpr uint32_t kMaxAudioSampleBytes = 64u << 20;
// What real audio carries. The Windows Media codecs deliver at most 8 channels (7.1) at up to
// 96 kHz, and PCM runs to 768 kHz (the highest rate converters are built for); a header beyond
// that is damaged, and a rate of hundreds of megahertz would report hours of samples for seconds
// of data. Low rates break nothing (only 0, which positions divide by).
constexpr uint32_t kMaxAudioRate = 768'000;
constexpr uint16_t kMaxSourceChannels = 8;

// Whether the handler has a conversion for samples of this width: 1 to 4 integer bytes, 4 or 8
// float bytes. Any other width would fail every read, or read its bytes as another type.
bool ConvertibleWidth(bool isFloat, uint16_t bits) {
  return isFloat ? bits == 32 || bits == 64 : bits == 8 || bits == 16 || bits == 24 || bits == 32;
}

}  // namespace

AudioOutput SetUpAudioOutput(IWMSyncReader* reader, uint32_t output, IWMOutputMediaProps* props,
                             uint32_t count, uint16_t stream, uint64_t& lengthHns, bool besideVideo,
                             AudioHandler& audio, std::string& why) {
  const BOOL discrete = 1;
  const uint32_t speakers = kMaxAudioChannels;
  reader->SetOutputSetting(output, u"EnableDiscreteOutput", WMT_TYPE_BOOL,
                           reinterpret_cast<const uint8_t*>(&discrete), 4);
  reader->SetOutputSetting(output, u"SpeakerConfig", WMT_TYPE_DWORD,
                           reinterpret_cast<const uint8_t*>(&speakers), 4);
  ChosenFormat chosen;
  if (FAILED(ChooseFormat(
          reader, output, count,
          [](MediaTypeBuffer& m) { return m.Is(WMFORMAT_WaveFormatEx, WMMEDIASUBTYPE_PCM); },
          chosen)))
    return AudioOutput::kQueryFailed;
  if (chosen.media.empty() || !(chosen.media.type()->formattype == WMFORMAT_WaveFormatEx))
    return AudioOutput::kNoWaveFormat;

  uint8_t* block = chosen.media.Block(16);
  WaveFormatExtensible wave{};
  if (block) std::memcpy(&wave.Format, block, 16);
  const uint16_t tag = wave.Format.wFormatTag;
  if (tag == WAVE_FORMAT_EXTENSIBLE) {
    block = chosen.media.Block(sizeof(WaveFormatExtensible));
    if (block) std::memcpy(&wave, block, sizeof wave);
  }
  // Only uncompressed samples can be converted; anything else is no audio at all.
  if (!block ||
      (tag != WAVE_FORMAT_PCM && tag != WAVE_FORMAT_IEEE_FLOAT && tag != WAVE_FORMAT_EXTENSIBLE))
    return AudioOutput::kNotConvertible;

  auto header = Query<IWMHeaderInfo>(reader, IID_IWMHeaderInfo);
  if (lengthHns == 0) {
    if (!header ||
        FAILED(ReadAttribute(header.Get(), 0, u"Duration", WMT_TYPE_QWORD, &lengthHns, 8)) ||
        lengthHns == 0)
      return AudioOutput::kNoDuration;
  }
  // Beside video, the audio lasts what its own packets hold, where the reader knows it: no
  // silence after its last packet up to the last picture, and none of it cut at that picture.
  uint64_t length = lengthHns;
  if (uint64_t own = 0;
      besideVideo && header &&
      SUCCEEDED(ReadAttribute(header.Get(), stream, u"Duration", WMT_TYPE_QWORD, &own, 8)) &&
      own != 0)
    length = own;
  const uint16_t channels = wave.Format.nChannels;
  const uint32_t rate = wave.Format.nSamplesPerSec;
  const uint16_t bits = wave.Format.wBitsPerSample;
  // The reader is asked for integer samples above two channels, so the handler expects those.
  const bool asInteger = tag == WAVE_FORMAT_EXTENSIBLE && channels > 2;
  const bool isFloat =
      tag == WAVE_FORMAT_IEEE_FLOAT || (tag == WAVE_FORMAT_EXTENSIBLE && !asInteger &&
                                        wave.SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT);
  // Block sizes divide by the sample width and channel count, positions by the rate.
  if (!ConvertibleWidth(isFloat, bits) || channels == 0 || channels > kMaxSourceChannels ||
      rate == 0 || rate > kMaxAudioRate) {
    why = "its audio states " + std::to_string(channels) + " channels of " + std::to_string(bits) +
          "-bit samples at " + std::to_string(rate) + " Hz, which no audio carries";
    return AudioOutput::kNotCarried;
  }
  if (length > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) / rate)
    return AudioOutput::kNoDuration;

  if (asInteger) {
    wave.SubFormat = KSDATAFORMAT_SUBTYPE_PCM;
    std::memcpy(block + offsetof(WaveFormatExtensible, SubFormat), &wave.SubFormat, sizeof(GUID));
  }
  audio.Configure(wave, length);

  uint32_t largest = 0;
  if (FAILED(props->SetMediaType(chosen.media.type())) ||
      FAILED(reader->SetOutputProps(output, props)) ||
      FAILED(reader->GetMaxOutputSampleSize(output, &largest)))
    return AudioOutput::kFailed;
  // A block must hold at least one sample frame, and no more than we are willing to allocate.
  if (largest < channels * audio.bytesPerSample || largest > kMaxAudioSampleBytes)
    return AudioOutput::kFailed;
  audio.SetBufferSize(largest);
  if (FAILED(reader->SetReadStreamSamples(stream, 0))) return AudioOutput::kFailed;
  return AudioOutput::kReady;
}

}  // namespace Tarnwick
