#include "importer/failure_trace.h"

#include <string>

#include "platform/com/com.h"
#include "platform/kelso/kelso.h"

namespace Tarnwick::failure_trace {
namespace {
constexpr char kCategory[] = "Tarnwick";
}  // namespace

std::string TakeReaderReason() { return kelso::utility::UTF16to8(com::TakeErrorDescription()); }

void ClearReaderReason() { com::TakeErrorDescription(); }

void Trace(const char* request, ImportResult result, const std::string& reason) {
  // Failures are rare: the settings are asked every time, unlike the per-frame trace.
  if (reason.empty() ||
      !kelso::debug::TraceEnabled(reinterpret_cast<const unsigned char*>(kCategory), kLevel, true))
    return;
  // One line whatever the reason holds: a file name may hold a line break.
  std::string words = reason;
  for (char& c : words)
    if (c == '\r' || c == '\n') c = ' ';
  const std::string line = "<" + std::to_string(kelso::threads::GetCurrentThreadID()) + "> <" +
                           kCategory + "> <" + std::to_string(kLevel) + "> " + request +
                           " failed (result " + std::to_string(result) + "): " + words + "\r\n";
  kelso::debug::Trace(line.c_str());
}

}  // namespace Tarnwick::failure_trace
