// The composited frames of a run's animations: in memory while they fit the
// budget, past it in an unnamed temporary file beside the output (in the
// temporary folder where the output's folder cannot hold one), read back as
// the strip's rows need them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vostrel {

class frame_store {
 public:
  static constexpr std::size_t memory_budget = std::size_t{64} << 20;

  frame_store() = default;
  frame_store(const frame_store&) = delete;
  frame_store& operator=(const frame_store&) = delete;
  ~frame_store();

  // The folder of the file the run writes: the temporary file goes there,
  // or to TMPDIR (/tmp) when the output is no regular file.
  void set_output_path(const char* path);
  // Stores `size` bytes and gives where they stand. False after the message.
  bool append(const unsigned char* data, std::size_t size, std::uint64_t& offset);
  // The `size` bytes stored at `offset`: in place when they are in memory,
  // else read into `scratch`. Null after the message.
  const unsigned char* read(std::uint64_t offset, std::size_t size,
                            std::vector<unsigned char>& scratch);
  bool in_file() const { return fd_ >= 0; }
  std::uint64_t size() const { return size_; }

 private:
  bool move_to_file();
  // The file's folder has `size` bytes free; else false after the message.
  bool room_for(std::uint64_t size);

  std::string folder_ = ".";
  std::vector<unsigned char> memory_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

}  // namespace vostrel
