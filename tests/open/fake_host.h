// A host reduced to what the open asks of it: a suite broker with the four suites, and a time
// suite whose answers a test sets.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/host.h"

namespace openhost {

struct Settings {
  int64_t ticksPerSecond = 705600000;
  std::map<int32_t, int64_t> ticksForRate = {
      {kFrameRate23976, 29429400}, {kFrameRate2997, 23546400}, {kFrameRate5994, 11773200}};
  std::set<std::string> missingSuites;  // AcquireSuite fails for these names
  bool noBroker = false;
  bool throwInBroker = false;
};

Settings& settings();
std::vector<int32_t>& rateCodesAsked();

// The HostStdParms of the fake host.
HostStdParms* StdParms();
const TimeSuite* Time();

}  // namespace openhost
