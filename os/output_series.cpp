// The output series: numbered outputs placed together; and the free room of a
// file system, which the series' callers check before they write.
#include "os/output_files.h"

#include "os/messages.h"
#include "os/output_parts.h"
#include "os/process.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vostrel {

using namespace output_parts;

// With `digits` 4, index 7 becomes 0007 and 12345 stays 12345: the width pads but cuts nothing.
// Any 32-bit index fits.
std::string numbered_path(const std::string& prefix, std::uint32_t index, int digits,
                          const char* suffix) {
  char number[16];
  std::snprintf(number, sizeof number, "%0*u", digits, unsigned(index));
  return prefix + number + suffix;
}

void output_series::name(const std::string& prefix, int digits, const char* suffix,
                         std::uint32_t count) {
  prefix_ = prefix;
  digits_ = digits;
  suffix_ = suffix;
  count_ = count;
  std::string folder, name;
  split_path(prefix, folder, name);
  // pathconf needs a folder it can look up: "out/" loses its last character, "/" stays as it is,
  // and an empty folder means the current one.
  folder_ = folder.empty() ? "." : folder.size() == 1 ? folder : folder.substr(0, folder.size() - 1);
  temporary_tail_ = std::string(suffix) + "." + random_token();
  // ".NAME" + number + tail and the kept mark within the folder's longest name.
  const long longest = pathconf(folder_.c_str(), _PC_NAME_MAX);
  const std::size_t fixed = 1 + std::size_t(digits) + temporary_tail_.size() + std::strlen(kept_mark);
  const std::size_t name_max = std::size_t(longest > 0 ? longest : NAME_MAX);
  // Only the temporary name is shortened; prefix_ keeps the full one. Where 255 bytes are allowed
  // and `fixed` is 30, at most 225 bytes of the name stay.
  if (name.size() + fixed > name_max) name.resize(name_max > fixed ? name_max - fixed : 0);
  temporary_head_ = folder + "." + name;
}

bool output_series::begin() {
  // calloc may return null for a size of zero, which would look like a failure, so an empty series
  // asks for one byte.
  placements_.reset(static_cast<unsigned char*>(std::calloc(count_ == 0 ? 1 : count_, 1)));
  if (placements_ == nullptr) {
    say_failure(failure_line::malloc_failed);
    return false;
  }
  signals_blocked blocked;
  cleanup_ = new_cleanup_entry(temporary_head_, digits_, temporary_tail_);
  if (cleanup_ == nullptr) {
    say_failure(failure_line::malloc_failed);
    return false;
  }
  // Raised only once the entry exists: the destructor returns early on a null cleanup_, so it
  // lowers the count just for series counted here.
  ++outputs_alive;
  // Half the descriptors, the limit raised as far as the frames need, may
  // hold finished frames unnamed; the other half is for the run and the
  // frames it writes at once (up to two for each of 64 threads).
  constexpr long frames_at_once = 128;
  raise_open_file_limit(2 * long(count_) + descriptors_beside_inputs + frames_at_once);
  // The inverse of the request above: 1000 outputs ask for 2144 descriptors, and (2144 - 16 - 128)
  // / 2 gives 1000 back. Held to 1024, the budget is 440.
  const long spare = (open_file_limit() - descriptors_beside_inputs - frames_at_once) / 2;
  hold_budget_ = spare > 0 ? std::size_t(spare) : 0;
  return true;
}

// The series owns `fd` from here on: name_held closes it, or else the destructor. A null `target`
// means the output goes to its own numbered path.
void output_series::hold(std::uint32_t index, int fd, const std::string* target) {
  held_.push_back({index, fd});
  if (target != nullptr) held_targets_[index] = *target;
}

bool output_series::name_held() {
  for (std::size_t i = 0; i < held_.size(); ++i) {
    const auto [index, fd] = held_[i];
    const auto target = held_targets_.find(index);
    const bool derived = target == held_targets_.end();
    std::string temporary;
    cleanup_entry* cleanup = nullptr;
    int error = 0;
    const bool named = pending_output::make_temporary(derived ? path(index) : target->second,
                                                      derived, this, index, fd, temporary,
                                                      cleanup, error) >= 0;
    close(fd);
    // This descriptor and those before it are closed already. They leave the list, three entries
    // for a failure at i = 2, so that the destructor does not close them twice.
    if (!named) {
      // The rest close with the series.
      held_.erase(held_.begin(), held_.begin() + std::ptrdiff_t(i) + 1);
      return rename_failed(path(index).c_str(), error);
    }
  }
  held_.clear();
  held_targets_.clear();
  return true;
}

