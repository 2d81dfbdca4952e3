// Placeholder: the object's lifecycle lands with the foundation work.
#include "importer/tarnwick.h"

namespace Tarnwick {
Tarnwick::Tarnwick() = default;
Tarnwick::~Tarnwick() = default;
ImportResult Tarnwick::ReleaseReaders(intptr_t) { return kImportDone; }
ImportResult Tarnwick::CloseFile(intptr_t) { return kImportDone; }
}  // namespace Tarnwick
