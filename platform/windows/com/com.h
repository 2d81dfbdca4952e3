// COM on Windows: the system's own headers, and the names the plug-in expects beside them.
// Included through platform/com/com.h only.
#pragma once

#include <windows.h>
// After windows.h, which they need.
#include <objbase.h>
#include <oleauto.h>
#include <strmif.h>  // IGraphBuilder
#include <uuids.h>   // CLSID_FilterGraph

#include "platform/com/guid.h"
