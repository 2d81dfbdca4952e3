// The shared library is the static plug-in library linked whole; exports.map keeps only
// xImportEntry visible. This unit just anchors the target.
#include "entry/entry.h"
