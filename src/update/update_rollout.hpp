#pragma once
// Rollouts: updating chosen boards at most `at_once` at a time, stopping once
// `max_failures` of them were not updated, with a cancel that leaves the boards not
// yet started untouched. The plan decides; the runner starts and follows updates.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/app_handle.hpp"
#include "registry/registry.hpp"
#include "runtime/wake.hpp"
#include "update/update.hpp"

namespace dovra {

inline constexpr unsigned kMaxRolloutAtOnce = 32;

struct RolloutCounts {
  unsigned updated{};
  unsigned failed{};
  unsigned running{};
  unsigned waiting{};  // still to be started; none once the rollout has stopped starting
  bool operator==(const RolloutCounts&) const = default;
};

struct RolloutFailure {
  std::string ip{};
  std::string outcome{};  // "unchanged", "not-back", "start-failed", "no-data", "not-listed"
  bool operator==(const RolloutFailure&) const = default;
};

struct RolloutEnd {
  unsigned updated{};
  std::vector<RolloutFailure> failed{};
  std::vector<std::string> not_started{};
  bool cancelled{};
  bool operator==(const RolloutEnd&) const = default;
};

// Which board starts when. Not thread-safe: the runner guards it.
class RolloutPlan {
public:
  RolloutPlan(std::vector<std::string> ips, unsigned at_once, unsigned max_failures);

  // The boards to start now, taken from the waiting ones up to `at_once` running;
  // none once cancelled or out of failures.
  std::vector<std::string> take_starts();
  // A running board's outcome; any outcome but "updated" is a failure.
  void finish(const std::string& ip, std::string_view outcome);
  // Starts no further board: how many will now not be started (0 when it had
  // already stopped starting).
  std::size_t cancel();

  bool done() const { return running_ == 0 && (stopped() || waiting_.empty()); }
  RolloutCounts counts() const;
  RolloutEnd end() const;

private:
  bool stopped() const { return cancelled_ || failed_.size() >= max_failures_; }

  std::deque<std::string> waiting_;
  unsigned at_once_;
  unsigned max_failures_;
  unsigned running_{};
  unsigned updated_{};
  std::vector<RolloutFailure> failed_;
  bool cancelled_{};
};

// A plan at work, shared by the runner and the updates it started.
struct RunningRollout {
  RunningRollout(boost::asio::any_io_executor executor, RolloutPlan plan) : wake(executor), plan(std::move(plan)) {}
  std::mutex mutex;
  WakeSignal wake;  // rung by every outcome and by a cancel
  RolloutPlan plan;
};

// Runs the plan to its end: each board started is updated with run_board_update;
// a board no longer in the map when its turn comes ends "not-listed", one already
// being updated "start-failed". `on_progress` hears every change of the counts.
boost::asio::awaitable<RolloutEnd> run_rollout(AppHandlePtr app, BoardMap boards, std::shared_ptr<RunningRollout> rollout,
                                               UpdateTiming timing, UpdateRun run,
                                               std::function<void(const RolloutCounts&)> on_progress);

// The addresses of `ips` (trimmed) that boards in the map have, each once, in the
// order given; blank and unknown ones are left out, and so are boards being updated
// when `leave_out_updating`.
std::vector<std::string> known_update_ips(const BoardMap& boards, const std::vector<std::string>& ips,
                                          bool leave_out_updating);

// The one rollout the app runs at a time.
// Held through RolloutSlotPtr: a running rollout keeps its slot alive.
class RolloutSlot : public std::enable_shared_from_this<RolloutSlot> {
public:
  struct Request {
    std::vector<std::string> ips{};
    unsigned at_once{1};
    unsigned max_failures{1};
    bool require_data{};
  };

  // Starts a rollout of the known boards of `request.ips` on the caller's executor
  // without waiting for it: the number of boards in it. Errors: "A rollout is
  // running", "No updates started". Emits "update-rollout-progress" and, at the end,
  // "update-rollout-finished".
  boost::asio::awaitable<std::expected<unsigned, std::string>> start(AppHandlePtr app, BoardMap boards, Request request,
                                                                     UpdateTiming timing, UpdateHistoryPtr history);
  // How many boards will now not be started; error "No rollout running".
  std::expected<std::size_t, std::string> cancel();

private:
  std::mutex mutex_;
  std::shared_ptr<RunningRollout> current_;
};

using RolloutSlotPtr = std::shared_ptr<RolloutSlot>;

Json to_json(const RolloutCounts& counts);
Json to_json(const RolloutEnd& end);

}  // namespace dovra
