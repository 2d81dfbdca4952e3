#include "engine/utf16_path.h"

#include "platform/utf16/utf16.h"

namespace wmsdk::engine {

#ifdef _WIN32
// Windows names files in UTF-16, lone surrogates allowed: WTF-8 keeps every name whole.
std::optional<std::string> PathFromUtf16(const char16_t* path) {
  if (!path) return std::nullopt;
  return utf16::ToWtf8(path);
}

std::u16string Utf16FromPath(const std::string& path) {
  return utf16::FromWtf8(path).value_or(utf16::FromBytes(path));
}
#else
std::optional<std::string> PathFromUtf16(const char16_t* path) {
  if (!path) return std::nullopt;
  return utf16::ToBytesExact(path);
}

std::u16string Utf16FromPath(const std::string& path) { return utf16::FromBytes(path); }
#endif

}  // namespace wmsdk::engine
