#pragma once
// Writes to a descriptor (standard output) so that a write a reader never takes can be
// given up: it waits in poll() beside a wake-up pipe, and hands the descriptor at most
// PIPE_BUF bytes at a time, which a pipe that polls writable takes without blocking.
// The descriptor itself stays as the caller left it (no O_NONBLOCK on a shared file).

#include <atomic>
#include <string_view>

namespace dovra::cli {

class DescriptorWriter {
public:
  explicit DescriptorWriter(int fd);
  ~DescriptorWriter();
  DescriptorWriter(const DescriptorWriter&) = delete;
  DescriptorWriter& operator=(const DescriptorWriter&) = delete;

  // The whole text; false once interrupted, or when the descriptor fails (the reader
  // went away, the disk is full).
  bool write(std::string_view text);
  // Any thread: the write under way returns false, and so does every later one.
  void interrupt();

private:
  int fd_;
  int wake_[2] = {-1, -1};
  std::atomic<bool> interrupted_{false};
};

}  // namespace dovra::cli
