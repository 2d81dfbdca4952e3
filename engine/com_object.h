// The engine's COM objects count references with the base every COM object uses.
#pragma once

#include "platform/com/com.h"

namespace wmsdk::engine {

using com::ComObject;

}  // namespace wmsdk::engine
