// dovra-cli: the headless shell. Same start-up and command table as the window;
// events and command answers go to standard output as JSON lines, commands come in
// on standard input as JSON lines.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/board_export.hpp"
#include "app/commands.hpp"
#include "app/startup.hpp"
#include "host/app_handle.hpp"
#include "registry/known_boards.hpp"
#include "registry/registry.hpp"
#include "runtime/runtime.hpp"
#include "shell/cli/end_wait.hpp"
#include "shell/cli/ordered_output.hpp"
#include "update/update.hpp"

namespace dovra {
namespace {

std::mutex g_output_mutex;
// Set while `watch` runs: every line goes through it, in order.
std::atomic<cli::OrderedOutput*> g_ordered_output{nullptr};

void write_now(const std::string& line) {
  std::lock_guard lock(g_output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void write_line(const std::string& line) {
  if (cli::OrderedOutput* ordered = g_ordered_output.load()) return ordered->line(line);
  write_now(line);
}

std::string board_list_line(const BoardListSnapshot& list) {
  return R"({"event":"boards-updated","payload":)" + list.json + "}";
}

class CliApp : public AppHandle {
public:
  // `observer`, when given, sees every event besides the board lists, on the thread
  // that emits it.
  using Observer = std::function<void(std::string_view event, const Json& payload)>;
  explicit CliApp(bool print_events, Observer observer = {})
      : print_events_(print_events), observer_(std::move(observer)) {
    if (!print_events_) return;
    output_.emplace(write_now, board_list_line);
    g_ordered_output.store(&*output_);
  }

  void emit(std::string_view event, const Json& payload) override {
    if (observer_) observer_(event, payload);
    if (!print_events_) return;
    Json line = Json::object();
    line["event"] = event;
    line["payload"] = payload;
    write_line(dump_json(line));
  }
  void board_list_changed(const BoardListSource& take) override {
    if (output_) output_->list_changed(take);
  }
  // Writes what is still waiting; later lines are written at once. Before the process ends.
  void finish_output() {
    if (!output_) return;
    output_->finish();
    g_ordered_output.store(nullptr);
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

private:
  bool print_events_;
  Observer observer_;
  std::optional<cli::OrderedOutput> output_;
};

void answer(const nlohmann::json& id, const CommandResult& result) {
  Json line = Json::object();
  line["id"] = Json::parse(id.dump());
  if (result) {
    line["result"] = *result;
  } else {
    line["error"] = result.error();
  }
  write_line(dump_json(line));
}

// The commands `watch` reads from standard input. At the end it stops taking lines
// before the runtime stops, gives the commands still running a short time to answer,
// then names on standard error those that did not: nothing is written after that.
class CommandIntake {
public:
  // False once closed: the line is dropped unread by the command table. Otherwise
  // the caller serves it and then calls done_serving().
  bool begin_serving() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++serving_;
    return true;
  }
  void done_serving() {
    std::lock_guard lock(mutex_);
    --serving_;
    changed_.notify_all();
  }

  // A command handed to the command table, until its answer is written.
  std::uint64_t accept(std::string id, std::string command) {
    std::lock_guard lock(mutex_);
    pending_.emplace(++next_ticket_, std::pair(std::move(id), std::move(command)));
    return next_ticket_;
  }
  // Writes the answer unless the end has come: under the lock, so never after it.
  template <typename Write>
  void answer(std::uint64_t ticket, Write write) {
    std::lock_guard lock(mutex_);
    pending_.erase(ticket);
    changed_.notify_all();
    if (!abandoned_) write();
  }

  // Stops taking lines, waits for the ones being served, then up to `grace` for the
  // answers; returns the commands left unanswered, as (id, command).
  std::vector<std::pair<std::string, std::string>> close(std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex_);
    closed_ = true;
    changed_.wait(lock, [&] { return serving_ == 0; });
    changed_.wait_for(lock, grace, [&] { return pending_.empty(); });
    abandoned_ = true;
    std::vector<std::pair<std::string, std::string>> left;
    for (auto& [ticket, command] : pending_) left.push_back(command);
    return left;
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  bool abandoned_ = false;
  int serving_ = 0;
  std::uint64_t next_ticket_ = 0;
  std::map<std::uint64_t, std::pair<std::string, std::string>> pending_;
};

// How long the commands still running at the end of `watch` may take to answer.
constexpr std::chrono::seconds kAnswerGrace{2};

// One request per line: {"id": number or string, "cmd": "<command>", "args": {...}}.
void serve_line(const AppHandlePtr& app, const SharedState& state, const std::shared_ptr<CommandIntake>& intake,
                const std::string& text) {
  auto request = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  auto reject = [](const std::string& why) { answer(nullptr, std::unexpected(why)); };
  if (request.is_discarded()) return reject("Request is not valid JSON");
  if (!request.is_object()) return reject("Request must be a JSON object");
  auto id = request.find("id");
  if (id == request.end() || !(id->is_number() || id->is_string())) return reject("Request needs an \"id\" (number or string)");
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) return reject("Request needs a \"cmd\" string");
  Json args = Json::object();
  if (auto a = request.find("args"); a != request.end()) args = Json::parse(a->dump());
  const std::uint64_t ticket = intake->accept(id->dump(), cmd->get<std::string>());
  dispatch_command(app, state, cmd->get<std::string>(), args, [intake, ticket, id = *id](CommandResult result) {
    intake->answer(ticket, [&] { answer(id, result); });
  });
}

std::string display_or_dash(const std::string& text) { return text.empty() ? "\u2014" : text; }

std::vector<std::string> table_row(const Board& b) {
  std::string name = !b.hostname.empty() ? b.hostname : (!b.ip.empty() ? b.ip : "Unknown");
  std::string firmware = b.firmware_version == "factory" ? "Awaiting setup" : display_or_dash(b.firmware_version);
  std::string data = "\u2014";
  if (b.enrichment_status != EnrichmentStatus::Pending && b.receiving_data) {
    if (*b.receiving_data) {
      data = b.frame_rate ? std::to_string(static_cast<long long>(std::llround(*b.frame_rate))) + " fps" : "Active";
    } else {
      data = "Idle";
    }
  }
  std::string uptime = b.uptime && !b.uptime->empty() ? *b.uptime
                       : b.enrichment_status == EnrichmentStatus::Pending ? "Scanning\u2026"
                       : b.enrichment_status == EnrichmentStatus::Failed  ? "Unreachable"
                                                                          : "\u2014";
  return {name, display_or_dash(b.board_type), firmware, display_or_dash(b.ip), data, uptime};
}

// Width in code points, which is close enough for board names in a terminal.
std::size_t text_width(const std::string& s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

void print_table(const std::vector<Board>& boards) {
  std::vector<std::vector<std::string>> rows = {{"Board Name", "Board Type", "Firmware", "Board IP", "Data", "Up Time"}};
  for (const Board& b : boards) rows.push_back(table_row(b));
  std::vector<std::size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows)
    for (std::size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], text_width(row[i]));
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - text_width(row[i]) + 2, ' ');
    }
    write_line(line);
  }
}

