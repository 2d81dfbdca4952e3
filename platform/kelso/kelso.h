// kelso: UTF-16 strings and their conversions, the localiser, the trace facility, thread ids.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

using UTF16String = std::u16string;

namespace kelso {

namespace utility {
// The port's "standard wide string" stays UTF-16: wchar_t is 32-bit here.
using WideString = std::u16string;
WideString UTF16ToWstring(const UTF16String& text);
// UTF-8; lone surrogates U+DC80..U+DCFF come back as the raw bytes they stand for.
std::string UTF16to8(const UTF16String& text);
// Bytes that are not UTF-8 travel as lone surrogates U+DC80..U+DCFF.
UTF16String UTF8to16(std::string_view bytes);
}  // namespace utility

namespace config {
class Localizer {
 public:
  static Localizer& Get();
  // The translation of `key` ("$$$/Path=Default"), or the text after "=" when there is none.
  UTF16String GetText(const char* key) const;

  // Tests (and a host) may add or clear translations.
  void SetTranslation(std::string_view key, UTF16String text);
  void ClearTranslations();

 private:
  Localizer() = default;
};
}  // namespace config

namespace debug {
// Settings come from KELSO_TRACE ("Cat:level,Other:level") at first use, or from SetTrace.
// Lines go to standard error, or to the file named by KELSO_TRACE_FILE.
void Trace(const char* line);
bool TraceEnabled(const unsigned char* category, int32_t level, bool flag);
int32_t TraceChangeCount();
void SetTrace(std::string_view settings);  // replaces the settings; moves the change count

namespace testing {
// Receives every traced line instead of the usual sink; empty restores it.
void SetTraceSink(std::function<void(std::string_view)> sink);
void SetTraceChangeCount(int32_t count);
int32_t TraceEnabledCalls();
}  // namespace testing
}  // namespace debug

namespace threads {
uint32_t GetCurrentThreadID();
namespace testing {
void SetThreadIdOverride(std::optional<uint32_t> id);
}
}  // namespace threads

}  // namespace kelso
