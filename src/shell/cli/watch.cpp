#include "shell/cli/watch.hpp"

#include <condition_variable>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/cli/end_wait.hpp"

namespace dovra::cli {

namespace {

// At most this many commands run at a time; the reader of standard input waits for
// the next one, so a sender that never reads its answers cannot pile up work.
constexpr std::size_t kMaxCommandsRunning = 256;

// The commands `watch` reads from standard input. At the end it stops taking lines
// before the runtime stops, gives the commands still running a short time to answer,
// then names on standard error those that did not: nothing is written after that.
class CommandIntake {
public:
  // Waits while kMaxCommandsRunning commands run. False once closed: the line is
  // dropped unread by the command table. Otherwise the caller serves it and then
  // calls done_serving().
  bool begin_serving() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return pending_.size() < kMaxCommandsRunning || closed_; });
    if (closed_) return false;
    ++serving_;
    return true;
  }
  void done_serving() {
    std::lock_guard lock(mutex_);
    --serving_;
    changed_.notify_all();
  }

  // A command handed to the command table, until its answer is given.
  std::uint64_t accept(std::string id, std::string command) {
    std::lock_guard lock(mutex_);
    pending_.emplace(++next_ticket_, std::pair(std::move(id), std::move(command)));
    return next_ticket_;
  }
  // Gives the answer unless the end has come: under the lock, so never after it. The
  // answer only joins the output's queue, so the lock is held for no reader.
  template <typename Give>
  void answer(std::uint64_t ticket, Give give) {
    std::lock_guard lock(mutex_);
    pending_.erase(ticket);
    changed_.notify_all();
    if (!abandoned_) give();
  }

  // Stops taking lines, waits for the ones being served, then up to `grace` for the
  // answers; returns the commands left unanswered, as (id, command).
  std::vector<std::pair<std::string, std::string>> close(std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex_);
    closed_ = true;
    changed_.notify_all();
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

// {"id": <id>, "result": <answer>} or {"id": <id>, "error": <text>}. An answer already
// written as JSON text goes into the line as it is.
void answer(Output& output, const Json& id, const CommandResult& result) {
  if (result) {
    output.keep("{\"id\":" + dump_json(id) + ",\"result\":" + result->text() + "}");
    return;
  }
  Json line = Json::object();
  line["id"] = id;
  line["error"] = result.error();
  output.keep(dump_json(line));
}

// One request per line: {"id": number or string, "cmd": "<command>", "args": {...}}.
void serve_line(const AppHandlePtr& app, const SharedState& state, const std::shared_ptr<Output>& output,
                const std::shared_ptr<CommandIntake>& intake, const std::string& text) {
  auto request = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  auto reject = [&](const std::string& why) { answer(*output, nullptr, std::unexpected(why)); };
  if (request.is_discarded()) return reject("Request is not valid JSON");
  if (!request.is_object()) return reject("Request must be a JSON object");
  auto id = request.find("id");
  if (id == request.end() || !(id->is_number() || id->is_string())) return reject("Request needs an \"id\" (number or string)");
  auto cmd = request.find("cmd");
  if (cmd == request.end() || !cmd->is_string()) return reject("Request needs a \"cmd\" string");
  Json args = Json::object();
  if (auto a = request.find("args"); a != request.end()) args = *a;
  const std::uint64_t ticket = intake->accept(id->dump(), cmd->get<std::string>());
  dispatch_command(app, state, cmd->get<std::string>(), args,
                   [output, intake, ticket, id = *id](CommandResult result) {
                     intake->answer(ticket, [&] { answer(*output, id, result); });
                   });
}

}  // namespace

// Commands from standard input; the end of input does not end the run. The reader may
// still be blocked in a read at the end: it is left behind, and drops whatever it
// reads once the intake is closed.
std::chrono::steady_clock::time_point run_watch(const AppHandlePtr& app, const SharedState& state,
                                                const std::shared_ptr<Output>& output,
                                                std::optional<unsigned> seconds, const sigset_t& signals) {
  auto intake = std::make_shared<CommandIntake>();
  std::thread([app, state, output, intake] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      // A sender that does not read its answers is not read either, until it does.
      if (!output->wait_for_room() || !intake->begin_serving()) return;
      serve_line(app, state, output, intake, line);
      intake->done_serving();
    }
  }).detach();
  wait_for_end(seconds, signals);
  const auto ended = std::chrono::steady_clock::now();
  for (const auto& [id, command] : intake->close(kAnswerGrace)) {
    print_error("Command " + id + " (" + command + ") not answered: dovra-cli is ending");
  }
  return ended;
}

}  // namespace dovra::cli