int usage() {
  std::cerr << "usage: dovra-cli watch [--seconds N]\n"
               "       dovra-cli list [--seconds N] [--json | --csv]\n"
               "       dovra-cli add ADDRESS [--json]\n"
               "       dovra-cli status [--seconds N] [--json]\n"
               "       dovra-cli update [--one-at-a-time] [--seconds N] [--json] ADDRESS...\n";
  return 2;
}

// Runs one command of the table and waits for its answer.
CommandResult call_command(const AppHandlePtr& app, const SharedState& state, std::string_view name, Json args) {
  auto promise = std::make_shared<std::promise<CommandResult>>();
  auto answer = promise->get_future();
  dispatch_command(app, state, name, args, [promise](CommandResult result) { promise->set_value(std::move(result)); });
  return answer.get();
}

// One method per paragraph: its name and verdict, what it does here, what to do.
void print_status(const Json& statuses) {
  for (const auto& s : statuses) {
    write_line(s["name"].get<std::string>() + ": " + (s["works"].get<bool>() ? "works" : "does not work"));
    write_line("  " + s["summary"].get<std::string>());
    if (const auto& advice = s["advice"].get_ref<const std::string&>(); !advice.empty()) {
      write_line("  What to do: " + advice);
    }
  }
}

// How long `update` looks for its boards unless told otherwise.
constexpr unsigned kUpdateFindSeconds = 20;

