// The formats an output offers and the one it is set to.
#include <algorithm>
#include <cstdlib>

#include "engine/decode/scale.h"
#include "engine/reader/sync_reader.h"

namespace wmsdk::engine {

namespace {

// Bounds for what a file may declare, checked before anything is allocated.
inline constexpr int32_t kMaxDimension = 16384;
inline constexpr int64_t kMaxPixels = int64_t{8192} * 8192;  // a 256 MiB frame at 32 bits
bool SaneSize(int64_t width, int64_t height) {
  height = height < 0 ? -height : height;
  return width > 0 && height > 0 && width <= kMaxDimension && height <= kMaxDimension &&
         width * height <= kMaxPixels;
}

// The decoded formats a video output offers, in order.
struct VideoFormat {
  GUID subtype;
  AVPixelFormat pixelFormat;
  uint16_t bitCount;
};
const VideoFormat kVideoFormats[] = {
    {WMMEDIASUBTYPE_RGB32, AV_PIX_FMT_BGRA, 32},
    {WMMEDIASUBTYPE_RGB24, AV_PIX_FMT_BGR24, 24},
};

}  // namespace

std::vector<MediaType> SyncReader::Formats(const Output& o) const {
  std::vector<MediaType> formats;
  const AVCodecParameters* par = o.facts.stream->codecpar;
  if (!o.facts.codec) return formats;
  if (o.facts.kind == StreamKind::kVideo) {
    if (!SaneSize(par->width, par->height)) return formats;
    for (const auto& f : kVideoFormats)
      formats.push_back(VideoType(f.subtype, f.bitCount, par->width, par->height, o.facts.bitrate,
                                  o.facts.avgTimePerFrame));
  } else if (o.facts.kind == StreamKind::kAudio) {
    if (par->sample_rate <= 0 || o.facts.sourceChannels == 0 ||
        o.facts.sourceChannels > kMaxChannels)
      return formats;
    // Without discrete output the decoder mixes down to stereo.
    const bool discrete = o.settings.discrete && o.facts.sourceChannels > 2;
    const uint16_t channels =
        discrete ? o.facts.sourceChannels : std::min<uint16_t>(o.facts.sourceChannels, 2);
    const auto rate = static_cast<uint32_t>(par->sample_rate);
    formats.push_back(
        AudioType(false, o.facts.sourceBits, channels, rate, discrete, o.facts.sourceMask));
    formats.push_back(AudioType(true, 32, channels, rate, discrete, o.facts.sourceMask));
  }
  return formats;
}

void SyncReader::ResetConverters(Output& o) {
  if (o.video) o.video->ResetConverter();
  if (o.audio) o.audio->SetShape(o.settings.audio);
}

HRESULT SyncReader::ApplyType(Output& o, const MediaType& type) {
  const WMMediaType& r = type.Record();
  if (!(r.majortype == o.facts.major)) return NS_E_INVALID_OUTPUT_FORMAT;
  if (o.facts.kind == StreamKind::kVideo) {
    const auto* vih = type.FormatAs<VideoInfoHeader>();
    if (!(r.formattype == WMFORMAT_VideoInfo) || !vih) return NS_E_INVALID_OUTPUT_FORMAT;
    const auto& bmi = vih->bmiHeader;
    const VideoFormat* match = nullptr;
    for (const auto& f : kVideoFormats)
      if (f.subtype == r.subtype && f.bitCount == bmi.biBitCount) match = &f;
    if (!match || !SaneSize(bmi.biWidth, bmi.biHeight)) return NS_E_INVALID_OUTPUT_FORMAT;
    o.settings.video = {match->pixelFormat, match->bitCount, bmi.biWidth, bmi.biHeight};
  } else if (o.facts.kind == StreamKind::kAudio) {
    const auto* wf = type.FormatAs<WaveFormatEx>();
    if (!(r.formattype == WMFORMAT_WaveFormatEx) || !wf) return NS_E_INVALID_OUTPUT_FORMAT;
    bool isFloat = wf->wFormatTag == WAVE_FORMAT_IEEE_FLOAT;
    if (wf->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
      const auto* ext = type.FormatAs<WaveFormatExtensible>();
      if (!ext) return NS_E_INVALID_OUTPUT_FORMAT;
      if (ext->SubFormat == KSDATAFORMAT_SUBTYPE_IEEE_FLOAT) {
        isFloat = true;
      } else if (!(ext->SubFormat == KSDATAFORMAT_SUBTYPE_PCM)) {
        return NS_E_INVALID_OUTPUT_FORMAT;
      }
    } else if (wf->wFormatTag != WAVE_FORMAT_PCM && !isFloat) {
      return NS_E_INVALID_OUTPUT_FORMAT;
    }
    const uint16_t bits = wf->wBitsPerSample;
    const bool bitsOk =
        isFloat ? bits == 32 : (bits == 8 || bits == 16 || bits == 24 || bits == 32);
    const bool channelsOk =
        wf->nChannels == o.facts.sourceChannels || (wf->nChannels >= 1 && wf->nChannels <= 2);
    if (!bitsOk || !channelsOk ||
        wf->nSamplesPerSec != static_cast<uint32_t>(o.facts.stream->codecpar->sample_rate))
      return NS_E_INVALID_OUTPUT_FORMAT;
    o.settings.audio = {isFloat, bits, wf->nChannels, wf->nSamplesPerSec};
  } else {
    return NS_E_INVALID_OUTPUT_FORMAT;
  }
  ResetConverters(o);
  o.settings.current = type;
  return S_OK;
}

uint32_t SyncReader::MaxSampleSize(const Output& o) const {
  if (o.facts.kind == StreamKind::kVideo)
    return BitmapStride(o.settings.video.width, o.settings.video.bitCount) *
           static_cast<uint32_t>(std::abs(o.settings.video.height));
  if (o.facts.kind == StreamKind::kAudio)
    return static_cast<uint32_t>(kMaxAudioBlockFrames) * o.settings.audio.BlockAlign();
  return 0;
}

}  // namespace wmsdk::engine
