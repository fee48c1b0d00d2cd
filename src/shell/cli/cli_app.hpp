#pragma once
// The core's host in dovra-cli: events go to standard output as JSON lines (in `watch`)
// and to an observer; there is no desktop to open a page in, nor a clipboard.

#include <functional>
#include <future>
#include <memory>
#include <string_view>

#include "app/commands.hpp"
#include "host/app_handle.hpp"
#include "shell/cli/output.hpp"

namespace dovra::cli {

class CliApp : public AppHandle {
public:
  // `observer`, when given, sees every event besides the board lists, on the thread
  // that emits it.
  using Observer = std::function<void(std::string_view event, const Json& payload)>;
  // With `print_events`, every event and board list is written to `output`.
  CliApp(std::shared_ptr<Output> output, bool print_events, Observer observer = {})
      : output_(std::move(output)), print_events_(print_events), observer_(std::move(observer)) {}

  void emit(std::string_view event, const Json& payload) override {
    if (observer_) observer_(event, payload);
    if (print_events_) output_->event(event_line(event, payload));
  }
  void board_list_changed(const BoardListSource& take) override {
    if (print_events_) output_->list_changed(take);
  }
  std::expected<std::filesystem::path, std::string> app_data_dir() const override { return default_app_data_dir(); }
  // No desktop session here: opening falls back to the external opener program.
  std::expected<void, std::string> open_url(const std::string&) override {
    return std::unexpected(std::string("no default URL handler in the headless shell"));
  }
  std::expected<void, std::string> write_clipboard(const std::string&) override {
    return std::unexpected(std::string("no clipboard in the headless shell"));
  }
  std::expected<void, std::string> notify_desktop(const std::string&) override {
    return std::unexpected(std::string("no desktop notifications in the headless shell"));
  }

  // {"event": <name>, "payload": <payload>}
  static std::string event_line(std::string_view event, const Json& payload) {
    Json line = Json::object();
    line["event"] = event;
    line["payload"] = payload;
    return dump_json(line);
  }

private:
  std::shared_ptr<Output> output_;
  bool print_events_;
  Observer observer_;
};

// Runs one command of the table and waits for its answer.
inline CommandResult call_command(const AppHandlePtr& app, const SharedState& state, std::string_view name,
                                  const Json& args) {
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto answer = promise->get_future();
  dispatch_command(app, state, name, args, [promise](CommandResult result) { promise->set_value(std::move(result)); });
  return answer.get();
}

}  // namespace dovra::cli