std::optional<unsigned> parse_seconds(const char* text) {
  unsigned value = 0;
  auto end = text + std::strlen(text);
  auto [ptr, ec] = std::from_chars(text, end, value);
  if (ec != std::errc{} || ptr != end) return std::nullopt;
  return value;
}

struct CliOptions {
  std::string mode;  // "watch", "list", "add", "status" or "update"
  std::optional<unsigned> seconds;
  std::optional<std::string> address;  // for "add"
  std::vector<std::string> addresses;  // for "update"
  bool one_at_a_time = false;          // for "update"
  bool json_output = false;
  bool csv_output = false;
};

// The options, or nothing when they do not make a valid command line.
std::optional<CliOptions> parse_options(int argc, char** argv) {
  if (argc < 2) return std::nullopt;
  CliOptions options;
  options.mode = argv[1];
  const std::string& mode = options.mode;
  if (mode != "watch" && mode != "list" && mode != "add" && mode != "status" && mode != "update") return std::nullopt;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--seconds" && i + 1 < argc && mode != "add") {
      options.seconds = parse_seconds(argv[++i]);
      if (!options.seconds) return std::nullopt;
    } else if (arg == "--json" && mode != "watch" && !options.csv_output) {
      options.json_output = true;
    } else if (arg == "--csv" && mode == "list" && !options.json_output) {
      options.csv_output = true;
    } else if (mode == "add" && !options.address && !arg.starts_with("--")) {
      options.address = arg;
    } else if (mode == "update" && arg == "--one-at-a-time") {
      options.one_at_a_time = true;
    } else if (mode == "update" && !arg.starts_with("--")) {
      options.addresses.push_back(arg);
    } else {
      return std::nullopt;
    }
  }
  if (mode == "add" && !options.address) return std::nullopt;
  if (mode == "update" && options.addresses.empty()) return std::nullopt;
  if (mode == "update" && !options.seconds) options.seconds = kUpdateFindSeconds;
  if (mode == "list" && !options.seconds) options.seconds = 10;
  // LLDP capture begins 3 s after start-up: by 5 s the status can say how it went.
  if (mode == "status" && !options.seconds) options.seconds = 5;
  return options;
}

// "add": no discovery; the board is probed, listed and remembered, nothing else is sent.
int run_add(const AppHandlePtr& app, const SharedState& state, const CliOptions& options) {
  state.known.init_from_app(*app);
  CommandResult added = call_command(app, state, "add_board", Json{{"address", *options.address}});
  if (!added) {
    std::cerr << added.error() << '\n';
    return 1;
  }
  if (options.json_output) {
    write_line(dump_json(*added));
  } else {
    print_table(get_boards(state.boards));
  }
  return 0;
}

void run_status(const AppHandlePtr& app, const SharedState& state, const CliOptions& options,
                const sigset_t& signals) {
  cli::wait_for_end(options.seconds, signals);
  CommandResult statuses = call_command(app, state, "discovery_status", Json::object());
  if (!statuses) {
    std::cerr << statuses.error() << '\n';
  } else if (options.json_output) {
    write_line(dump_json(*statuses));
  } else {
    print_status(*statuses);
  }
}

// Commands from standard input; the end of input does not end the run. The reader may
// still be blocked in a read at the end: it is left behind, and drops whatever it
// reads once the intake is closed.
void run_watch(const AppHandlePtr& app, const SharedState& state, const CliOptions& options,
               const sigset_t& signals) {
  auto intake = std::make_shared<CommandIntake>();
  std::thread([app, state, intake] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      if (!intake->begin_serving()) return;
      serve_line(app, state, intake, line);
      intake->done_serving();
    }
  }).detach();
  cli::wait_for_end(options.seconds, signals);
  for (const auto& [id, command] : intake->close(kAnswerGrace)) {
    std::cerr << "Command " << id << " (" << command << ") not answered: dovra-cli is ending\n";
  }
}

