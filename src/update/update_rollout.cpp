/*
 * Runs rollouts of board updates. RolloutPlan holds the queue of waiting addresses, the running
 * count and the failures. The runner coroutine repeatedly takes starts from the plan under the
 * rollout's mutex, spawns one detached update per start, reports counts that changed, and waits on
 * the wake signal. Each update records its outcome with finish and rings that signal, and so does
 * a cancel, so the loop only moves on after an outcome or a cancel. RolloutSlot lets one rollout
 * run at a time and frees itself before the finished event goes out.
 */
#include "update/update_rollout.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <iostream>
#include <sstream>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "record/terminal_text.hpp"
#include "registry/known_boards.hpp"
#include "runtime/runtime.hpp"

namespace dovra {

// A value of 0 is raised to 1. With at_once 0, take_starts would never start a board. With
// max_failures 0, stopped() would hold from the start, because failed_.size() >= 0 is always true.
RolloutPlan::RolloutPlan(std::vector<std::string> ips, unsigned at_once, unsigned max_failures)
    : waiting_(std::make_move_iterator(ips.begin()), std::make_move_iterator(ips.end())),
      at_once_(std::max(at_once, 1u)),
      max_failures_(std::max(max_failures, 1u)) {}

std::vector<std::string> RolloutPlan::take_starts() {
  std::vector<std::string> starts;
  // Stops on the first of three limits. Example: at_once 3, 2 running and 5 waiting give exactly
  // one start.
  while (!stopped() && !waiting_.empty() && running_ < at_once_) {
    starts.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
    ++running_;
  }
  return starts;
}

void RolloutPlan::finish(const std::string& ip, std::string_view outcome) {
  // Never drops below zero, even if finish is called for a board this plan did not count as
  // running.
  if (running_ > 0) --running_;
  // Only "updated" counts as success. Any other outcome, "not-listed" included, is a failure and
  // may reach max_failures, after which take_starts returns nothing.
  if (outcome == "updated") {
    ++updated_;
  } else {
    failed_.push_back(RolloutFailure{.ip = ip, .outcome = std::string(outcome)});
  }
}

std::size_t RolloutPlan::cancel() {
  // A plan that has already stopped counts its waiting boards as not started, so a second cancel
  // returns 0. waiting_ is kept so that end() can list those boards.
  const std::size_t dropped = stopped() ? 0 : waiting_.size();
  cancelled_ = true;
  return dropped;
}

RolloutCounts RolloutPlan::counts() const {
  return RolloutCounts{.updated = updated_,
                       .failed = static_cast<unsigned>(failed_.size()),
                       .running = running_,
                       .waiting = stopped() ? 0u : static_cast<unsigned>(waiting_.size())};
}

RolloutEnd RolloutPlan::end() const {
  return RolloutEnd{.updated = updated_,
                    .failed = failed_,
                    .not_started = {waiting_.begin(), waiting_.end()},
                    .cancelled = cancelled_};
}

Json to_json(const RolloutCounts& counts) {
  Json j = Json::object();
  j["updated"] = counts.updated;
  j["failed"] = counts.failed;
  j["running"] = counts.running;
  j["waiting"] = counts.waiting;
  return j;
}

Json to_json(const RolloutEnd& end) {
  Json failed = Json::array();
  for (const RolloutFailure& f : end.failed) failed.push_back(Json{{"ip", f.ip}, {"outcome", f.outcome}});
  Json j = Json::object();
  j["updated"] = end.updated;
  j["failed"] = std::move(failed);
  j["not_started"] = end.not_started;
  j["cancelled"] = end.cancelled;
  return j;
}

std::vector<std::string> known_update_ips(const BoardMap& boards, const std::vector<std::string>& ips,
                                          bool leave_out_updating) {
  std::vector<std::string> known;
  // The map's lock is held across the whole list, so every lookup sees the same set of boards.
  std::lock_guard lock(boards->mutex);
  for (const std::string& raw : ips) {
    std::string ip = trimmed_utf8(raw);
    if (ip.empty() || std::ranges::find(known, ip) != known.end()) continue;
    auto it = find_board_at(boards->entries, ip);
    if (it == boards->entries.end()) continue;
    if (leave_out_updating && is_update_running(it->second.board.update_state)) continue;
    known.push_back(std::move(ip));
  }
  return known;
}

namespace {

// The error may quote what a board answered: shown escaped, as on any terminal.
void report_start_failure(const std::string& ip, const std::string& error) {
  std::ostringstream line;
  // The line is built whole and then written with a single call.
  line << "Update of " << terminal_safe(ip) << " could not start: " << terminal_safe(error) << '\n';
  std::cerr << line.str() << std::flush;
}

// Where a board stands when its turn comes: empty when it can be started.
std::string_view turn_refusal(const BoardMap& boards, const std::string& ip) {
  std::lock_guard lock(boards->mutex);
  auto it = find_board_at(boards->entries, ip);
  if (it == boards->entries.end()) return "not-listed";
  // Someone started it meanwhile (a single Update): it is not started twice.
  if (is_update_running(it->second.board.update_state)) return "start-failed";
  return {};
}

asio::awaitable<void> update_in_rollout(AppHandlePtr app, BoardMap boards, std::shared_ptr<RunningRollout> rollout,
                                        std::string ip, UpdateTiming timing, UpdateRun run) {
  // An empty refusal means the board may be started now.
  std::string outcome(turn_refusal(boards, ip));
  if (outcome.empty()) {
    // This placeholder is overwritten on both paths, by the result or by the caught exception.
    std::expected<UpdateOutcome, std::string> ran = std::unexpected(std::string("Update failed"));
    try {
      ran = co_await run_board_update(app, boards, ip, timing, std::move(run));
    } catch (const std::exception& e) {
      // The board's monitor reports every outcome; only its start can end up here.
      ran = std::unexpected(std::string(e.what()));
    }
    // Only start failures are printed here, since later outcomes come back as values.
    if (!ran) report_start_failure(ip, ran.error());
    // A thrown start and an error result both end as "start-failed".
    outcome = ran ? std::string(to_string(*ran)) : std::string("start-failed");
  }
  {
    std::lock_guard lock(rollout->mutex);
    // The runner reads the plan concurrently, so finish must run under the same mutex.
    rollout->plan.finish(ip, outcome);
  }
  // The signal is rung after the lock is released. It wakes run_rollout to start the next board
  // and report the new counts.
  rollout->wake.notify();
}

}  // namespace

asio::awaitable<RolloutEnd> run_rollout(AppHandlePtr app, BoardMap boards, std::shared_ptr<RunningRollout> rollout,
                                        UpdateTiming timing, UpdateRun run,
                                        std::function<void(const RolloutCounts&)> on_progress) {
  // The updates are spawned on the runner's own executor.
  const auto executor = co_await asio::this_coro::executor;
  // Empty at first, so the first counts are always reported.
  std::optional<RolloutCounts> reported;
  for (;;) {
    std::vector<std::string> starts;
    RolloutCounts counts;
    bool done = false;
    {
      std::lock_guard lock(rollout->mutex);
      starts = rollout->plan.take_starts();
      counts = rollout->plan.counts();
      done = rollout->plan.done();
    }
    for (std::string& ip : starts) {
      // Detached: the runner does not await the updates. Each update's finish and notify is what
      // brings the loop round again.
      spawn_detached(executor, update_in_rollout(app, boards, rollout, std::move(ip), timing, run), "rollout update");
    }
    // Only changes are reported. Example: a cancel with nothing waiting leaves the counts as they
    // were and emits nothing.
    if (counts != reported) {
      on_progress(counts);
      reported = counts;
    }
    // Checked after reporting, so the final counts are told before the loop ends.
    if (done) break;
    co_await rollout->wake.wait();
  }
  // Built under the lock, because the plan is shared with the updates.
  std::lock_guard lock(rollout->mutex);
  co_return rollout->plan.end();
}

asio::awaitable<std::expected<unsigned, std::string>> RolloutSlot::start(AppHandlePtr app, BoardMap boards,
                                                                         Request request, UpdateTiming timing,
                                                                         UpdateHistoryPtr history) {
  const auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<RunningRollout> rollout;
  {
    // Checking and setting current_ under one lock keeps two concurrent starts from both creating
    // a rollout.
    std::lock_guard lock(mutex_);
    if (current_) co_return std::unexpected(std::string("A rollout is running"));
    // Boards already being updated are left out of a rollout.
    std::vector<std::string> ips = known_update_ips(boards, request.ips, true);
    if (ips.empty()) co_return std::unexpected(std::string("No updates started"));
    rollout = std::make_shared<RunningRollout>(
        executor, RolloutPlan(std::move(ips), std::min(request.at_once, kMaxRolloutAtOnce), request.max_failures));
    current_ = rollout;
  }
  // Read before the runner is spawned, while no board of the plan has been started yet.
  const unsigned count = rollout->plan.counts().waiting;
  // Tags every event of this rollout and the UpdateRun.
  const auto id = static_cast<std::int64_t>(unix_now());
  // Everything comes in as parameters rather than captures, so it lives in the coroutine frame and
  // not in the lambda object, which is destroyed right after the call.
  auto run = [](std::shared_ptr<RolloutSlot> slot, AppHandlePtr app, BoardMap boards, std::shared_ptr<RunningRollout> rollout,
                UpdateTiming timing, UpdateRun run, std::int64_t id) -> asio::awaitable<void> {
    RolloutEnd end;
    // Named: GCC 12 destroys a temporary in a co_await's expression twice.
    const std::function<void(const RolloutCounts&)> tell = [&](const RolloutCounts& counts) {
      Json payload = to_json(counts);
      payload["rollout"] = id;
      app->emit("update-rollout-progress", payload);
    };
    try {
      end = co_await run_rollout(app, boards, rollout, timing, std::move(run), tell);
    } catch (...) {
      std::lock_guard lock(slot->mutex_);
      slot->current_.reset();
      throw;
    }
    {
      // Free before the end is told: whoever hears it may start the next rollout.
      std::lock_guard lock(slot->mutex_);
      slot->current_.reset();
    }
    Json payload = to_json(end);
    payload["rollout"] = id;
    app->emit("update-rollout-finished", payload);
  };
  // shared_from_this requires the slot to be owned by a shared_ptr, and it keeps the slot alive
  // until the rollout ends.
  spawn_detached(executor,
                 run(shared_from_this(), std::move(app), std::move(boards), rollout, timing,
                     UpdateRun{.history = std::move(history), .rollout = id, .require_data = request.require_data},
                     id),
                 "rollout");
  // Returns while the rollout is still running.
  co_return count;
}

std::expected<std::size_t, std::string> RolloutSlot::cancel() {
  std::shared_ptr<RunningRollout> rollout;
  {
    std::lock_guard lock(mutex_);
    // Only a copy is taken under the slot's lock; the plan is then locked by itself, so the two
    // mutexes are never held together here.
    rollout = current_;
  }
  if (!rollout) return std::unexpected(std::string("No rollout running"));
  std::size_t dropped = 0;
  {
    std::lock_guard lock(rollout->mutex);
    dropped = rollout->plan.cancel();
  }
  // Wakes the runner so that, with nothing running, it sees done and ends.
  rollout->wake.notify();
  return dropped;
}

}  // namespace dovra
