#include "update/update_history.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <expected>
#include <iostream>
#include <ranges>
#include <string_view>

#include "runtime/data_file.hpp"

namespace dovra {

Json to_json(const UpdateHistoryPage& page) {
  Json entries = Json::array();
  for (const UpdateAttempt& attempt : page.entries) entries.push_back(to_json(attempt));
  Json j = Json::object();
  j["entries"] = std::move(entries);
  j["damaged"] = page.damaged;
  return j;
}

UpdateHistory::UpdateHistory(std::filesystem::path path, std::uintmax_t rotate_bytes)
    : path_(std::move(path)), rotate_bytes_(rotate_bytes) {}

void UpdateHistory::open(std::filesystem::path path) {
  std::lock_guard lock(mutex_);
  path_ = std::move(path);
}

std::filesystem::path UpdateHistory::path() const {
  std::lock_guard lock(mutex_);
  return path_;
}

namespace {

std::filesystem::path rotated_path(const std::filesystem::path& path) {
  std::filesystem::path older = path;
  older += ".1";
  return older;
}

// Writes all of `text` with one write where the system allows it; O_APPEND puts
// each write at the end whatever other writers did meanwhile.
bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

namespace {

// Opens the history for one append, rotating it first when it has grown to
// `rotate_bytes`. The lock on the open file keeps two processes (the app and
// dovra-cli) from both rotating: the second finds the name taken by a new file and
// opens that one instead. The descriptor, or the error's text.
std::expected<int, std::string> open_for_append(const std::filesystem::path& path, std::uintmax_t rotate_bytes) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    struct stat open_file {};
    struct stat named {};
    if (::flock(fd, LOCK_EX) != 0 || ::fstat(fd, &open_file) != 0) {
      const std::string error = std::strerror(errno);
      ::close(fd);
      return std::unexpected(error);
    }
    const bool still_named = ::stat(path.c_str(), &named) == 0 && named.st_ino == open_file.st_ino &&
                             named.st_dev == open_file.st_dev;
    if (!still_named) {  // rotated by another writer meanwhile
      ::close(fd);
      continue;
    }
    if (static_cast<std::uintmax_t>(open_file.st_size) < rotate_bytes) return fd;
    std::error_code error;
    std::filesystem::rename(path, rotated_path(path), error);
    ::close(fd);
    if (error) return std::unexpected("could not move it to " + rotated_path(path).string() + ": " + error.message());
  }
  return std::unexpected(std::string("it keeps being rotated by another writer"));
}

}  // namespace

void UpdateHistory::append(const UpdateAttempt& attempt) {
  const std::string line = render_update_attempt(attempt);
  std::lock_guard lock(mutex_);
  if (path_.empty()) return;
  std::string failure;
  if (auto fd = open_for_append(path_, rotate_bytes_); !fd) {
    failure = fd.error();
  } else {
    if (!write_all(*fd, line)) failure = std::strerror(errno);
    if (::close(*fd) != 0 && failure.empty()) failure = std::strerror(errno);
  }
  if (!failure.empty() && !failure_reported_.exchange(true)) {
    std::cerr << "Update history " << path_.string() << " cannot be written (" << failure
              << "); updates go on without it\n";
  }
}

UpdateHistoryPage UpdateHistory::read(const std::optional<std::string>& id, std::size_t limit) const {
  UpdateHistoryPage page;
  const std::filesystem::path current = path();
  if (current.empty()) return page;
  // Appends by other writers may push a file a line past the rotation size.
  const std::size_t max_bytes = static_cast<std::size_t>(rotate_bytes_) + 64 * 1024;
  for (const auto& file : {current, rotated_path(current)}) {
    const std::optional<std::string> text = read_file_within(file, max_bytes);
    if (!text) continue;
    // Newest last in a file: walk its lines from the end.
    std::string_view rest = *text;
    while (!rest.empty()) {
      if (rest.back() == '\n') rest.remove_suffix(1);
      const std::size_t start = rest.rfind('\n') == std::string_view::npos ? 0 : rest.rfind('\n') + 1;
      const std::string_view line = rest.substr(start);
      rest = rest.substr(0, start);
      if (line.empty()) continue;
      std::optional<UpdateAttempt> attempt = parse_update_attempt(line);
      if (!attempt) {
        ++page.damaged;
        continue;
      }
      if (page.entries.size() < limit && (!id || attempt->id == *id)) page.entries.push_back(std::move(*attempt));
    }
  }
  return page;
}

}  // namespace dovra
