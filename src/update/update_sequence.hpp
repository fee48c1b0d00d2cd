#pragma once
// Updating boards one at a time: each board's update is followed to its end before
// the next one starts, and the first that does not end "updated" stops the rest. It
// is the rollout of one board at a time with one failure allowed, told with an
// event of its own.

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "host/app_handle.hpp"
#include "registry/registry.hpp"
#include "update/update.hpp"

namespace dovra {

// The payload of "update-sequence-finished". `outcome` is what stopped the sequence:
// "unchanged", "not-back" or "start-failed"; it and `stopped_at` are null when every
// board was updated.
struct UpdateSequenceEnd {
  unsigned updated = 0;
  std::optional<std::string> stopped_at;
  std::optional<std::string> outcome;
  std::vector<std::string> not_started;
  bool operator==(const UpdateSequenceEnd&) const = default;
};
Json to_json(const UpdateSequenceEnd& end);

// Updates the boards at `ips` (already known_update_ips') in turn with
// run_board_update, stops at the first whose start fails or whose outcome is not
// "updated", then emits "update-sequence-finished" and returns what it said.
boost::asio::awaitable<UpdateSequenceEnd> run_update_sequence(AppHandlePtr app, BoardMap boards,
                                                              std::vector<std::string> ips, UpdateTiming timing = {},
                                                              UpdateRun run = {});

// Picks the known boards of `ips` and runs their sequence on the caller's executor
// without waiting for it: the number of boards in it, or "No updates started" when
// none is known (then nothing is emitted).
boost::asio::awaitable<std::expected<unsigned, std::string>> start_updates_in_turn(AppHandlePtr app, BoardMap boards,
                                                                                 std::vector<std::string> ips,
                                                                                 UpdateTiming timing = {},
                                                                                 UpdateRun run = {});

}  // namespace dovra
