/*
 * Stands in for the host: a chain of static structs leads from the standard parameters through
 * callbacks and utilities to the suite broker, which hands out suites by name and version. The
 * functions read the shared settings at call time, so a test can change an answer after the
 * pointers are passed on.
 */
#include "tests/open/fake_host.h"

#include <stdexcept>
#include <vector>

namespace openhost {

namespace {

int32_t TicksPerSecond(int64_t* ticks) {
  *ticks = settings().ticksPerSecond;
  return 0;
}

int32_t TicksForFrameRate(int32_t code, int64_t* ticks) {
  // Recorded before the lookup, so codes without an answer are listed too. Those yield 0 ticks and
  // still return success.
  rateCodesAsked().push_back(code);
  auto it = settings().ticksForRate.find(code);
  *ticks = it == settings().ticksForRate.end() ? 0 : it->second;
  return 0;
}

// These three are zero-filled: they can be acquired, but hold no functions to call.
FrameCreatorSuite gCreator{};
FrameBufferSuite gBuffer{};
FrameCacheSuite gCache{};
TimeSuite gTime{&TicksPerSecond, &TicksForFrameRate};

int32_t AcquireSuite(const char* name, int32_t version, const void** suite) {
  if (settings().throwInBroker) throw std::runtime_error("broker");
  *suite = nullptr;
  if (settings().missingSuites.count(name)) return -1;
  const std::string n = name;
  if (n == kFrameCreatorSuiteName && version == kFrameCreatorSuiteVersion) *suite = &gCreator;
  if (n == kFrameBufferSuiteName && version == kFrameBufferSuiteVersion) *suite = &gBuffer;
  if (n == kFrameCacheSuiteName && version == kFrameCacheSuiteVersion) *suite = &gCache;
  if (n == kTimeSuiteName && version == kTimeSuiteVersion) *suite = &gTime;
  // An unknown name or a wrong version leaves the pointer null and fails.
  return *suite ? 0 : -1;
}

SuiteBroker gBroker{&AcquireSuite};
SuiteBroker* GetSuiteBroker() { return settings().noBroker ? nullptr : &gBroker; }

HostUtilities gUtilities{{}, &GetSuiteBroker};
HostCallbacks gCallbacks{{}, &gUtilities};
HostStdParms gParms{{}, &gCallbacks};

}  // namespace

Settings& settings() {
  static Settings s;
  return s;
}

std::vector<int32_t>& rateCodesAsked() {
  static std::vector<int32_t> codes;
  return codes;
}

HostStdParms* StdParms() { return &gParms; }
const TimeSuite* Time() { return &gTime; }

}  // namespace openhost