std::string output_series::path(std::uint32_t index) const {
  return numbered_path(prefix_, index, digits_, suffix_);
}

std::string output_series::derived_temporary(std::uint32_t index) const {
  return numbered_path(temporary_head_, index, digits_, temporary_tail_.c_str());
}

// May return a reference to `path` itself, so the caller's string has to outlive the result.
const std::string& output_series::target_of(std::uint32_t index, const std::string& path) const {
  const auto linked = linked_.find(index);
  return linked == linked_.end() ? path : linked->second.target;
}

std::string output_series::temporary_of(std::uint32_t index) const {
  const auto linked = linked_.find(index);
  return linked == linked_.end() ? derived_temporary(index) : linked->second.temporary;
}

// Undoes the moves below `end`, last first: `end` is the index whose move failed, or count_ when
// all were made. The written_in_place mark survives, since the destructor skips outputs by it.
void output_series::put_back_before(std::uint32_t end) {
  for (std::uint32_t i = end; i-- > 0;) {
    const std::string path = this->path(i);
    put_back(placement(placements_[i]), temporary_of(i), target_of(i, path));
    if (placements_[i] != written_in_place) placements_[i] = not_placed;
  }
}

bool output_series::place(pending_output* const* also, std::size_t also_count) {
  // Nothing interrupts the moves or their undoing.
  signals_blocked blocked;
  folder_check last;
  // All checks run before the first move, so a refusal found here leaves the targets untouched.
  for (std::uint32_t i = 0; i < count_; ++i) {
    if (placements_[i] == written_in_place) continue;
    const std::string path = this->path(i);
    bool absent = false;
    const int refusal = replace_refusal(target_of(i, path), last, absent);
    if (refusal != 0) return rename_failed(path.c_str(), refusal);
    placements_[i] = absent ? target_absent : not_placed;
  }
  if (!pending_output::ready_to_place(also, also_count, last) || !name_held() ||
      !pending_output::name_all_for_placing(also, also_count))
    return false;
  for (std::uint32_t i = 0; i < count_; ++i) {
    if (placements_[i] == written_in_place) continue;
    const std::string path = this->path(i);
    placements_[i] =
        move_into_place(temporary_of(i), target_of(i, path), placements_[i] == target_absent);
    if (placements_[i] != not_placed) continue;
    const int error = errno;
    put_back_before(i);
    return rename_failed(path.c_str(), error);
  }
  // On failure this has already undone its own moves, so only the series is left to put back.
  // Those renames can change errno, hence the copy.
  if (pending_output* failed = pending_output::move_all_into_place(also, also_count)) {
    const int error = errno;
    put_back_before(count_);
    return rename_failed(failed->path(), error);
  }
  // Nothing is undone from here on: the destructor finds no temporaries to remove, and the old
  // versions, which put_back needed until now, can go.
  cleanup_->first = cleanup_->end;
  for (auto& linked : linked_) linked.second.cleanup->armed = 0;
  placed_ = true;
  for (std::uint32_t i = 0; i < count_; ++i)
    remove_old_version(placement(placements_[i]), temporary_of(i));
  pending_output::placed(also, also_count);
  return true;
}

output_series::~output_series() {
  for (const held_output& held : held_) close(held.fd);
  // Null when begin was not called or failed: outputs_alive was not raised then, so it must not be
  // lowered.
  if (cleanup_ == nullptr) return;
  if (!placed_) {
    signals_blocked blocked;
    for (std::uint32_t i = std::uint32_t(cleanup_->first); i < std::uint32_t(cleanup_->end); ++i)
      if (placements_[i] != written_in_place) unlink(temporary_of(i).c_str());
    cleanup_->first = cleanup_->end;
    for (auto& linked : linked_) linked.second.cleanup->armed = 0;
  }
  if (--outputs_alive == 0) free_cleanup_entries();
}

bool free_room_in(const std::string& folder, free_room& room) {
  struct statvfs status;
  if (statvfs(folder.c_str(), &status) != 0) return false;
  // Root may use the blocks and files kept back for it.
  const bool root = geteuid() == 0;
  const unsigned long long files = root ? status.f_ffree : status.f_favail;
  const unsigned long long blocks = root ? status.f_bfree : status.f_bavail;
  // A total of zero is taken as not reported: the caller's value stays, rather than a zero that
  // would read as full.
  if (status.f_files != 0) room.files = files;
  if (status.f_blocks != 0) room.bytes = blocks * status.f_frsize;
  return true;
}

}  // namespace vostrel
