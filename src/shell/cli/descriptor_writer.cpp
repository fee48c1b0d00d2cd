#include "shell/cli/descriptor_writer.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace dovra::cli {

DescriptorWriter::DescriptorWriter(int fd) : fd_(fd) {
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
}

DescriptorWriter::~DescriptorWriter() {
  for (int end : wake_) {
    if (end >= 0) ::close(end);
  }
}

void DescriptorWriter::interrupt() {
  if (interrupted_.exchange(true)) return;
  if (wake_[1] >= 0) {
    const char byte = 1;
    [[maybe_unused]] auto ignored = ::write(wake_[1], &byte, 1);
  }
}

bool DescriptorWriter::write(std::string_view text) {
  while (!text.empty()) {
    if (interrupted_) return false;
    pollfd waits[2] = {{.fd = fd_, .events = POLLOUT, .revents = 0},
                       {.fd = wake_[0], .events = POLLIN, .revents = 0}};
    if (::poll(waits, wake_[0] >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (waits[1].revents != 0) return false;  // interrupted
    if (waits[0].revents & POLLNVAL) return false;
    if (waits[0].revents == 0) continue;
    // Writable, or the reader went away (POLLERR, POLLHUP): then the write fails at once,
    // and raises SIGPIPE as any program's write to a closed pipe does.
    const ssize_t wrote = ::write(fd_, text.data(), std::min<std::size_t>(text.size(), PIPE_BUF));
    if (wrote < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
  return true;
}

}  // namespace dovra::cli
