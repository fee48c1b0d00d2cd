#include "board/enrich.hpp"

#include <array>
#include <iostream>

#include "board/board_url.hpp"
#include "runtime/http.hpp"
#include "runtime/runtime.hpp"

namespace dovra {

boost::asio::awaitable<std::optional<SystemState>> fetch_system_state_with_timeout(std::string target, bool short_limit) {
  // A name that is no host name (from a file, a frame or a record) is never contacted.
  auto url = board_url(target, "/system_state");
  if (!url) co_return std::nullopt;
  HttpRequest request;
  request.url = std::move(*url);
  request.accept_address = is_board_address;
  request.timeout = short_limit ? kShortLimit : kNormalLimit;
  auto response = co_await http_request(std::move(request));
  if (!response || response->status < 200 || response->status > 299) co_return std::nullopt;
  co_return parse_system_state(response->body);
}

boost::asio::awaitable<std::optional<Board>> probe_quorvane_at_with_timeout(std::string target, std::string hint,
                                                                             bool short_limit) {
  auto state = co_await fetch_system_state_with_timeout(target, short_limit);
  if (!state || state->board_model.empty()) co_return std::nullopt;

  const bool target_is_ip = is_ipv4_text(target);
  std::string fallback = target_is_ip ? target : std::string();
  std::string ip = best_ip_from_state(*state, fallback);
  if (ip.empty()) ip = fallback;
  if (ip.empty()) co_return std::nullopt;  // a board without an address is never returned

  Board board;
  board.id = std::string(kProvisionalIdPrefix) + ip;
  board.hostname = !hint.empty() ? hint : (!target_is_ip ? target : ip);
  board.board_type = state->board_model;
  board.ip = ip;
  board.enrichment_status = EnrichmentStatus::Pending;
  apply_system_state(board, *state);
  co_return board;
}

boost::asio::awaitable<std::optional<Board>> probe_quorvane_at(std::string target, std::string hint) {
  co_return co_await probe_quorvane_at_with_timeout(std::move(target), std::move(hint), false);
}

boost::asio::awaitable<bool> enrich_board(Board& board) {
  std::string target = !board.ip.empty() ? board.ip : board.hostname;
  auto state = co_await fetch_system_state_with_timeout(target, false);
  if (!state || state->board_model.empty()) {
    if (board.enrichment_status == EnrichmentStatus::Pending) board.enrichment_status = EnrichmentStatus::Failed;
    co_return false;
  }
  apply_system_state(board, *state);
  co_return true;
}

bool merge_enrichment_result(const BoardMap& boards, const KnownBoardsStore& known, const std::string& key,
                             Board enriched, bool ok) {
  std::lock_guard lock(boards->mutex);
  auto entry = boards->entries.find(key);
  if (entry == boards->entries.end()) return false;  // swept or moved meanwhile: dropped
  const Board& existing = entry->second.board;
  Board merged = merge_enriched(existing, std::move(enriched));
  // The copy went through apply_system_state while the update ran, so it always
  // looks like "answers, offers nothing", which the merge takes for the update's
  // end. While the update flow still follows the update (its start request or its
  // monitor), the end is the flow's call.
  if (is_update_running(existing.update_state) && !is_update_running(merged.update_state) &&
      boards->followed_updates.contains(existing.ip)) {
    merged.update_state = existing.update_state;
    merged.update_progress = existing.update_progress;
  }
  const bool changed = merged != existing;
  entry->second.board = std::move(merged);
  if (ok) {
    entry->second.confirmed = true;
    entry->second.last_seen = MonoClock::now();
    // Lock order: board map, then the store's locks.
    known.remember(entry->second.board.ip, entry->second.board.hostname);
  }
  return changed;
}

boost::asio::awaitable<void> enrich_board_by_id(AppHandlePtr app, BoardMap boards, KnownBoardsStore known, std::string key) {
  Board copy;
  {
    std::lock_guard lock(boards->mutex);
    auto entry = boards->entries.find(key);
    if (entry == boards->entries.end()) co_return;
    const auto now = MonoClock::now();
    // A key queued twice, or read by the refresh pass meanwhile (fleet mode).
    if (!read_due(boards->entries, entry->second, now)) co_return;
    entry->second.read_at = now;
    copy = entry->second.board;
  }
  bool ok = co_await enrich_board(copy);
  merge_enrichment_result(boards, known, key, std::move(copy), ok);
  emit_boards_updated(*app, boards);
}

namespace {

// Drains the map's enrichment queue, one board at a time, and ends when it is empty.
boost::asio::awaitable<void> enrichment_worker(AppHandlePtr app, BoardMap boards, KnownBoardsStore known) {
  EnrichmentQueue& queue = boards->enrichment;
  for (;;) {
    std::string key;
    {
      std::lock_guard lock(queue.mutex);
      if (queue.keys.empty()) {
        --queue.workers;
        co_return;
      }
      key = std::move(queue.keys.front());
      queue.keys.pop_front();
      queue.queued.erase(key);  // a change while it is contacted queues it again
    }
    try {
      co_await enrich_board_by_id(app, boards, known, key);
    } catch (const std::exception& e) {
      std::cerr << "enrich board: " << e.what() << '\n';
    }
  }
}

}  // namespace

void spawn_enrich_board(boost::asio::any_io_executor executor, AppHandlePtr app, BoardMap boards, KnownBoardsStore known,
                        std::string key) {
  if (key.empty()) return;
  EnrichmentQueue& queue = boards->enrichment;
  {
    std::lock_guard lock(queue.mutex);
    if (queue.queued.contains(key) || queue.keys.size() >= kEnrichmentQueueLimit) return;
    queue.queued.insert(key);
    queue.keys.push_back(std::move(key));
    if (queue.workers >= kEnrichmentWorkers) return;
    ++queue.workers;
  }
  spawn_detached(executor, enrichment_worker(std::move(app), std::move(boards), std::move(known)), "enrich board");
}

}  // namespace dovra
