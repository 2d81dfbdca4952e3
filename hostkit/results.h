// What a plug-in's answers mean to a person, and where the plug-in says why it failed. Shared by
// the program and the embedding library, so that each says the same of the same failure.
#pragma once

#include <string>
#include <vector>

#include "host/host.h"
#include "hostkit/trace_capture.h"

namespace hostkit {

// The request a result answers: a failure that has no meaning of its own is told by it.
enum class Request { Open, Info, Fetch, Audio, Describe };

// "<meaning>[: <reason>] (result N)". With a `reason` (the plug-in's own words), the reason
// stands in for the general text.
std::string ResultMessage(Request request, ImportResult result, const std::string& reason = {});

// The reason the plug-in traced for a failed request (`request` as the trace names it: "Open"
// writes "Open failed (result 31): <reason>"); the last such line at level 1, else empty.
std::string TracedReason(const std::vector<TraceLine>& lines, const std::string& request,
                         ImportResult result);

}  // namespace hostkit
