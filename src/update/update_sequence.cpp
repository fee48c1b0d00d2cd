/*
 * Updates boards one after another by running a rollout with one board at a time and one failure
 * allowed, then reshapes its end into UpdateSequenceEnd and emits it as
 * "update-sequence-finished". start_updates_in_turn picks the known addresses, spawns the sequence
 * detached and returns how many boards it holds.
 */
#include "update/update_sequence.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "runtime/runtime.hpp"
#include "update/update_rollout.hpp"

namespace dovra {

Json to_json(const UpdateSequenceEnd& end) {
  Json j = Json::object();
  j["updated"] = end.updated;
  // Both fields are null when no board failed.
  j["stopped_at"] = end.stopped_at ? Json(*end.stopped_at) : Json(nullptr);
  j["outcome"] = end.outcome ? Json(*end.outcome) : Json(nullptr);
  j["not_started"] = end.not_started;
  return j;
}

asio::awaitable<UpdateSequenceEnd> run_update_sequence(AppHandlePtr app, BoardMap boards, std::vector<std::string> ips,
                                                       UpdateTiming timing, UpdateRun run) {
  // One at a time, one failure allowed. (Each step named: GCC 12 destroys a
  // temporary in a co_await's expression twice.)
  const auto executor = co_await asio::this_coro::executor;
  // With at_once 1 and max_failures 1, the first failure stops all further starts. ran.failed
  // therefore holds at most one entry, for the board that stopped the sequence.
  auto rollout = std::make_shared<RunningRollout>(executor, RolloutPlan(std::move(ips), 1, 1));
  // A sequence emits no progress events, only the final one.
  const std::function<void(const RolloutCounts&)> unreported = [](const RolloutCounts&) {};
  const RolloutEnd ran = co_await run_rollout(app, boards, rollout, timing, std::move(run), unreported);
  UpdateSequenceEnd end{.updated = ran.updated, .not_started = ran.not_started};
  if (!ran.failed.empty()) {
    end.stopped_at = ran.failed.front().ip;
    // A board gone from the map by its turn could not be started.
    const std::string& outcome = ran.failed.front().outcome;
    // Example: a board removed from the map before its turn ends "not-listed" in the rollout and
    // is told as "start-failed".
    end.outcome = outcome == "not-listed" ? std::string("start-failed") : outcome;
  }
  app->emit("update-sequence-finished", to_json(end));
  co_return end;
}

asio::awaitable<std::expected<unsigned, std::string>> start_updates_in_turn(AppHandlePtr app, BoardMap boards,
                                                                          std::vector<std::string> ips,
                                                                          UpdateTiming timing, UpdateRun run) {
  // Boards already being updated are kept here. At their turn they end "start-failed" and stop the
  // sequence.
  std::vector<std::string> sequence = known_update_ips(boards, ips, false);
  if (sequence.empty()) co_return std::unexpected(std::string("No updates started"));
  const auto count = static_cast<unsigned>(sequence.size());
  // Parameters rather than captures, so they live in the coroutine frame after the lambda object
  // is gone.
  auto follow = [](AppHandlePtr app, BoardMap boards, std::vector<std::string> ips, UpdateTiming timing,
                   UpdateRun run) -> asio::awaitable<void> {
    co_await run_update_sequence(std::move(app), std::move(boards), std::move(ips), timing, std::move(run));
  };
  spawn_detached(co_await asio::this_coro::executor,
                 follow(std::move(app), std::move(boards), std::move(sequence), timing, std::move(run)),
                 "update sequence");
  // The count of boards taken, returned before any of them has been updated.
  co_return count;
}

}  // namespace dovra
