// Whether a decoder met damage: FFmpeg's video decoders conceal it and go on, and say so only in
// their log (the WMV 8 decoder's "Error at MB"). While a watch lives, errors that a decoder logs
// on its thread are counted; other threads and other watches are not disturbed.
#pragma once

#include <cstdarg>
#include <string>

namespace wmsdk::engine {

class DecodeErrors {
 public:
  DecodeErrors();
  ~DecodeErrors();
  DecodeErrors(const DecodeErrors&) = delete;
  DecodeErrors& operator=(const DecodeErrors&) = delete;

  bool seen() const { return count_ > 0; }
  int count() const { return count_; }
  const std::string& first() const { return first_; }  // the first error's line, as logged
  void Count(const char* format, va_list args);
  // From now on no watch takes FFmpeg's log callback (engine.h's LeaveDecoderLog).
  static void LeaveLog();

 private:
  DecodeErrors* outer_;
  int count_ = 0;
  std::string first_;
};

}  // namespace wmsdk::engine
