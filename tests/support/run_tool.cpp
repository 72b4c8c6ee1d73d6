#include "support/run_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace fixture {

const char* tool_path() { return VOSTREL_TOOL_PATH; }

namespace {

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string make_temp_folder() {
  std::string name = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : "/tmp") +
                     "/vostrel-test-XXXXXX";
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return name;
}

void remove_tree(const std::string& path) {
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return;
  if (S_ISDIR(status.st_mode)) {
    chmod(path.c_str(), 0700);
    if (DIR* dir = opendir(path.c_str())) {
      while (dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") remove_tree(path + "/" + name);
      }
      closedir(dir);
    }
    rmdir(path.c_str());
  } else {
    unlink(path.c_str());
  }
}

void set_limit(int resource, long value) {
  rlimit limit;
  getrlimit(resource, &limit);
  limit.rlim_cur = rlim_t(value);
  setrlimit(resource, &limit);
}

pid_t start(const std::vector<std::string>& args, const run_options& options,
            const std::string& out_path, const std::string& err_path,
            const char* program = tool_path()) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int none = open("/dev/null", O_RDONLY);
    dup2(none, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (options.open_file_soft_limit > 0) set_limit(RLIMIT_NOFILE, options.open_file_soft_limit);
#ifdef VOSTREL_SANITIZED
    // A sanitizer report must not pass for the tool's own exit status 1.
    setenv("ASAN_OPTIONS", "exitcode=86:detect_leaks=1", 1);
    setenv("UBSAN_OPTIONS", "halt_on_error=1:exitcode=86:print_stacktrace=1", 1);
#else
    if (options.address_space_limit > 0) set_limit(RLIMIT_AS, options.address_space_limit);
#endif
    if (options.cpu_seconds_limit > 0) set_limit(RLIMIT_CPU, options.cpu_seconds_limit);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return child;
}

void wait_for(pid_t child, tool_result& result) {
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  result.peak_memory_kb = usage.ru_maxrss;
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal_number = WTERMSIG(status);
}

}  // namespace

std::vector<std::string> strip_command(const std::string& duration,
                                       const std::vector<std::string>& frames,
                                       const std::string& output) {
  std::vector<std::string> args{duration};
  args.insert(args.end(), frames.begin(), frames.end());
  args.push_back(output);
  return args;
}

int spawn_tool(const std::vector<std::string>& args) {
  return start(args, {}, "/dev/null", "/dev/null");
}

tool_result wait_tool(int pid) {
  tool_result result;
  wait_for(pid, result);
  return result;
}

static tool_result run_program(const char* program, const std::vector<std::string>& args,
                               const run_options& options) {
  const std::string folder = make_temp_folder();
  const std::string out_path = folder + "/out", err_path = folder + "/err";
  tool_result result;
  wait_for(start(args, options, out_path, err_path, program), result);
  result.out = slurp(out_path);
  result.err = slurp(err_path);
  remove_tree(folder);
  return result;
}

tool_result run_tool(const std::vector<std::string>& args, const run_options& options) {
  return run_program(tool_path(), args, options);
}

tool_result run_split(const std::vector<std::string>& args, const run_options& options) {
  return run_program(VOSTREL_SPLIT_PATH, args, options);
}

int spawn_split(const std::vector<std::string>& args) {
  return start(args, {}, "/dev/null", "/dev/null", VOSTREL_SPLIT_PATH);
}

void scratch_test::SetUp() { folder_ = make_temp_folder(); }
void scratch_test::TearDown() {
  if (std::getenv("VOSTREL_KEEP_TEST_FILES")) {
    std::printf("kept %s\n", folder_.c_str());
    return;
  }
  remove_tree(folder_);
}

std::vector<std::string> scratch_test::listing() const {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder_.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::string suite_file(const std::string& name) {
  return std::string(VOSTREL_TEST_DATA) + "/pngsuite/" + name;
}

std::vector<std::string> suite_files() {
  std::vector<std::string> names;
  if (DIR* dir = opendir((std::string(VOSTREL_TEST_DATA) + "/pngsuite").c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

bool exists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

}  // namespace fixture
