/*
 * Declares the plug-in's entry with an unmangled name and default visibility.
 */
#pragma once

#include "host/host.h"

extern "C" __attribute__((visibility("default"))) ImportResult xImportEntry(
    ImporterSelector selector, HostStdParms* stdParms, intptr_t param1, intptr_t param2);
