// The one export: hands every call to the dispatcher with the module object of this moment.
#include "entry/entry.h"

#include "entry/dispatch.h"

extern "C" ImportResult xImportEntry(ImporterSelector selector, HostStdParms* stdParms,
                                     intptr_t param1, intptr_t param2) {
  return Tarnwick::entry::Dispatch(Tarnwick::entry::CurrentModule(), selector, stdParms, param1,
                                   param2);
}
