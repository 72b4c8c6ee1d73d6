// The run: command line, frame loading, strip assembly.
#pragma once

namespace vostrel {

// Runs the tool on an argument vector as main receives it. Returns the exit
// status (0 after a complete strip, 1 otherwise) and releases everything it
// acquired, so it can run many times in one process.
int run(int argc, char** argv);

}  // namespace vostrel