void run_list(const SharedState& state, const CliOptions& options, const sigset_t& signals) {
  cli::wait_for_end(options.seconds, signals);
  auto boards = get_boards(state.boards);
  if (options.json_output) {
    write_line(dump_json(boards_json(boards)));
  } else if (options.csv_output) {
    const std::string csv = boards_csv(boards);
    std::lock_guard lock(g_output_mutex);
    std::fwrite(csv.data(), 1, csv.size(), stdout);
    std::fflush(stdout);
  } else {
    print_table(boards);
  }
}

std::string outcome_words(const std::string& outcome) {
  if (outcome == "updated") return "updated";
  if (outcome == "unchanged") return "not updated";
  if (outcome == "not-back") return "did not come back";
  if (outcome == "start-failed") return "could not start";
  return outcome;
}

// What `update` hears of the updates of its boards (and of no others), from the
// threads that emit it; prints it as it comes.
class UpdateReport {
public:
  UpdateReport(std::vector<std::string> ips, bool json) : ips_(std::move(ips)), json_(json) {}

  void on_event(std::string_view event, const Json& payload) {
    if (event != "board-update-progress" && event != "board-update-result" && event != "update-sequence-finished") {
      return;
    }
    std::lock_guard lock(mutex_);
    if (event == "update-sequence-finished") {
      sequence_end_ = payload;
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
    if (json_) {
      Json line = Json::object();
      line["event"] = event;
      line["payload"] = payload;
      return write_line(dump_json(line));
    }
    write_line(human_line(event, payload));
  }

  std::optional<Json> sequence_end() const {
    std::lock_guard lock(mutex_);
    return sequence_end_;
  }
  std::map<std::string, std::string> results() const {
    std::lock_guard lock(mutex_);
    return results_;
  }

private:
  static std::string human_line(std::string_view event, const Json& payload) {
    if (event == "update-sequence-finished") {
      std::string line = std::to_string(payload.value("updated", 0u)) + " updated";
      if (const Json stopped = payload.value("stopped_at", Json()); stopped.is_string()) {
        line += " \u00b7 stopped at " + stopped.get<std::string>() + ": " +
                outcome_words(payload.value("outcome", ""));
      }
      if (const Json left = payload.value("not_started", Json()); left.is_array() && !left.empty()) {
        line += " \u00b7 " + std::to_string(left.size()) + " not started";
      }
      return line;
    }
    const std::string ip = payload.value("ip", "");
    if (event == "board-update-progress") {
      const auto progress = payload.value("progress", 0u);
      const auto total = payload.value("total", 0u);
      std::string line = ip + ": " + payload.value("state", "");
      if (total > 0) line += " " + std::to_string(static_cast<unsigned>(progress * 100ull / total)) + "%";
      return line;
    }
    std::string line = ip + ": " + outcome_words(payload.value("outcome", ""));
    if (const Json version = payload.value("firmware_version", Json()); version.is_string()) {
      line += payload.value("outcome", "") == "updated" ? " to " : ", still on ";
      line += version.get<std::string>();
    }
    return line;
  }

  const std::vector<std::string> ips_;
  const bool json_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> last_step_;
  std::map<std::string, std::string> results_;  // outcome by address
  std::optional<Json> sequence_end_;
};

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

// "update": discovers until every address has a board (or the time is up), then
// updates them, one at a time or all at once; status 0 only when every one was updated.
int run_update(const AppHandlePtr& app, const SharedState& state, const CliOptions& options,
               const std::shared_ptr<UpdateReport>& report, const std::vector<std::string>& ips,
               const sigset_t& signals) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*options.seconds);
  const cli::WaitEnd found = cli::wait_until(
      [&] {
        auto [missing, all_asked] = boards_not_ready(state.boards, ips);
        return missing.empty() && all_asked;
      },
      deadline, signals);
  if (found == cli::WaitEnd::Signalled) {
    std::cerr << "Interrupted before any update started\n";
    return 1;
  }
  if (auto [missing, all_asked] = boards_not_ready(state.boards, ips); !missing.empty()) {
    for (const std::string& ip : missing) {
      std::cerr << "No board found at " << ip << " within " << *options.seconds << " s\n";
    }
    std::cerr << "Nothing was updated\n";
    return 1;
  }

  const char* command = options.one_at_a_time ? "start_updates_in_turn" : "start_all_updates";
  CommandResult started = call_command(app, state, command, Json{{"ips", ips}});
  if (!started) {
    std::cerr << started.error() << '\n';
    return 1;
  }
  const auto count = started->get<std::size_t>();

  if (options.one_at_a_time) {
    // The sequence always ends with its event: the update flow's periods bound it.
    if (cli::wait_until([&] { return report->sequence_end().has_value(); }, std::nullopt, signals) !=
        cli::WaitEnd::Done) {
      std::cerr << "Interrupted: the update under way goes on, the boards after it are not updated\n";
      return 1;
    }
    const Json end = *report->sequence_end();
    return end.value("stopped_at", Json()).is_null() && end.value("updated", 0u) == ips.size() ? 0 : 1;
  }

  // All at once: the boards whose start failed report nothing; the others report once.
  if (cli::wait_until([&] { return report->results().size() >= count; }, std::nullopt, signals) !=
      cli::WaitEnd::Done) {
    std::cerr << "Interrupted: the updates under way go on\n";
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
    write_line(line);
  }
  return tally["updated"] == ips.size() ? 0 : 1;
}

