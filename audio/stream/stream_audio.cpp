/*
 * Opens one audio stream of a file on a reader of its own and hands out its samples as float
 * channels, in sequence. Open makes the reader, finds the output that carries the stream, lets
 * SetUpAudioOutput set that output and the AudioHandler, and rewinds; a Reader exists only once
 * all of that has succeeded. Read then passes the kept position to the handler and takes the new
 * one back, and Restart sets it to 0.
 */
#include "audio/stream/stream_audio.h"

#include <cstdio>

#include "audio/audio_handler.h"
#include "audio/audio_output.h"
#include "engine/engine.h"
#include "importer/reader_calls.h"
#include "platform/utf16/utf16.h"

namespace stream_audio {

using Tarnwick::AudioHandler;
using Tarnwick::AudioOutput;

// Defined here so that the header stays free of the Windows Media and handler types.
struct Reader::State {
  com::ComPtr<IWMSyncReader> reader;
  uint16_t stream = 0;
  AudioHandler audio{kMaxAudioChannels};
  int64_t position = 0;  // where the next read starts
};

namespace {

// The reader's own words for its last failure, else its result code.
std::string ReaderReason(HRESULT hr) {
  // The description is taken first; the hexadecimal code stands in when there is none.
  std::string words = utf16::ToBytes(com::TakeErrorDescription());
  if (!words.empty()) return words;
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  return std::string("the reader answers ") + code;
}

}  // namespace

std::unique_ptr<Reader> Reader::Open(const std::u16string& path, uint16_t stream, bool besideVideo,
                                     int64_t videoHns, Refusal* refusal, std::string* error) {
  // Either out pointer may be null. The kind defaults to kUnreadable, so just the missing stream
  // and the stream that is not audio name another.
  auto fail = [&](std::string why, Refusal kind = Refusal::kUnreadable) {
    if (refusal) *refusal = kind;
    if (error) *error = std::move(why);
    return std::unique_ptr<Reader>();
  };
  // This reader's engine is a copy of its own beside the plug-in's, whose seeks need FFmpeg's one
  // log callback; this one's errors would go unreported anyway.
  wmsdk::engine::LeaveDecoderLog();
  auto state = std::make_unique<State>();
  state->stream = stream;
  com::TakeErrorDescription();  // what an earlier call left is not about this one
  HRESULT hr = WMCreateSyncReader(nullptr, 0, state->reader.ReleaseAndGetAddressOf());
  if (FAILED(hr) || !state->reader) return fail("no reader can be made: " + ReaderReason(hr));
  IWMSyncReader* reader = state->reader.Get();
  hr = reader->Open(path.c_str());
  // Tested before the general failure, which would otherwise catch this code too and lose the
  // plain reason.
  if (hr == NS_E_PROTECTED_CONTENT) return fail("the file is protected (DRM)");
  if (FAILED(hr)) return fail("the file cannot be opened: " + ReaderReason(hr));

  uint32_t output = 0;
  com::ComPtr<IWMOutputMediaProps> props;
  GUID major{};
  uint32_t count = 0;
  // The settings below go by output number, not by stream number, so the stream is translated
  // first.
  if (FAILED(reader->GetOutputNumberForStream(stream, &output)))
    return fail("the file has no stream " + std::to_string(stream), Refusal::kNoSuchStream);
  if (FAILED(reader->GetOutputProps(output, props.ReleaseAndGetAddressOf())) || !props ||
      FAILED(props->GetType(&major)) || FAILED(reader->GetOutputFormatCount(output, &count)))
    return fail("stream " + std::to_string(stream) + " cannot be asked what it holds");
  if (!(major == WMMEDIATYPE_Audio))
    return fail("stream " + std::to_string(stream) + " is not audio", Refusal::kNotAudio);

  // A length of 0 makes SetUpAudioOutput read the file's "Duration" instead.
  uint64_t lengthHns = besideVideo && videoHns > 0 ? uint64_t(videoHns) : 0;  // 0: the file's
  std::string why;
  AudioHandler& audio = state->audio;
  const AudioOutput outcome = SetUpAudioOutput(reader, output, props.Get(), count, stream,
                                               lengthHns, besideVideo, audio, why);
  if (outcome != AudioOutput::kReady) {
    switch (outcome) {
      // SetUpAudioOutput has already put the channels, width and rate into `why`.
      case AudioOutput::kNotCarried:
        break;
      case AudioOutput::kNoDuration:
        why = "the file states no length";
        break;
      case AudioOutput::kNoWaveFormat:
      case AudioOutput::kNotConvertible:
        why = "the reader gives no samples of it that can be converted";
        break;
      default:
        why = "the reader refuses its output settings";
        break;
    }
    return fail("stream " + std::to_string(stream) + " cannot be read: " + why);
  }
  // SetUpAudioOutput leaves the reader unpositioned; the handler's next position must agree with
  // this rewind.
  if (FAILED(reader->SetRange(0, 0))) return fail("the reader cannot start the stream");
  audio.nextPosition = 0;
  return std::unique_ptr<Reader>(new Reader(std::move(state)));
}

Reader::Reader(std::unique_ptr<State> state) : state_(std::move(state)) {}

Reader::~Reader() {
  if (state_->reader) Tarnwick::DropReader(state_->reader);
}

uint32_t Reader::channels() const { return state_->audio.outputChannels; }
uint32_t Reader::sampleRate() const { return state_->audio.sampleRate; }
int64_t Reader::frames() const { return state_->audio.totalFrames; }

// A start of 0 makes the handler begin at the beginning, another value makes it carry on. When a
// read fails the position stays as it was.
bool Reader::Read(uint32_t wanted, float** buffers) {
  State& s = *state_;
  if (s.audio.Read(s.reader.Get(), s.stream, s.position, wanted, buffers) != kImportDone)
    return false;
  s.position = s.audio.nextPosition;
  return true;
}

// Nothing is rewound here: the next Read passes 0, and the handler rewinds the reader then.
void Reader::Restart() { state_->position = 0; }

// Worked in double, then cut to whole units: 30000 frames at rate 30000 and scale 1001 last 1001
// seconds, which gives 10010000000.
int64_t VideoLength(int64_t frames, uint32_t rate, uint32_t scale) {
  return rate ? int64_t(double(frames) * scale / rate * 1e7) : 0;
}

}  // namespace stream_audio
