// The run of vostrel-split: command line, then the strip cut into frames or
// its format tag shown.
#pragma once

namespace vostrel {

// Runs vostrel-split on an argument vector as main receives it. Returns the
// exit status (0 once every frame is in place, or after --info; 1 otherwise)
// and releases everything it acquired, so it can run many times in one process.
int split_run(int argc, char** argv);

}  // namespace vostrel
