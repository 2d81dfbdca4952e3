// One file through the whole pipeline, in-process, as a host would drive it: start-up, open, file
// information, frames at the start, middle and end and past them, all the audio in blocks,
// release, reopen, close, shutdown.
#pragma once

#include <string>

enum class Verdict {
  kOk,
  kProblem,      // something a host must never see: misuse of a frame, a write past an audio
                 // buffer, engine objects left alive
  kUndelivered,  // a frame slot or an audio block inside the reported length failed
  kTooLong,      // the reported length could not be fetched within its limit
};

// Each problem is told on standard error; the sanitizers report the rest themselves.
// With `wholeFileCap` (seconds), right after the open every frame slot and every audio sample
// frame the file reports is fetched in order, within a limit that grows with the reported
// length up to the cap: a length the data does not support (a stray far-future stamp) runs
// past it, and a counted frame that cannot be delivered fails.
Verdict RunPipeline(const std::string& path, bool verbose, double wholeFileCap = 0);
