#pragma once
// The update history: one line per finished update attempt, appended to
// update_history.jsonl in the app's data directory. At kRotateBytes the file is
// moved to update_history.jsonl.1 (replacing an older one) and a new one begun, so
// the history costs at most twice that on disk.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "parse/update_history_line.hpp"

namespace dovra {

inline constexpr std::string_view kUpdateHistoryFileName = "update_history.jsonl";

struct UpdateHistoryPage {
  std::vector<UpdateAttempt> entries{};  // newest first
  std::size_t damaged{};                 // lines skipped because they could not be read
};
Json to_json(const UpdateHistoryPage& page);

class UpdateHistory {
public:
  static constexpr std::uintmax_t kRotateBytes = 5 * 1024 * 1024;
  static constexpr std::size_t kDefaultLimit = 200;
  static constexpr std::size_t kMaxLimit = 1000;

  // Without a path nothing is written or read until open() gives one.
  explicit UpdateHistory(std::filesystem::path path = {}, std::uintmax_t rotate_bytes = kRotateBytes);
  void open(std::filesystem::path path);

  // Appends one line with O_APPEND, so writers in other processes (dovra-cli) do
  // not tear it. A failure is reported on stderr once per run; the caller's update
  // goes on regardless.
  void append(const UpdateAttempt& attempt);

  // The newest `limit` attempts, of the board `id` only when one is given.
  UpdateHistoryPage read(const std::optional<std::string>& id, std::size_t limit) const;

private:
  std::filesystem::path path() const;

  mutable std::mutex mutex_;  // guards path_; one append or rotation at a time within this process
  std::filesystem::path path_;
  std::uintmax_t rotate_bytes_;
  std::atomic<bool> failure_reported_{false};
};

using UpdateHistoryPtr = std::shared_ptr<UpdateHistory>;

}  // namespace dovra
