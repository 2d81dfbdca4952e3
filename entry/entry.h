#pragma once

#include "host/host.h"

// The one export: exports.map keeps it alone visible on Linux, exports.def exports it alone and
// undecorated from the Windows DLL (C calling convention on both).
#ifdef _WIN32
#define TARNWICK_EXPORT
#else
#define TARNWICK_EXPORT __attribute__((visibility("default")))
#endif

extern "C" TARNWICK_EXPORT ImportResult xImportEntry(ImporterSelector selector,
                                                     HostStdParms* stdParms, intptr_t param1,
                                                     intptr_t param2);
