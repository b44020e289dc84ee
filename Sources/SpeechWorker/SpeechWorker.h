#pragma once

namespace sonmark::worker {

// Loads the model folder named by the only argument, replies "ready", then answers one
// "result" line per frame on standard input. Returns the process's exit status: 0 at a clean
// end of input between frames, 1 after the "error" reply on any failure.
int runWorker(int argc, char** argv);

}  // namespace sonmark::worker
