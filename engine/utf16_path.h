// Paths cross the reader interfaces as UTF-16. Linux names files with bytes: bytes that are not
// UTF-8 travel as lone surrogates U+DC80-U+DCFF. Windows names them in UTF-16, held as WTF-8.
// Either way every name a user can give round-trips.
#pragma once

#include <optional>
#include <string>

namespace wmsdk::engine {

// The file-system bytes of a zero-terminated UTF-16 path; nullopt for a null pointer or a lone
// surrogate outside U+DC80-U+DCFF.
std::optional<std::string> PathFromUtf16(const char16_t* path);
// The UTF-16 form of file-system bytes (invalid UTF-8 bytes become U+DC80-U+DCFF).
std::u16string Utf16FromPath(const std::string& path);

}  // namespace wmsdk::engine
