// Runs the vostrel executable as a user would, and a scratch folder per test.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace fixture {

struct tool_result {
  int status = -1;       // exit status, or -1 when the process did not exit
  int signal_number = 0;  // the signal that ended it, if any
  long peak_memory_kb = 0;  // its peak resident set
  std::string out;
  std::string err;
};

struct run_options {
  long open_file_soft_limit = 0;  // when set, the child starts with this soft limit
  long open_file_hard_limit = 0;  // when set, both limits are lowered to it
  long address_space_limit = 0;   // bytes; ignored in sanitizer builds, which reserve more
  long cpu_seconds_limit = 0;     // a guard against hangs, not a measure of speed
  long file_size_limit = 0;       // bytes (RLIMIT_FSIZE)
  // Descriptors among 0, 1 and 2 the child starts without.
  std::vector<int> closed_descriptors;
  // Descriptors among 1 and 2 that lead into a pipe nobody reads.
  std::vector<int> broken_pipe_descriptors;
  // Signals the child starts with ignored, as under nohup.
  std::vector<int> ignored_signals;
  // When not empty, standard input is a pipe holding these bytes (at most 64 KiB),
  // so that /dev/stdin is a stream, no regular file.
  std::vector<unsigned char> stdin_data;
  // Runs the child as user nobody; needs root (the child exits 127 otherwise).
  bool as_nobody = false;
  // When set, standard output goes to this file (/dev/full, say) and `out` stays empty.
  std::string standard_output_file;
  // Standard output is a pipe, read to its end into `out`, so that
  // /dev/stdout is a stream, no regular file.
  bool standard_output_pipe = false;
  // Starts the child as the leader of a process group of its own, so that a
  // test may signal the group as `timeout` does.
  bool own_process_group = false;
  // NAME, VALUE pairs added to the child's environment.
  std::vector<std::pair<std::string, std::string>> environment;
};

// What a run on hostile input may take: 512 MiB of address space and 20 s of
// CPU time, guards against a run that would grow or spin without end.
inline run_options hostile_input_limits() {
  run_options options;
  options.address_space_limit = 512L << 20;
  options.cpu_seconds_limit = 20;
  return options;
}

// The arguments of a run that joins `frames` into `output`.
std::vector<std::string> strip_command(const std::string& duration,
                                       const std::vector<std::string>& frames,
                                       const std::string& output);

// Runs vostrel with `args` (without the program name).
tool_result run_tool(const std::vector<std::string>& args, const run_options& options = {});
// Runs vostrel-split the same way.
tool_result run_split(const std::vector<std::string>& args, const run_options& options = {});
// Starts vostrel-split as spawn_tool starts vostrel.
int spawn_split(const std::vector<std::string>& args, const run_options& options = {});

// Starts vostrel with `args`, its output thrown away; returns its process id.
int spawn_tool(const std::vector<std::string>& args, const run_options& options = {});
// Waits for a spawned run to end.
tool_result wait_tool(int pid);

// The path of the vostrel executable under test.
const char* tool_path();

// A fresh folder for each test, removed afterwards.
class scratch_test : public ::testing::Test {
 protected:
  void SetUp() override;
  // VOSTREL_KEEP_TEST_FILES=1 keeps the folder for a look.
  void TearDown() override;
  std::string path(const std::string& name) const { return folder_ + "/" + name; }
  // The names in the folder, sorted.
  std::vector<std::string> listing() const;
  // Waits (up to 20 s) until a name in the folder starts with `prefix`.
  bool await_name_starting(const std::string& prefix) const;
  // Waits (up to 20 s) until process `pid` (0: this one) is writing an output
  // in the folder: it holds a file there without a name (O_TMPFILE), or a name
  // there starts with `prefix`, as on file systems without such files.
  bool await_output_file(int pid, const std::string& prefix) const;
  // How many files without a name in the folder `pid` (0: this one) holds.
  int unnamed_files(int pid) const;
  std::string folder_;
};

// The conformance suite copied into the test data.
std::string suite_file(const std::string& name);
std::vector<std::string> suite_files();
// Those a decoder must read: all but the broken ones, whose names start with x.
std::vector<std::string> readable_suite_files();

// Names a test of each suite file: its name without ".png".
struct suite_test_name {
  std::string operator()(const ::testing::TestParamInfo<std::string>& info) const {
    return info.param.substr(0, info.param.size() - 4);
  }
};

bool exists(const std::string& path);

// The names in `folder`, sorted.
std::vector<std::string> names_in(const std::string& folder);

// True when the tests run as root, user nobody exists and may run the tools
// (or copies of them, made where the build folder is out of nobody's reach):
// then as_nobody works.
bool can_run_as_nobody();
// Why as_nobody cannot work; empty when it can.
std::string cannot_run_as_nobody();
// User nobody's ids, when it exists.
bool nobody_ids(uid_t& uid, gid_t& gid);

}  // namespace fixture
