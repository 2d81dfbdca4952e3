// The plug-in's side of the host boundary, below xImportEntry: the dispatcher, start-up and
// shutdown, the format description and the small queries, and process attach/detach.
#pragma once

#include <cstdint>

#include "host/host.h"
#include "platform/tolk/tolk.h"
#include "platform/win/win.h"

namespace Tarnwick {

class Tarnwick;

namespace entry {

// Routes one call by selector; contains what a handler throws (once-only alerts).
ImportResult Dispatch(Tolk::Module* module, ImporterSelector selector, HostStdParms* stdParms,
                      intptr_t param1, intptr_t param2);

ImportResult Startup(StartupRecord* record);
ImportResult Shutdown();
ImportResult DescribeFormat(Tolk::Module* module, HostStdParms* stdParms, int32_t index,
                            FormatDescriptionRecord* record);
ImportResult AnswerPixelFormat(int32_t index, PixelFormatRecord* record);
ImportResult AnswerFrameSize(const Tarnwick& importer, FrameSizeRecord* record);

// The library's attach/detach entry in the Windows DllMain convention; always answers 1.
// Load and unload call it (WIN_PROCESS_ENTRY); tests may call it directly.
BOOL DllMain(const void* instance, DWORD reason, void* reserved);
// What the C runtime's clean-up does at unload: empties the module holder once more and lets go
// of a filter graph still held.
void ReleaseAtUnload();

// The module object the holder names at this moment (null when module creation failed).
Tolk::Module* CurrentModule();

}  // namespace entry
}  // namespace Tarnwick
