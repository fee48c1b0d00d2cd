#include "shell/cli/update.hpp"

#include <algorithm>
#include <chrono>

#include "record/terminal_text.hpp"
#include "shell/cli/cli_app.hpp"
#include "shell/cli/end_wait.hpp"

namespace dovra::cli {

namespace {

// The addresses of `ips` with no board in the map, and whether every board found has
// been asked for its state (so its update is judged against its current version).
std::pair<std::vector<std::string>, bool> boards_not_ready(const BoardMap& boards,
                                                           const std::vector<std::string>& ips) {
  const std::vector<Board> listed = get_boards(boards);
  std::vector<std::string> missing;
  bool all_asked = true;
  for (const std::string& ip : ips) {
    auto found = std::ranges::find(listed, ip, &Board::ip);
    if (found == listed.end()) {
      missing.push_back(ip);
    } else if (found->enrichment_status == EnrichmentStatus::Pending) {
      all_asked = false;
    }
  }
  return {missing, all_asked};
}

// The addresses to update: dotted quads as given, host names as the board that
// answers there reports its address (probed and listed through `add_board`, which
// checks the name first). Nothing when a name finds no board; the reason is printed.
std::optional<std::vector<std::string>> board_addresses(const AppHandlePtr& app, const SharedState& state,
                                                        const std::vector<std::string>& given) {
  std::vector<std::string> ips;
  for (const std::string& address : given) {
    std::string ip = address;
    if (!is_ipv4_text(address)) {
      CommandResult added = call_command(app, state, "add_board", Json{{"address", address}});
      if (!added) {
        print_error(added.error());
        return std::nullopt;
      }
      ip = added->json().value("ip", "");
    }
    if (std::ranges::find(ips, ip) == ips.end()) ips.push_back(std::move(ip));
  }
  return ips;
}

// A rollout of the boards found. A signal cancels it; the boards under way are then
// followed to their outcomes, since leaving now would leave a person guessing which
// boards are on which firmware. A second signal gives up that wait.
int update_as_rollout(const AppHandlePtr& app, const SharedState& state, const CliOptions& options,
                      const std::vector<std::string>& ips, const std::shared_ptr<UpdateReport>& report,
                      const std::shared_ptr<Output>& output, const sigset_t& signals) {
  // A budget larger than the rollout never stops it, as one of its size does.
  const auto max_failures = static_cast<unsigned>(std::min<std::size_t>(options.max_failures.value_or(1), ips.size()));
  const Json args{{"ips", ips},
                  {"at_once", options.at_once.value_or(1)},
                  {"max_failures", max_failures},
                  {"require_data", options.require_data}};
  CommandResult started = call_command(app, state, "start_update_rollout", args);
  if (!started) {
    print_error(started.error());
    return 1;
  }
  auto ended = [&] { return report->rollout_end().has_value(); };
  if (wait_until(ended, std::nullopt, signals) == WaitEnd::Signalled) {
    print_error("Interrupted: no further board is started; waiting for the updates under way (again to stop waiting)");
    // Its only error, "No rollout running", means the end is already on its way.
    (void)call_command(app, state, "cancel_update_rollout", Json::object());
    if (wait_until(ended, std::nullopt, signals) == WaitEnd::Signalled) {
      print_error("Interrupted: the updates under way go on");
      return 1;
    }
  }
  const Json end = *report->rollout_end();
  if (!options.json_output) {
    for (std::string& line : rollout_end_lines(end)) output->keep(std::move(line));
  }
  return end.value("updated", 0u) == ips.size() ? 0 : 1;
}

}  // namespace

std::vector<std::string> rollout_end_lines(const Json& end) {
  std::vector<std::string> lines;
  std::size_t failed = 0;
  if (const Json list = end.value("failed", Json()); list.is_array()) {
    for (const Json& board : list) {
      if (!board.is_object()) continue;
      ++failed;
      lines.push_back(terminal_safe(board.value("ip", "") + ": " + outcome_words(board.value("outcome", ""))));
    }
  }
  std::string summary = std::to_string(end.value("updated", 0u)) + " updated";
  if (failed > 0) summary += " \u00b7 " + std::to_string(failed) + " failed";
  if (const Json left = end.value("not_started", Json()); left.is_array() && !left.empty()) {
    summary += " \u00b7 " + std::to_string(left.size()) + " not started";
  }
  lines.push_back(std::move(summary));
  return lines;
}

void UpdateReport::follow(std::vector<std::string> ips) {
  std::lock_guard lock(mutex_);
  ips_ = std::move(ips);
}

void UpdateReport::on_event(std::string_view event, const Json& payload) {
  if (event != "board-update-progress" && event != "board-update-result" && event != "update-sequence-finished" &&
      event != "update-rollout-progress" && event != "update-rollout-finished") {
    return;
  }
  std::lock_guard lock(mutex_);
  if (event == "update-sequence-finished") {
    sequence_end_ = payload;
  } else if (event == "update-rollout-finished") {
    rollout_end_ = payload;
    // For a person the end is summed up once the wait is over (rollout_end_lines).
    if (!json_) return;
  } else if (event == "update-rollout-progress") {
    // The counts are for programs; a person follows the boards' own lines.
    if (!json_) return;
  } else {
    const std::string ip = payload.value("ip", "");
    if (std::ranges::find(ips_, ip) == ips_.end()) return;
    if (event == "board-update-result") {
      results_[ip] = payload.value("outcome", "");
    } else if (!json_) {
      // Polling repeats readings: a step is printed when it changes.
      const std::string step = payload.value("state", "") + " " + std::to_string(payload.value("progress", 0u)) +
                               "/" + std::to_string(payload.value("total", 0u));
      if (last_step_[ip] == step) return;
      last_step_[ip] = step;
    }
  }
  // Steps may be dropped for a reader that does not keep up; outcomes never are.
  const bool step = event == "board-update-progress" || event == "update-rollout-progress";
  std::string line = json_ ? CliApp::event_line(event, payload) : human_line(event, payload);
  if (step) {
    output_->event(std::move(line));
  } else {
    output_->keep(std::move(line));
  }
}

std::optional<Json> UpdateReport::sequence_end() const {
  std::lock_guard lock(mutex_);
  return sequence_end_;
}

std::optional<Json> UpdateReport::rollout_end() const {
  std::lock_guard lock(mutex_);
  return rollout_end_;
}

std::map<std::string, std::string> UpdateReport::results() const {
  std::lock_guard lock(mutex_);
  return results_;
}

std::string UpdateReport::human_line(std::string_view event, const Json& payload) {
  if (event == "update-sequence-finished") {
    std::string line = std::to_string(payload.value("updated", 0u)) + " updated";
    if (const Json stopped = payload.value("stopped_at", Json()); stopped.is_string()) {
      line += " \u00b7 stopped at " + stopped.get<std::string>() + ": " + outcome_words(payload.value("outcome", ""));
    }
    if (const Json left = payload.value("not_started", Json()); left.is_array() && !left.empty()) {
      line += " \u00b7 " + std::to_string(left.size()) + " not started";
    }
    return terminal_safe(line);
  }
  const std::string ip = payload.value("ip", "");
  if (event == "board-update-progress") {
    const auto progress = payload.value("progress", 0u);
    const auto total = payload.value("total", 0u);
    std::string line = ip + ": " + payload.value("state", "");
    if (total > 0) line += " " + std::to_string(static_cast<unsigned>(progress * 100ull / total)) + "%";
    return terminal_safe(line);
  }
  const std::string outcome = payload.value("outcome", "");
  std::string line = ip + ": " + outcome_words(outcome);
  if (const Json version = payload.value("firmware_version", Json()); version.is_string()) {
    // A board without data after its update did take the new version.
    line += outcome == "updated" ? " to " : outcome == "no-data" ? ", on " : ", still on ";
    line += version.get<std::string>();
  }
  return terminal_safe(line);
}

std::vector<std::string> distinct_addresses(const std::vector<std::string>& given) {
  std::vector<std::string> ips;
  for (const std::string& raw : given) {
    std::string ip = trimmed_utf8(raw);
    if (!ip.empty() && std::ranges::find(ips, ip) == ips.end()) ips.push_back(std::move(ip));
  }
  return ips;
}

int run_update(const AppHandlePtr& app, const SharedState& state, const CliOptions& options,
               const std::shared_ptr<UpdateReport>& report, const std::shared_ptr<Output>& output,
               const sigset_t& signals) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*options.seconds);
  const std::optional<std::vector<std::string>> found_ips =
      board_addresses(app, state, distinct_addresses(options.addresses));
  if (!found_ips) {
    print_error("Nothing was updated");
    return 1;
  }
  const std::vector<std::string>& ips = *found_ips;
  report->follow(ips);
  const WaitEnd found = wait_until(
      [&] {
        auto [missing, all_asked] = boards_not_ready(state.boards, ips);
        return missing.empty() && all_asked;
      },
      deadline, signals);
  if (found == WaitEnd::Signalled) {
    print_error("Interrupted before any update started");
    return 1;
  }
  if (auto [missing, all_asked] = boards_not_ready(state.boards, ips); !missing.empty()) {
    for (const std::string& ip : missing) {
      print_error("No board found at " + ip + " within " + std::to_string(*options.seconds) + " s");
    }
    print_error("Nothing was updated");
    return 1;
  }

  if (is_rollout(options)) return update_as_rollout(app, state, options, ips, report, output, signals);

  const char* command = options.one_at_a_time ? "start_updates_in_turn" : "start_all_updates";
  CommandResult started = call_command(app, state, command, Json{{"ips", ips}});
  if (!started) {
    print_error(started.error());
    return 1;
  }
  const auto count = started->json().get<std::size_t>();

  if (options.one_at_a_time) {
    // The sequence always ends with its event: the update flow's periods bound it.
    if (wait_until([&] { return report->sequence_end().has_value(); }, std::nullopt, signals) != WaitEnd::Done) {
      print_error("Interrupted: the update under way goes on, the boards after it are not updated");
      return 1;
    }
    const Json end = *report->sequence_end();
    return end.value("stopped_at", Json()).is_null() && end.value("updated", 0u) == ips.size() ? 0 : 1;
  }

  // All at once: the boards whose start failed report nothing; the others report once.
  if (wait_until([&] { return report->results().size() >= count; }, std::nullopt, signals) != WaitEnd::Done) {
    print_error("Interrupted: the updates under way go on");
    return 1;
  }
  std::map<std::string, unsigned> tally;
  const auto results = report->results();
  for (const std::string& ip : ips) {
    auto it = results.find(ip);
    ++tally[it == results.end() ? "start-failed" : it->second];
  }
  if (!options.json_output) {
    std::string line;
    for (const char* outcome : {"updated", "unchanged", "not-back", "start-failed"}) {
      if (tally[outcome] == 0) continue;
      if (!line.empty()) line += " \u00b7 ";
      line += std::to_string(tally[outcome]) + " " + outcome_words(outcome);
    }
    output->keep(line);
  }
  return tally["updated"] == ips.size() ? 0 : 1;
}

}  // namespace dovra::cli
