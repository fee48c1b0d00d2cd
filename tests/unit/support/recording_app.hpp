#pragma once
// An AppHandle for tests: records every event, and resolves the data directory to
// a path the test chooses (or fails to, when the test asks for that).

#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "host/app_handle.hpp"

namespace dovra::test {

// How much longer than planned a test may let time-bound work run: a build under
// ThreadSanitizer runs several times slower (tests/tsan/run sets the variable).
inline int time_scale() {
  const char* scale = std::getenv("DOVRA_TEST_TIME_SCALE");
  const int value = scale != nullptr ? std::atoi(scale) : 1;
  return value > 0 ? value : 1;
}

struct RecordedEvent {
  std::string name;
  Json payload;
};

class RecordingApp : public AppHandle {
public:
  explicit RecordingApp(std::expected<std::filesystem::path, std::string> data_dir =
                            std::unexpected(std::string("no data dir in this test")))
      : data_dir_(std::move(data_dir)) {}

  void emit(std::string_view event, const Json& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back({std::string(event), payload});
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return data_dir_; }
  std::expected<void, std::string> open_url(const std::string& url) override {
    std::lock_guard lock(mutex_);
    opened_.push_back(url);
    return open_result_;
  }
  std::expected<void, std::string> write_clipboard(const std::string& text) override {
    std::lock_guard lock(mutex_);
    clipboard_ = text;
    return {};
  }

  std::expected<void, std::string> notify_desktop(const std::string& text) override {
    std::lock_guard lock(mutex_);
    notifications_.push_back(text);
    return {};
  }

  std::vector<RecordedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<RecordedEvent> events_named(std::string_view name) const {
    std::vector<RecordedEvent> out;
    for (auto& e : events()) if (e.name == name) out.push_back(e);
    return out;
  }
  void clear_events() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

  // Answers the save dialog with `save_answer_` and notes the file name it suggested.
  void choose_save_path(const std::string& file_name, SavePathReply reply) override {
    SavePath answer;
    {
      std::lock_guard lock(mutex_);
      suggested_names_.push_back(file_name);
      answer = save_answer_;
    }
    reply(std::move(answer));
  }

  std::expected<void, std::string> open_result_;
  std::vector<std::string> opened_;
  std::string clipboard_;
  SavePath save_answer_ = std::optional<std::filesystem::path>();
  std::vector<std::string> suggested_names_;
  std::vector<std::string> notifications_;

private:
  mutable std::mutex mutex_;
  std::expected<std::filesystem::path, std::string> data_dir_;
  std::vector<RecordedEvent> events_;
};

}  // namespace dovra::test
