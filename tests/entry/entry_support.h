// Calling the entry as a host would, with records filled by hand.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "entry/entry.h"
#include "host/host.h"
#include "platform/tolk/tolk.h"

namespace entrytest {

inline constexpr uint8_t kFill = 0xA5;

// A record of every byte `kFill`, as a host that never cleared its memory would pass it.
template <class Record>
Record Filled() {
  Record record;
  std::memset(static_cast<void*>(&record), kFill, sizeof record);
  return record;
}

template <class Record>
bool Untouched(const Record& record) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
  for (size_t i = 0; i < sizeof record; ++i)
    if (bytes[i] != kFill) return false;
  return true;
}

inline intptr_t P(const void* p) { return reinterpret_cast<intptr_t>(p); }

// A packed field by value: the checks must not bind a reference to a misaligned field.
template <class T>
T Val(T value) {
  return value;
}

inline ImportResult Entry(ImporterSelector selector, intptr_t param1 = 0, intptr_t param2 = 0) {
  static HostStdParms stdParms{};
  return xImportEntry(selector, &stdParms, param1, param2);
}

// Takes the alert routine's place: keeps each text, sets the flag as the real one does, and
// answers `rethrow`.
class AlertRecorder {
 public:
  explicit AlertRecorder(bool rethrow = false) {
    Tolk::testing::SetAlertHandler(
        [this, rethrow](std::atomic<bool>& alerted, const std::string& text) {
          texts.push_back(text);
          alerted = true;
          return rethrow;
        });
  }
  ~AlertRecorder() { Tolk::testing::SetAlertHandler({}); }
  AlertRecorder(const AlertRecorder&) = delete;
  AlertRecorder& operator=(const AlertRecorder&) = delete;

  std::vector<std::string> texts;
};

// "0x" and the address in lower-case hex, as the alerts print it.
inline std::string Hex(const void* p) {
  char text[32];
  std::snprintf(text, sizeof text, "0x%jx", static_cast<uintmax_t>(reinterpret_cast<uintptr_t>(p)));
  return text;
}

}  // namespace entrytest
