// What a run needs of the process around it.
#pragma once

#include <signal.h>

#include <cstddef>

namespace vostrel {

// Readies the process for a run, as careful tools do: descriptors 0, 1 and 2
// open (on /dev/null where they were closed, so that no output file takes
// their place), SIGPIPE and SIGXFSZ ignored so that such writes fail like any
// other, and every other signal that would end the process removing the
// temporary output files first. Signals ignored at start stay ignored. Under
// a limit on address space, threads share one malloc arena and take small
// stacks.
void prepare_process();

// `threads`, or fewer under a limit on address space: one for each 64 MiB of
// it, as much as glibc would reserve for each thread's arena, so that the
// memory each thread's share of the work takes leaves room for the run's own.
int threads_within_address_limit(int threads);

// Where one of the `count` output paths names standard output itself
// (/dev/stdout, /proc/self/fd/1), a pipe or a file, the tool's own lines go to
// standard error from now on, so that the output holds only its own bytes.
void keep_lines_out_of_outputs(const char* const* paths, std::size_t count);

// Ends the run for memory that ran out where no caller can be told (a
// worker's task): the temporary files removed, "malloc() failed", status 1.
[[noreturn]] void end_out_of_memory() noexcept;

// The signals that remove temporary files; blocked while one is created.
const sigset_t& cleanup_signals();

// Lets the soft limit on open files reach `needed` descriptors, up to the
// hard limit.
void raise_open_file_limit(long needed);

// The soft limit on open files, as it stands.
long open_file_limit();

// Descriptors a run keeps beside its inputs: the standard ones, its outputs.
constexpr long descriptors_beside_inputs = 16;

}  // namespace vostrel
