// The make-style dependency file of a run (--depfile), as compilers write one
// with -MD -MF: the outputs, a colon and every file and folder the run read,
// so that make and ninja see into a folder operand.
#pragma once

#include <string>
#include <vector>

namespace vostrel {

// The file's text: "<outputs>: <inputs>", one input a line, each input once,
// then an empty rule for each input (as -MP adds), so that make takes a
// removed frame for a change, not an error. Spaces are escaped as "\ " (with
// the backslashes before them doubled), "$" as "$$", "#" as "\#" and ":" as
// "\:", as GNU make and ninja read them. False, with the name in
// `unwritable`, where a name holds what the two read otherwise or not at all:
// a control character, one of '"`&;|*?<>^=, a backslash before "#", ":" or
// "$" or at the end, or a colon at the end.
bool dependency_file_text(const std::vector<std::string>& outputs,
                          const std::vector<std::string>& inputs, std::string& text,
                          std::string& unwritable);

}  // namespace vostrel
