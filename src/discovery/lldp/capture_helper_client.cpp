/*
 * Starts the capture helper for one device and turns its output into frames. find_capture_helper
 * picks the program path. capture_with_helper spawns the helper with pipes for standard output and
 * error and polls both until each reaches end of stream. Standard output goes through
 * FrameRecordReader to the caller's handler, and the start of standard error is kept. The helper
 * is then reaped, and its exit status, judged by helper_protocol's table, tells the caller whether
 * it may fall back to capturing by itself.
 */
#include "discovery/lldp/capture_helper_client.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "discovery/lldp/helper_protocol.hpp"
#include "runtime/process.hpp"

namespace dovra {

namespace protocol = capture_protocol;

namespace {

// The helper writes one error line; anything beyond this is not kept.
constexpr std::size_t kErrorTextCap = 1024;

// Owns one descriptor and closes it on destruction or reset; -1 means none. It is movable by
// construction only, which is enough for a Pipe to be returned by value.
class Fd {
public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

private:
  int fd_ = -1;
};

struct Pipe {
  Fd read, write;
};

std::optional<Pipe> make_pipe() {
  int fds[2];
  // O_CLOEXEC keeps these descriptors out of programs started later through exec, such as helpers
  // other capture threads start, unless they are duplicated onto other numbers.
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// The helper's reason for ending: its error line without the prefix, else its status.
std::string ending_text(const std::string& error_output, int status) {
  // Only the first line counts: for example, "dovra-capture: eth9: no such device\nmore" yields
  // "eth9: no such device". An empty first line falls back to the wait status.
  std::string line = error_output.substr(0, error_output.find('\n'));
  if (line.starts_with(protocol::kErrorPrefix)) line.erase(0, protocol::kErrorPrefix.size());
  if (!line.empty()) return line;
  if (WIFSIGNALED(status)) return "capture helper ended by signal " + std::to_string(WTERMSIG(status));
  return "capture helper ended with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

std::optional<std::string> find_capture_helper() {
  // A set, non-empty variable is final: if it names no executable file, no helper is used and the
  // usual places are not tried.
  if (const char* named = std::getenv(kCaptureHelperVariable); named != nullptr && *named != '\0') {
    if (is_executable_file(named)) return std::string(named);
    return std::nullopt;
  }
  std::error_code ec;
  // /proc/self/exe gives this executable's path; if it cannot be read, no helper is found.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  const std::filesystem::path dir = self.parent_path();
  for (const std::filesystem::path& candidate :
       {dir / protocol::kHelperName, dir.parent_path() / "libexec" / "quorvane-dovra" / protocol::kHelperName}) {
    if (is_executable_file(candidate)) return candidate.string();
  }
  return std::nullopt;
}

bool FrameRecordReader::feed(std::span<const std::uint8_t> bytes, const FrameHandler& on_frame) {
  if (broken_) return false;
  pending_.insert(pending_.end(), bytes.begin(), bytes.end());
  std::size_t at = 0;
  // at marks the first unconsumed record. The loop stops when fewer bytes than a header remain or
  // the body is incomplete.
  while (pending_.size() - at >= protocol::kHeaderSize) {
    const std::uint32_t length = protocol::decode_length(pending_.data() + at);
    if (length > protocol::kMaxFrame) {
      broken_ = true;
      pending_.clear();
      return false;
    }
    // Example: 10 pending bytes with length 3 yield one 3-byte frame from offset 4. at becomes 7,
    // and the 3 leftover bytes wait for the next feed.
    if (pending_.size() - at - protocol::kHeaderSize < length) break;
    // The span points into pending_, which does not change until the handler returns.
    on_frame(std::span<const std::uint8_t>(pending_.data() + at + protocol::kHeaderSize, length));
    at += protocol::kHeaderSize + length;
  }
  // One erase after the loop drops the consumed records and keeps any partial record for the next
  // call.
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  return true;
}

HelperCaptureEnd capture_with_helper(const std::string& helper, const std::string& device,
                                     const FrameHandler& on_frame) {
  auto out = make_pipe();
  auto err = make_pipe();
  // Failures before the helper runs report never_captured, so the caller captures by itself.
  if (!out || !err) return {true, std::string("cannot make a pipe: ") + std::strerror(errno)};
  // A path, never a name to look up on PATH.
  const std::string program = helper.find('/') == std::string::npos ? "./" + helper : helper;
  auto started = spawn_program(program, {std::string(protocol::kHelperName), device},
                               ChildStreams{.in = kNullStream, .out = out->write.get(), .err = err->write.get()});
  // The parent closes its write ends so that reads return end of stream once the helper's copies
  // close; otherwise the loop below would never end.
  out->write.reset();
  err->write.reset();
  if (!started) return {true, "cannot start " + helper + ": " + std::strerror(started.error())};
  const pid_t pid = *started;

  FrameRecordReader reader;
  std::string error_output;
  std::string broken;
  std::uint8_t buffer[16384];
  pollfd fds[2] = {{out->read.get(), POLLIN, 0}, {err->read.get(), POLLIN, 0}};
  // Runs until both streams reach end of stream or something sets broken. A stream's fd is set to
  // -1 at its end, and poll ignores negative fds.
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      broken = std::string("capture helper: poll failed: ") + std::strerror(errno);
      break;
    }
    for (pollfd& p : fds) {
      if (p.fd < 0 || p.revents == 0) continue;
      const ssize_t n = ::read(p.fd, buffer, sizeof buffer);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // A read error other than EINTR or EAGAIN is treated as end of stream for that pipe.
      if (n <= 0) {
        p.fd = -1;  // end of this stream
        continue;
      }
      const std::span<const std::uint8_t> bytes(buffer, static_cast<std::size_t>(n));
      if (&p == &fds[0]) {
        if (!reader.feed(bytes, on_frame)) broken = "capture helper sent a malformed frame record";
      } else if (error_output.size() < kErrorTextCap) {
        error_output.append(reinterpret_cast<const char*>(buffer),
                            std::min(bytes.size(), kErrorTextCap - error_output.size()));
      }
    }
    if (!broken.empty()) break;
  }
  // A helper that broke the protocol is not heard any further.
  if (!broken.empty()) ::kill(pid, SIGKILL);
  out->read.reset();
  err->read.reset();

  // The read ends are closed before the wait, so a helper still writing gets pipe errors instead
  // of blocking on a full pipe; the wait then reaps it.
  const int status = wait_for_child(pid);
  // A protocol break never counts as never_captured, so the caller does not retry in this process.
  if (!broken.empty()) return {false, broken};
  // Only a normal exit with a status listed in never_captured lets the caller fall back. A signal,
  // or exit 0 or 74, ends capture on this device.
  const bool never_captured = WIFEXITED(status) && protocol::never_captured(WEXITSTATUS(status));
  return {never_captured, ending_text(error_output, status)};
}

}  // namespace dovra
