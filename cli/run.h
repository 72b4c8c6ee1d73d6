// The run: command line, frame loading, strip assembly.
#pragma once

namespace vostrel {

// Runs the tool on an argument vector as main receives it. Returns the exit
// status (0 after a complete strip, 1 otherwise) and releases everything it
// acquired, so it can run many times in one process.
int run(int argc, char** argv);

// Reads the duration leniently ("2ms" is 2, " +7" is 7). False unless the
// number is at least 1 and fits a signed int.
bool parse_duration(const char* text, int& duration);

}  // namespace vostrel
