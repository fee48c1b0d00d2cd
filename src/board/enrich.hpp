#pragma once
// The board probe and per-board enrichment (the system-state document: parse/system_state).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "host/app_handle.hpp"
#include "parse/system_state.hpp"
#include "record/board.hpp"
#include "registry/known_boards.hpp"
#include "registry/registry.hpp"

namespace dovra {

// GET http://<target>/system_state within the short (400 ms) or normal (750 ms) limit.
boost::asio::awaitable<std::optional<SystemState>> fetch_system_state_with_timeout(std::string target, bool short_limit);

// A complete Board when a board answers at `target` with a non-empty model, else nothing.
boost::asio::awaitable<std::optional<Board>> probe_quorvane_at_with_timeout(std::string target, std::string hostname_hint,
                                                                             bool short_limit);
boost::asio::awaitable<std::optional<Board>> probe_quorvane_at(std::string target, std::string hostname_hint);

// Refreshes the record from its board's document; true when the board answered usefully.
boost::asio::awaitable<bool> enrich_board(Board& board);

// Enriches the map entry under `key`, merges the result back and emits "boards-updated".
// Does nothing when the board's read is not due (fleet mode, see read_due).
boost::asio::awaitable<void> enrich_board_by_id(AppHandlePtr app, BoardMap boards, KnownBoardsStore known, std::string key);

// Per-board enrichment in the background, on `executor`: at most kEnrichmentWorkers
// boards of one map are contacted at a time and a key already waiting is not queued
// again, so the queue never holds more keys than the map holds boards; beyond
// kEnrichmentQueueLimit waiting keys a request is dropped (the refresh pass reaches
// every board anyway). A whole fleet answering one probe fits.
inline constexpr std::size_t kEnrichmentWorkers = 48;
inline constexpr std::size_t kEnrichmentQueueLimit = kMaxBoards;
void spawn_enrich_board(boost::asio::any_io_executor executor, AppHandlePtr app, BoardMap boards, KnownBoardsStore known,
                        std::string key);

// Merges an enriched copy back into the entry under `key` (if it still exists);
// on success refreshes last_seen and remembers the board, all under the map's lock.
// A running update that the update flow still follows (start request, monitor) keeps
// its state and progress when the board answers: the flow ends it. Otherwise (a start
// that failed) the merge rules apply. True when the listed board changed.
bool merge_enrichment_result(const BoardMap& boards, const KnownBoardsStore& known, const std::string& key,
                             Board enriched, bool ok);

}  // namespace dovra
