// UTF-16 <-> UTF-8 with surrogate escapes, so that file names that are not UTF-8 survive a trip.
#include "platform/kelso/kelso.h"
#include "platform/utf16/utf16.h"

namespace kelso::utility {

WideString UTF16ToWstring(const UTF16String& text) { return text; }

std::string UTF16to8(const UTF16String& text) { return utf16::ToBytes(text); }

UTF16String UTF8to16(std::string_view bytes) { return utf16::FromBytes(bytes); }

}  // namespace kelso::utility
