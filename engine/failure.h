// Why an engine call failed, in a user's words, left for the caller on the calling thread
// (GetErrorInfo takes it). File names are bytes; they travel as UTF-16, as every string that
// crosses the interfaces does.
#pragma once

#include <cstdint>
#include <string>

#include "engine/utf16_path.h"
#include "platform/com/com.h"

namespace wmsdk::engine {

// Answers `hr`, leaving `reason` as the thread's error description.
inline HRESULT Refuse(HRESULT hr, const std::string& reason) {
  com::SetErrorDescription(Utf16FromPath(reason));
  return hr;
}

// A count or offset for a person to read: 9917 as "9,917".
inline std::string Grouped(uint64_t n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

}  // namespace wmsdk::engine
