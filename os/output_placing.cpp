// Placing finished outputs, all or nothing: each target checked as rename
// would check it, the moves, and their undoing where one fails.
#include "os/output_files.h"

#include "os/messages.h"
#include "os/output_parts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <set>

namespace vostrel {

namespace output_parts {

// Why rename would refuse to move a file of the same folder over `target`,
// or 0: the folder must be writable, no folder may stand at the target, and
// a sticky folder's file must be the user's. `absent` when nothing stands there.
int replace_refusal(const std::string& target, folder_check& last, bool& absent) {
  absent = false;
  const std::string folder = folder_of(target);
  if (folder != last.folder || last.folder.empty()) {
    last.folder = folder;
    last.error = faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) == 0 &&
                         stat(folder.c_str(), &last.status) == 0
                     ? 0
                     : errno;
  }
  if (last.error != 0) return last.error;
  struct stat status;
  if (lstat(target.c_str(), &status) != 0) {
    absent = errno == ENOENT;
    return absent ? 0 : errno;
  }
  if (S_ISDIR(status.st_mode)) return EISDIR;
  return sticky_refusal(status, last.status);
}

// Moves `temporary` over `target`, first as a new file where nothing stood
// there when checked. not_placed, with errno, on failure.
placement move_into_place(const std::string& temporary, const std::string& target, bool absent) {
  const char* from = temporary.c_str();
  const char* to = target.c_str();
  if (absent) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return new_file;
    if (errno != EEXIST && errno != EINVAL && errno != ENOSYS) return not_placed;
    if (errno != EEXIST) return std::rename(from, to) == 0 ? new_file : not_placed;
  }
  if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE) == 0) {
    // A folder that took the target's place since the check goes back.
    struct stat old;
    if (lstat(from, &old) == 0 && S_ISDIR(old.st_mode)) {
      renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE);
      errno = EISDIR;
      return not_placed;
    }
    return old_at_temporary;
  }
  if (errno == ENOENT) {
    if (renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) return new_file;
    if (errno != EINVAL && errno != ENOSYS) return not_placed;
    return std::rename(from, to) == 0 ? new_file : not_placed;
  }
  if (errno != EINVAL && errno != ENOSYS) return not_placed;
  // A file system that cannot swap names: a second name keeps the old version.
  const std::string kept = temporary + kept_mark;
  const bool linked = link(to, kept.c_str()) == 0;
  const int link_error = errno;
  if (std::rename(from, to) == 0) return linked ? old_kept_marked : link_error == ENOENT ? new_file : old_lost;
  const int error = errno;
  if (linked) unlink(kept.c_str());
  errno = error;
  return not_placed;
}

// Undoes move_into_place: the new file back at its temporary name (or gone)
// and the old version at the target.
void put_back(placement how, const std::string& temporary, const std::string& target) {
  const char* from = temporary.c_str();
  const char* to = target.c_str();
  switch (how) {
    case new_file: std::rename(to, from); break;
    case old_at_temporary: renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_EXCHANGE); break;
    case old_kept_marked: std::rename((temporary + kept_mark).c_str(), to); break;
    default: break;
  }
}

// Removes the old version an output kept while the others were placed.
void remove_old_version(placement how, const std::string& temporary) {
  if (how == old_at_temporary) unlink(temporary.c_str());
  if (how == old_kept_marked) unlink((temporary + kept_mark).c_str());
}

bool rename_failed(const char* path, int error) {
  report_os_error("cannot replace", path, error);
  say_failure(failure_line::rename_failed);
  return false;
}

}  // namespace output_parts

using namespace output_parts;

namespace {

bool sync_folder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = fsync(fd) == 0;
  close(fd);
  return synced;
}

}  // namespace

bool pending_output::ready_to_place(pending_output* const* outputs, std::size_t count,
                                    folder_check& last) {
  for (std::size_t i = 0; i < count; ++i) {
    pending_output& output = *outputs[i];
    if (output.in_place_) continue;
    bool absent = false;
    const int refusal = replace_refusal(output.target_, last, absent);
    if (refusal != 0) return rename_failed(output.path(), refusal);
    output.placement_ = absent ? target_absent : not_placed;
  }
  return true;
}

bool pending_output::name_all_for_placing(pending_output* const* outputs, std::size_t count) {
  int error = 0;
  for (std::size_t i = 0; i < count; ++i)
    if (!outputs[i]->name_for_placing(error)) return rename_failed(outputs[i]->path(), error);
  return true;
}

pending_output* pending_output::move_all_into_place(pending_output* const* outputs,
                                                    std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    pending_output& output = *outputs[i];
    if (output.in_place_) continue;
    output.placement_ =
        move_into_place(output.temporary_, output.target_, output.placement_ == target_absent);
    if (output.placement_ != not_placed) continue;
    const int error = errno;
    for (std::size_t j = i; j-- > 0;) {
      put_back(placement(outputs[j]->placement_), outputs[j]->temporary_, outputs[j]->target_);
      outputs[j]->placement_ = not_placed;
    }
    errno = error;
    return &output;
  }
  return nullptr;
}

void pending_output::placed(pending_output* const* outputs, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    pending_output& output = *outputs[i];
    if (output.in_place_) continue;
    remove_old_version(placement(output.placement_), output.temporary_);
    output.cleanup_->armed = 0;
    output.temporary_.clear();
  }
}

bool place_outputs(pending_output* const* outputs, std::size_t count, bool durable) {
  // Nothing interrupts the moves or their undoing.
  signals_blocked blocked;
  folder_check last;
  if (!pending_output::ready_to_place(outputs, count, last) ||
      !pending_output::name_all_for_placing(outputs, count))
    return false;
  if (pending_output* failed = pending_output::move_all_into_place(outputs, count))
    return rename_failed(failed->path(), errno);
  std::set<std::string> folders;
  for (std::size_t i = 0; i < count && durable; ++i)
    if (!outputs[i]->in_place_) folders.insert(folder_of(outputs[i]->target_));
  pending_output::placed(outputs, count);
  // The new names reach the disk too; a folder that cannot be synced (some
  // file systems refuse) still holds the complete files.
  for (const std::string& folder : folders) sync_folder(folder);
  return true;
}

}  // namespace vostrel
