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

namespace {

// One line whatever `words` hold (a file name may hold a line break), when the level is traced.
// Failures and damage are rare: the settings are asked every time, unlike the per-frame trace.
void TraceLine(const std::string& head, const std::string& words) {
  if (words.empty() ||
      !kelso::debug::TraceEnabled(reinterpret_cast<const unsigned char*>(kCategory), kLevel, true))
    return;
  std::string text = words;
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  const std::string line = "<" + std::to_string(kelso::threads::GetCurrentThreadID()) + "> <" +
                           kCategory + "> <" + std::to_string(kLevel) + "> " + head + text + "\r\n";
  kelso::debug::Trace(line.c_str());
}

}  // namespace

void Trace(const char* request, ImportResult result, const std::string& reason) {
  TraceLine(std::string(request) + " failed (result " + std::to_string(result) + "): ", reason);
}

void TraceDamage(const char* head, uint64_t time, const std::string& what) {
  TraceLine(head + std::to_string(time) + ": ", what);
}

}  // namespace Tarnwick::failure_trace
