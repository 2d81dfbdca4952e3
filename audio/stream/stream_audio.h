// One audio stream of a file, chosen by its number, read through the Windows Media reader and
// delivered as the plug-in delivers the stream it chooses itself: the same output settings, the
// same conversion to 32-bit float, the same host channels and length. For a host that offers a
// choice the host records cannot carry. Plain types only: a program that sees this header sees
// nothing else of the reader.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace stream_audio {

class Reader {
 public:
  // Why a stream cannot be read.
  enum class Refusal {
    kNoSuchStream,  // the file has no stream of that number
    kNotAudio,      // it is video, script commands, ...
    kUnreadable,    // the file or the stream cannot be read (the words say why)
  };
  // Opens `path` (UTF-16, as the host hands it to the plug-in) and sets up audio stream `stream`
  // (the file's own number), to the length the plug-in would give it: beside video (as the
  // plug-in opened the file: `besideVideo`), what its own packets hold, else `videoHns`, the
  // video's length; alone, the file's length. Null with `refusal` and `error` set, in a user's
  // words, when the stream cannot be read so.
  static std::unique_ptr<Reader> Open(const std::u16string& path, uint16_t stream, bool besideVideo,
                                      int64_t videoHns, Refusal* refusal, std::string* error);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  uint32_t channels() const;  // delivered, in the host's order (at most six)
  uint32_t sampleRate() const;
  int64_t frames() const;
  // `wanted` sample frames, one buffer per channel, from where the last read ended (the start
  // at first); silence past the end. False when the reader gives no more samples before the
  // end.
  bool Read(uint32_t wanted, float** buffers);
  // Back to the start: the next read starts at sample frame 0.
  void Restart();

 private:
  struct State;
  explicit Reader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The length of `frames` video frame slots at `rate` / `scale` frames a second, in 100-ns units,
// as Open takes it; 0 without a rate.
int64_t VideoLength(int64_t frames, uint32_t rate, uint32_t scale);

}  // namespace stream_audio
