/*
 * Starts the programs under test as child processes in surroundings a test chooses, and collects
 * exit status, peak memory and output. Both the waiting and the spawning calls go through start(),
 * which prepares pipes and arguments in the parent, then sets up descriptors, limits, signals and
 * identity in the child before execv. The waiting calls add a temporary folder for the streams and
 * clean it up. A spawned run returns at once and has to be reaped later with wait_tool. The paths
 * user nobody can run, and the folders of copies made for it, are remembered for the whole test
 * process.
 */
#include "support/run_tool.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <thread>

namespace fixture {

const char* tool_path() { return VOSTREL_TOOL_PATH; }

namespace {

// A file that cannot be opened reads as an empty string, which run_program relies on when standard
// output went elsewhere and out_path was never created.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string make_temp_folder() {
  std::string name = (std::getenv("TMPDIR") ? std::string(std::getenv("TMPDIR")) : "/tmp") +
                     "/vostrel-test-XXXXXX";
  // mkdtemp writes the chosen letters over the X's in `name` itself, and makes the folder with
  // mode 0700.
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return name;
}

void remove_tree(const std::string& path) {
  struct stat status;
  // lstat, not stat: a symbolic link is unlinked itself, and a folder it leads to is left alone.
  if (lstat(path.c_str(), &status) != 0) return;
  if (S_ISDIR(status.st_mode)) {
    // A test may have taken away its folder's permissions; without them the entries could be
    // neither listed nor removed, and rmdir fails on a folder that is not empty.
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
  // Only the soft limit changes, so the child could raise it again up to the hard one.
  limit.rlim_cur = rlim_t(value);
  setrlimit(resource, &limit);
}

void set_hard_limit(int resource, long value) {
  rlimit limit;
  getrlimit(resource, &limit);
  limit.rlim_max = rlim_t(value);
  // A soft limit above the hard one makes setrlimit fail, so it comes down too: with soft 1024 and
  // hard 4096, a value of 64 gives 64 and 64, while a value of 2048 leaves soft at 1024.
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > limit.rlim_max)
    limit.rlim_cur = limit.rlim_max;
  setrlimit(resource, &limit);
}

// Moves `fd` onto `target`, closing the original.
void move_descriptor(int fd, int target) {
  // Already in place: dup2 would do nothing and the close would then lose the descriptor.
  if (fd == target) return;
  dup2(fd, target);
  close(fd);
}

// The same file on a descriptor above the standard ones, so that moving one
// standard descriptor cannot overwrite another still to be moved.
int above_standard(int fd) {
  if (fd < 0 || fd > 2) return fd;
  // F_DUPFD takes the lowest free number from 3 up. A descriptor of 0 to 2 turns up here when the
  // test process itself was started with a standard stream closed.
  const int moved = fcntl(fd, F_DUPFD, 3);
  close(fd);
  return moved;
}

// Whether user nobody may run `path`: every folder on the way searchable.
bool nobody_may_run(const std::string& path) {
  uid_t uid;
  gid_t gid;
  if (!nobody_ids(uid, gid)) return false;
  // The check needs a process of its own, since a root process that has given up its user id with
  // setuid cannot take it back.
  const pid_t child = fork();
  if (child == 0) {
    const bool dropped = setgroups(0, nullptr) == 0 && setgid(gid) == 0 && setuid(uid) == 0;
    // _exit skips the exit handlers and buffered output inherited from the test process;
    // remove_nobody_copies must not run from this child. access() judges by the real ids, which
    // setuid and setgid have changed as well.
    _exit(dropped && access(path.c_str(), X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

bool copy_file(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary);
  out << in.rdbuf();
  // Closed before the check, so that a failed last flush counts, and before any run, as Linux
  // refuses to execute a file still open for writing.
  out.close();
  return in && out && chmod(to.c_str(), mode) == 0;
}

// The folders of the copies made for user nobody, removed when the tests end.
std::vector<std::string>& nobody_copy_folders() {
  static std::vector<std::string> folders;
  return folders;
}

void remove_nobody_copies() {
  for (const std::string& folder : nobody_copy_folders()) remove_tree(folder);
}

// `program`, or where user nobody cannot reach it (a clone in a folder of mode
// 0700, as Debian makes home folders), a copy in a temporary folder open to
// all; empty when nobody can run neither.
const std::string& program_for_nobody(const char* program) {
  // Keeps one answer per program. References into a std::map stay valid as entries are added, so
  // the returned string, and the c_str() that start() takes from it, outlive later calls.
  static std::map<std::string, std::string> runnable;
  const auto known = runnable.find(program);
  if (known != runnable.end()) return known->second;
  // The entry is made empty first, so a failure is remembered too and no second copy is tried.
  std::string& chosen = runnable[program];
  if (nobody_may_run(program)) return chosen = program;
  const std::string folder = make_temp_folder();
  // Registered once, with the first folder. The call to nobody_copy_folders() comes before atexit,
  // so the list is built earlier and hence destroyed only after the handler has used it.
  if (nobody_copy_folders().empty()) std::atexit(remove_nobody_copies);
  nobody_copy_folders().push_back(folder);
  const std::string name = program;
  // Keeps the file name: "/build/vostrel" becomes "/vostrel" under the folder. Without a slash,
  // npos + 1 is 0 and the whole name is taken.
  const std::string copy = folder + "/" + name.substr(name.rfind('/') + 1);
  if (chmod(folder.c_str(), 0755) == 0 && copy_file(program, copy, 0755) && nobody_may_run(copy))
    chosen = copy;
  return chosen;
}

pid_t start(const std::vector<std::string>& args, const run_options& options,
            const std::string& out_path, const std::string& err_path,
            const char* program = tool_path(), int* output_pipe = nullptr) {
  if (options.as_nobody) {
    program = program_for_nobody(program).c_str();
    if (*program == '\0') throw std::runtime_error("user nobody cannot run the tool");
  }
  // The pointers borrow from `args` and `program`; the child has its own copy of that memory after
  // fork, so they hold until execv.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  uid_t uid = 0;
  gid_t gid = 0;
  // Looked up before the fork, so that a missing user is an exception in the test and not just an
  // exit status.
  if (options.as_nobody && !nobody_ids(uid, gid)) throw std::runtime_error("no user nobody");
  // Filled before the child starts: the pipe holds 64 KiB without a reader.
  int input[2] = {-1, -1};
  if (!options.stdin_data.empty()) {
    if (options.stdin_data.size() > 65536 || pipe(input) != 0 ||
        write(input[1], options.stdin_data.data(), options.stdin_data.size()) !=
            ssize_t(options.stdin_data.size()))
      throw std::runtime_error("cannot fill the standard input pipe");
    // With no write end left open, the child reads the bytes and then meets the end of the stream.
    close(input[1]);
  }
  int output[2] = {-1, -1};
  // A caller that passes no `output_pipe`, as the spawn functions do, cannot ask for a pipe:
  // nobody would read it.
  if (options.standard_output_pipe && (output_pipe == nullptr || pipe(output) != 0))
    throw std::runtime_error("cannot make the standard output pipe");
  const pid_t child = fork();
  if (child == 0) {
    if (options.own_process_group) setpgid(0, 0);
    const std::string& out_file =
        options.standard_output_file.empty() ? out_path : options.standard_output_file;
    if (output[0] >= 0) close(output[0]);
    // The files are opened while still under the test's own user: user nobody could not enter the
    // 0700 folder they lie in.
    const int out = above_standard(
        output[1] >= 0 ? output[1] : open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    const int err = above_standard(open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
    const int in = above_standard(input[0] >= 0 ? input[0] : open("/dev/null", O_RDONLY));
    move_descriptor(in, 0);
    move_descriptor(out, 1);
    move_descriptor(err, 2);
    for (int fd : options.broken_pipe_descriptors) {
      int ends[2];
      if (pipe(ends) != 0) _exit(127);
      // With its only read end gone, a write to the pipe raises SIGPIPE, or fails with EPIPE where
      // that signal is ignored.
      close(ends[0]);
      move_descriptor(ends[1], fd);
    }
    // Comes after every open and pipe above, as those take the lowest free number and would fill
    // the gap again.
    for (int fd : options.closed_descriptors) close(fd);
    // Whatever else the test process holds open stays out of the run.
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    // Descriptors already open outlive a lower limit, but new ones would be refused, so this
    // follows the setup. With hard 64 and soft 16, both limits first drop to at most 64, then the
    // soft one becomes 16.
    if (options.open_file_hard_limit > 0) set_hard_limit(RLIMIT_NOFILE, options.open_file_hard_limit);
    if (options.open_file_soft_limit > 0) set_limit(RLIMIT_NOFILE, options.open_file_soft_limit);
    if (options.file_size_limit > 0) set_limit(RLIMIT_FSIZE, options.file_size_limit);
    // An ending signal's core dump would only litter the build folder.
    set_hard_limit(RLIMIT_CORE, 0);
    // Default dispositions and no blocked signal, whatever the tests inherited
    // (a shell's background job ignores SIGINT and SIGQUIT), but for those the
    // run is to start with ignored.
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
      if (signal_number != SIGKILL && signal_number != SIGSTOP) signal(signal_number, SIG_DFL);
    for (int signal_number : options.ignored_signals) signal(signal_number, SIG_IGN);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask and ignored signals pass through execv, so a signal blocked in the test
    // process would otherwise stay blocked in the tool.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    for (auto& variable : options.environment)
      setenv(variable.first.c_str(), variable.second.c_str(), 1);
#ifdef VOSTREL_SANITIZED
    // A sanitizer report must not pass for the tool's own exit status 1.
    setenv("ASAN_OPTIONS", "exitcode=86:detect_leaks=1", 1);
    setenv("UBSAN_OPTIONS", "halt_on_error=1:exitcode=86:print_stacktrace=1", 1);
    setenv("TSAN_OPTIONS", "halt_on_error=1:exitcode=86:second_deadlock_stack=1", 1);
#else
    if (options.address_space_limit > 0) set_limit(RLIMIT_AS, options.address_space_limit);
#endif
    if (options.cpu_seconds_limit > 0) set_limit(RLIMIT_CPU, options.cpu_seconds_limit);
    // The user id goes last: once it is given up, the process may no longer change its groups.
    if (options.as_nobody && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
      _exit(127);
    // Returns only on failure, which the test then sees as exit status 127.
    execv(argv[0], argv.data());
    _exit(127);
  }
  if (input[0] >= 0) close(input[0]);
  if (output[1] >= 0) {
    // While the parent held a write end, its read loop would never see the end of the stream, even
    // after the child had exited.
    close(output[1]);
    *output_pipe = output[0];
  }
  // Both sides set it: the group exists whichever runs first.
  if (options.own_process_group) setpgid(child, child);
  return child;
}

void wait_for(pid_t child, tool_result& result) {
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, where getrusage would give the largest of all
  // children waited for. A run ended by SIGKILL leaves status at -1 and sets signal_number to 9.
  wait4(child, &status, 0, &usage);
  result.peak_memory_kb = usage.ru_maxrss;
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal_number = WTERMSIG(status);
}

}  // namespace

std::vector<std::string> strip_command(const std::string& duration,
                                       const std::vector<std::string>& frames,
                                       const std::string& output) {
  // For "40", frames a.png and b.png and output s.png, the arguments are 40 a.png b.png s.png.
  std::vector<std::string> args{duration};
  args.insert(args.end(), frames.begin(), frames.end());
  args.push_back(output);
  return args;
}

int spawn_tool(const std::vector<std::string>& args, const run_options& options) {
  return start(args, options, "/dev/null", "/dev/null");
}

tool_result wait_tool(int pid) {
  // A spawned run's streams are not collected, so `out` and `err` stay empty here.
  tool_result result;
  wait_for(pid, result);
  return result;
}

static tool_result run_program(const char* program, const std::vector<std::string>& args,
                               const run_options& options) {
  const std::string folder = make_temp_folder();
  const std::string out_path = folder + "/out", err_path = folder + "/err";
  tool_result result;
  int output_pipe = -1;
  const pid_t child = start(args, options, out_path, err_path, program, &output_pipe);
  // The pipe is drained before the wait: a child with more output than the pipe holds would block
  // in write and never exit. Standard error goes to a file and needs no such care.
  if (output_pipe >= 0) {
    char buffer[65536];
    for (ssize_t got; (got = read(output_pipe, buffer, sizeof buffer)) != 0;)
      if (got > 0) result.out.append(buffer, std::size_t(got));
      else if (errno != EINTR) break;
    close(output_pipe);
  }
  wait_for(child, result);
  if (output_pipe < 0) result.out = slurp(out_path);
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

int spawn_split(const std::vector<std::string>& args, const run_options& options) {
  return start(args, options, "/dev/null", "/dev/null", VOSTREL_SPLIT_PATH);
}

void scratch_test::SetUp() { folder_ = make_temp_folder(); }
void scratch_test::TearDown() {
  // Being set is enough, whatever the value, even "0".
  if (std::getenv("VOSTREL_KEEP_TEST_FILES")) {
    std::printf("kept %s\n", folder_.c_str());
    return;
  }
  remove_tree(folder_);
}

std::vector<std::string> scratch_test::listing() const { return names_in(folder_); }

std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(folder.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(dir);
  }
  // readdir gives names in no particular order. A folder that cannot be opened yields an empty
  // list, not an error.
  std::sort(names.begin(), names.end());
  return names;
}

bool scratch_test::await_name_starting(const std::string& prefix) const {
  // Polls 20000 times with a sleep of at least 1 ms between, so the time for listing comes on top
  // of the 20 s.
  for (int wait = 0; wait < 20000; ++wait) {
    for (auto& name : listing())
      if (name.rfind(prefix, 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

int scratch_test::unnamed_files(int pid) const {
  // The links under /proc show resolved paths, so a temporary folder reached through a symbolic
  // link must be resolved before comparing.
  char* real = realpath(folder_.c_str(), nullptr);
  if (real == nullptr) return 0;
  // Linux shows an O_TMPFILE file as its folder, "/#", the inode number and " (deleted)", as in
  // "/tmp/x/#123 (deleted)".
  const std::string unnamed = std::string(real) + "/#";
  std::free(real);
  const std::string fds = pid == 0 ? "/proc/self/fd" : "/proc/" + std::to_string(pid) + "/fd";
  int count = 0;
  for (const std::string& fd : names_in(fds)) {
    char target[4096];
    // readlink adds no terminating zero, hence the use of `length`. It fails for a descriptor
    // closed since the listing, such as the one names_in used when looking at this process; those
    // are skipped.
    const ssize_t length = readlink((fds + "/" + fd).c_str(), target, sizeof target - 1);
    if (length > 0 && std::string(target, std::size_t(length)).rfind(unnamed, 0) == 0) ++count;
  }
  return count;
}

bool scratch_test::await_output_file(int pid, const std::string& prefix) const {
  for (int wait = 0; wait < 20000; ++wait) {
    // Checked before the names, so that a file given its name between the two checks is still
    // found by the second.
    if (unnamed_files(pid) > 0) return true;
    for (auto& name : listing())
      if (name.rfind(prefix, 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

std::string suite_file(const std::string& name) {
  return std::string(VOSTREL_TEST_DATA) + "/pngsuite/" + name;
}

std::vector<std::string> suite_files() {
  std::vector<std::string> names;
  if (DIR* dir = opendir((std::string(VOSTREL_TEST_DATA) + "/pngsuite").c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      // The length test keeps size() - 4 from wrapping below zero and leaves out a file named just
      // ".png", so suite_test_name always has a name left after cutting four characters.
      if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) names.push_back(name);
    }
    closedir(dir);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> readable_suite_files() {
  std::vector<std::string> names;
  for (auto& name : suite_files())
    if (name[0] != 'x') names.push_back(name);
  return names;
}

bool exists(const std::string& path) {
  struct stat status;
  // lstat also counts a symbolic link whose target is missing as existing.
  return lstat(path.c_str(), &status) == 0;
}

bool nobody_ids(uid_t& uid, gid_t& gid) {
  const passwd* user = getpwnam("nobody");
  // Leaves `uid` and `gid` untouched when there is no such user, so callers must check the result
  // before using them.
  if (user == nullptr) return false;
  uid = user->pw_uid;
  gid = user->pw_gid;
  return true;
}

std::string cannot_run_as_nobody() {
  uid_t uid;
  gid_t gid;
  // Tested first, because the trial in program_for_nobody can only change user as root and would
  // otherwise fail for the wrong reason.
  if (geteuid() != 0) return "only root may run the tool as user nobody";
  if (!nobody_ids(uid, gid)) return "no user nobody to run as";
  // Asking also makes any copies needed, which later runs as nobody then find ready.
  for (const char* program : {tool_path(), VOSTREL_SPLIT_PATH})
    if (program_for_nobody(program).empty())
      return std::string("user nobody cannot run \"") + program + "\", nor a copy of it";
  return {};
}

bool can_run_as_nobody() { return cannot_run_as_nobody().empty(); }

}  // namespace fixture