// The addresses as given, trimmed, each once.
std::vector<std::string> distinct_addresses(const std::vector<std::string>& given) {
  std::vector<std::string> ips;
  for (const std::string& raw : given) {
    std::string ip = trimmed_utf8(raw);
    if (!ip.empty() && std::ranges::find(ips, ip) == ips.end()) ips.push_back(std::move(ip));
  }
  return ips;
}

int run(int argc, char** argv) {
  const std::optional<CliOptions> options = parse_options(argc, argv);
  if (!options) return usage();

  // Signals are taken synchronously by the main thread; block them before any thread starts.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // Shorter update periods, for tests only; the product's values otherwise.
  UpdateTiming update_timing;
  if (const char* overrides = std::getenv("DOVRA_UPDATE_TIMING")) {
    auto parsed = parse_update_timing(overrides);
    if (!parsed) {
      std::cerr << "DOVRA_UPDATE_TIMING: " << parsed.error() << '\n';
      return 2;
    }
    update_timing = *parsed;
  }

  auto backend = prepare_backend();
  if (!backend) {
    std::cerr << backend.error() << '\n';
    return 1;
  }
  (*backend)->state.update_timing = update_timing;
  const std::vector<std::string> update_ips = distinct_addresses(options->addresses);
  std::shared_ptr<UpdateReport> update_report;
  CliApp::Observer observer;
  if (options->mode == "update") {
    update_report = std::make_shared<UpdateReport>(update_ips, options->json_output);
    observer = [update_report](std::string_view event, const Json& payload) { update_report->on_event(event, payload); };
  }
  auto app = std::make_shared<CliApp>(options->mode == "watch", std::move(observer));
  const SharedState& state = (*backend)->state;

  if (options->mode == "add") {
    const int status = run_add(app, state, *options);
    stop_runtime();
    return status;
  }

  start_discovery(**backend, app);
  int status = 0;
  if (options->mode == "status") {
    run_status(app, state, *options, signals);
  } else if (options->mode == "update") {
    status = run_update(app, state, *options, update_report, update_ips, signals);
  } else if (options->mode == "watch") {
    run_watch(app, state, *options, signals);
  } else {
    run_list(state, *options, signals);
  }
  // No task may still run while static objects are destroyed on the way out.
  stop_runtime();
  app->finish_output();
  // The known boards are written by a writer of their own: let it finish.
  flush_known_boards_stores();
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

}  // namespace
}  // namespace dovra

int main(int argc, char** argv) { return dovra::run(argc, argv); }
