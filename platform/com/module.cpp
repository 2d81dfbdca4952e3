// The module lock count: the plug-in's own, on every system.
#include <atomic>

#include "platform/com/com.h"

namespace com {

namespace {
std::atomic<int32_t> moduleLocks{0};
}  // namespace

void ModuleLock() { moduleLocks.fetch_add(1); }
void ModuleUnlock() { moduleLocks.fetch_sub(1); }
int32_t ModuleLockCount() { return moduleLocks.load(); }

}  // namespace com
