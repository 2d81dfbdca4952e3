// Placeholder: the dispatcher lands with the foundation work.
#include "entry/entry.h"

extern "C" ImportResult xImportEntry(ImporterSelector, HostStdParms*, intptr_t, intptr_t) {
  return kImportUnsupported;
}
