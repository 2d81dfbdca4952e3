// One file through the whole pipeline, in-process, as a host would drive it: start-up, open, file
// information, frames at the start, middle and end and past them, all the audio in blocks,
// release, reopen, close, shutdown.
#pragma once

#include <string>

// False when something a host must never see happened (misuse of a frame, a write past an audio
// buffer, engine objects left alive), each told on standard error; the sanitizers report the
// rest themselves.
bool RunPipeline(const std::string& path, bool verbose);
