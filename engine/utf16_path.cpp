/*
 * Converts paths between UTF-16 and file-system bytes; a null pointer is answered before the
 * converter sees it.
 */
#include "engine/utf16_path.h"

#include "platform/utf16/utf16.h"

namespace wmsdk::engine {

std::optional<std::string> PathFromUtf16(const char16_t* path) {
  if (!path) return std::nullopt;
  return utf16::ToBytesExact(path);
}

std::u16string Utf16FromPath(const std::string& path) { return utf16::FromBytes(path); }

}  // namespace wmsdk::engine
