/*
 * Hands FFmpeg's decoder errors to the newest watch on the logging thread, then passes each
 * message on to FFmpeg's default log. Watches nest through outer_, so they must end in reverse
 * order on the thread that made them.
 */
#include "engine/decode/decode_errors.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "engine/ffmpeg.h"

namespace wmsdk::engine {

namespace {

thread_local DecodeErrors* watching = nullptr;
std::atomic<bool> leaveLog{false};

bool FromDecoder(void* avcl) {
  if (!avcl) return false;
  // FFmpeg's logging contexts hold a pointer to their AVClass as first member.
  const AVClass* c = *static_cast<const AVClass**>(avcl);
  if (!c) return false;
  const AVClassCategory category = c->get_category ? c->get_category(avcl) : c->category;
  return category == AV_CLASS_CATEGORY_DECODER;
}

void Log(void* avcl, int level, const char* format, va_list args) {
  if (watching && level <= AV_LOG_ERROR && FromDecoder(avcl)) {
    va_list copy;
    // Formatting uses up a va_list, and the default callback still needs args.
    va_copy(copy, args);
    watching->Count(format, copy);
    va_end(copy);
  }
  av_log_default_callback(avcl, level, format, args);
}

}  // namespace

DecodeErrors::DecodeErrors() : outer_(watching) {
  static std::once_flag installed;
  // Once installed the callback stays, so LeaveLog has effect only before the first watch.
  if (!leaveLog.load(std::memory_order_relaxed))
    std::call_once(installed, [] { av_log_set_callback(&Log); });
  watching = this;
}

void DecodeErrors::LeaveLog() { leaveLog = true; }

DecodeErrors::~DecodeErrors() { watching = outer_; }

void DecodeErrors::Count(const char* format, va_list args) {
  // Later errors raise the count but are not formatted.
  if (count_++ > 0 || !format) return;
  char line[256];
  std::vsnprintf(line, sizeof line, format, args);
  first_ = line;
  while (!first_.empty() && (first_.back() == '\n' || first_.back() == ' ')) first_.pop_back();
}

}  // namespace wmsdk::engine
