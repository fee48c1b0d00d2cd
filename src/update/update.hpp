#pragma once
// Firmware updates over the air: the start request, the monitor task that follows
// one board's update to its end, the update fields of the board's entry and the
// events that report every step.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "board/enrich.hpp"
#include "host/app_handle.hpp"
#include "registry/registry.hpp"
#include "runtime/http.hpp"
#include "update/update_history.hpp"

namespace dovra {

// Every period and count of an update. The defaults are the product's; tests
// shorten them (dovra-cli reads overrides from DOVRA_UPDATE_TIMING).
struct UpdateTiming {
  using ms = std::chrono::milliseconds;
  ms start_limit{5000};          // the start request
  ms ws_connect_limit{3000};     // connecting and the WebSocket handshake
  ms ws_silence_limit{30000};    // without any message on the WebSocket
  ms poll_request_limit{3000};   // each polling request
  ms poll_pause{1000};           // before every polling attempt but the first
  unsigned poll_attempts = 180;
  ms wait_request_limit{3000};   // each request while waiting for the board to come back
  ms wait_pause{1000};           // before every attempt of that wait
  unsigned wait_attempts = 90;
  ms data_limit{60000};          // for a board to show data again (see UpdateRun::require_data)
  ms data_pause{5000};           // between the reads of that check
};

// What an update carries besides its board: where its attempt is written down, the
// rollout it belongs to (its start time), and whether a board that was receiving
// data before must show data again, within timing.data_limit of coming back, to
// count as updated.
struct UpdateRun {
  UpdateHistoryPtr history{};
  std::optional<std::int64_t> rollout{};
  bool require_data{};
};

// GET http://<ip>/system_state within `limit`, as the update flow reads it.
boost::asio::awaitable<std::expected<HttpResponse, std::string>> request_system_state(std::string ip,
                                                                                     std::chrono::milliseconds limit);

// Reads "name=value,name=value" overrides of the defaults, names as the members
// above with "_ms" after the periods (start_limit_ms=500, poll_attempts=20).
std::expected<UpdateTiming, std::string> parse_update_timing(std::string_view text);

// The payload of "board-update-progress".
struct BoardUpdateProgress {
  std::string ip;
  std::string state;
  std::uint32_t progress = 0;
  std::uint32_t total = 0;
};
Json to_json(const BoardUpdateProgress& step);

// Starts the update of the board whose address is `ip` (trimmed): marks it
// "starting", sends the start request and, once the board has answered it, starts
// following the update (see update_testing.hpp) on the caller's executor without waiting for it.
// Errors: "No IP address", "Board not found", or the HTTP client's description.
boost::asio::awaitable<std::expected<void, std::string>> start_board_update(AppHandlePtr app, BoardMap boards,
                                                                            std::string ip, UpdateTiming timing = {},
                                                                            UpdateRun run = {});

// start_board_update for each non-blank address in turn; the number started, or
// "No updates started".
boost::asio::awaitable<std::expected<unsigned, std::string>> start_all_board_updates(
    AppHandlePtr app, BoardMap boards, std::vector<std::string> ips, UpdateTiming timing = {}, UpdateRun run = {});

// What the board had before its update, to judge the update by afterwards.
struct UpdateBaseline {
  std::string firmware_version;
  std::optional<std::string> offered_firmware;  // the version the offer installs
  bool system_update = false;
  std::string id{};        // for the history
  std::string hostname{};
  bool receiving_data{};   // what the data check after the update looks for
};

// Writes state, progress and update_available = false on the board with this address
// (the first found when several share it). Error: "Board not found". (The map's
// mutex cannot be left damaged by a failed holder, so there is no lock error.)
std::expected<void, std::string> set_board_update_state(const BoardMap& boards, const std::string& ip,
                                                        const std::string& state, std::uint32_t progress,
                                                        std::uint32_t total);

// Emits "board-update-progress".
void emit_update_event(AppHandle& app, const std::string& ip, const std::string& state, std::uint32_t progress,
                       std::uint32_t total);

// One step: set_board_update_state (its error ignored), "board-update-progress",
// then "boards-updated".
void report_update_step(AppHandle& app, const BoardMap& boards, const std::string& ip, const std::string& state,
                        std::uint32_t progress, std::uint32_t total);

// The step "reconnecting", keeping the board's progress (0 of 100 when it has none).
void mark_reconnecting(AppHandle& app, const BoardMap& boards, const std::string& ip);

// Clears update_state and update_progress, then emits "boards-updated" (always).
void clear_board_update(AppHandle& app, const BoardMap& boards, const std::string& ip);

// Reports "reconnecting" 100 of 100, then asks the board until it answers again, at
// most timing.wait_attempts times: the attempt (from 1) on which it answered, or
// nothing when it never did.
boost::asio::awaitable<std::optional<unsigned>> wait_for_board_after_update(AppHandlePtr app, BoardMap boards,
                                                                            std::string ip, UpdateTiming timing = {});

// NoData: updated, but the board did not show data again (UpdateRun::require_data).
enum class UpdateOutcome { Updated, Unchanged, NotBack, NoData };
std::string_view to_string(UpdateOutcome outcome);

// Like start_board_update, but follows the update it started to its end here
// instead of beside the caller: the outcome reported in "board-update-result", or
// the start's error (then nothing was followed and no result reported).
boost::asio::awaitable<std::expected<UpdateOutcome, std::string>> run_board_update(AppHandlePtr app, BoardMap boards,
                                                                                  std::string ip,
                                                                                  UpdateTiming timing = {},
                                                                                  UpdateRun run = {});

// Compares the board's document after the update (nothing: the board could not be
// read) with what it had before.
UpdateOutcome judge_update(const UpdateBaseline& before, const std::optional<SystemState>& after);

// Emits "board-update-result" {ip, outcome, firmware_version}; the version is null
// when the board could not be read or reported none.
void emit_update_result(AppHandle& app, const std::string& ip, UpdateOutcome outcome,
                        const std::optional<std::string>& firmware_version);

}  // namespace dovra
