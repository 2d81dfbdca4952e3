// The Windows services the plug-in uses: the system's own on Windows, a small set of ours on
// Linux (platform/linux/win/).
#pragma once

#ifdef _WIN32
#include "platform/windows/win/win.h"
#else
#include "platform/linux/win/win.h"
#endif
