/*
 * Writes a file by filling a temporary named after it plus ".tmp-", the process id and a
 * per-process counter, syncing it and renaming it over the target, and deletes the temporary on
 * any failure. remove_abandoned_temp_files reads the id back from that name and deletes
 * temporaries whose process no longer exists. Reading accepts only a regular file and gives up
 * once the content would exceed the limit.
 */
#include "runtime/data_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace dovra {

std::expected<void, std::string> write_file_atomically(const std::filesystem::path& path, std::string_view text) {
  static std::atomic<std::uint64_t> counter{0};
  std::filesystem::path temp = path;
  // For example "settings.json.tmp-4711-0"; the counter keeps concurrent writes within one process
  // apart.
  temp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);

  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  auto fail = [&](int err) -> std::expected<void, std::string> {
    ::close(fd);
    ::unlink(temp.c_str());
    return std::unexpected(std::strerror(err));
  };
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data is forced to disk before the rename, so the rename does not expose content still
  // unwritten.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(std::strerror(err));
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return std::unexpected(std::strerror(err));
  }
  return {};
}

void remove_abandoned_temp_files(const std::filesystem::path& path) {
  const std::string prefix = path.filename().string() + ".tmp-";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(path.parent_path(), ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    // strtol yields 0 for an unparsable id, which counts as abandoned; signal 0 only probes, and
    // only ESRCH means the process is gone, so a writer running under another user (EPERM) keeps
    // its file.
    if (pid <= 0 || (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)) {
      std::filesystem::remove(entry.path(), ec);
    }
  }
}

std::optional<std::string> read_file_within(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK: a FIFO put in the file's place must not hold the reader.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // The limit is checked before appending, so a file of exactly max_bytes is still returned.
    if (n < 0 || text.size() + static_cast<std::size_t>(n) > max_bytes) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace dovra
