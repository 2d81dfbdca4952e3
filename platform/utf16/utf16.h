// UTF-16 text and the byte strings Linux names files with. Bytes that are not UTF-8 travel as
// lone surrogates U+DC80..U+DCFF and come back as the same bytes, so any name round-trips. The
// platform stand-ins and the reader engine share this one codec.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace utf16 {

// UTF-8 to UTF-16; every byte that is not part of well-formed UTF-8 becomes U+DC00 + byte.
std::u16string FromBytes(std::string_view bytes);

// UTF-16 to bytes: U+DC80..U+DCFF give back the bytes they stand for; any other lone surrogate
// becomes U+FFFD.
std::string ToBytes(std::u16string_view text);
// The same, but a lone surrogate that stands for no byte makes the whole text unusable: nullopt.
std::optional<std::string> ToBytesExact(std::u16string_view text);

// WTF-8, the form Windows names take as bytes: UTF-8 that also encodes lone surrogates, so that
// every UTF-16 name (Windows allows unpaired surrogates) has one byte form and comes back whole.
std::string ToWtf8(std::u16string_view text);
// nullopt for bytes that are not WTF-8 (a surrogate pair encoded as two halves included).
std::optional<std::u16string> FromWtf8(std::string_view bytes);

}  // namespace utf16
