/*
 * Runs the fleet watch loop: each period it hands the confirmed boards of the map to the
 * inventory, emits inventory-changed, board-missing and board-back events from the resulting sync,
 * feeds the same transitions to an AlertBatcher, and sends whatever texts the batcher reports due
 * as desktop notifications. seen_boards reads the map under its mutex and turns monotonic
 * last-contact times into wall-clock seconds. The alert settings are read from the settings file
 * once at start, then loaded from the shared atomic handle on every pass, so a value stored there
 * takes effect on the next period.
 */
#include "app/fleet_watch.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "registry/known_boards.hpp"
#include "runtime/runtime.hpp"

namespace dovra {

namespace {

// Read by fast_clock_factor; an unset or empty value means the product's real-time clocks.
constexpr const char* kFastClocksVariable = "DOVRA_TEST_FAST_CLOCKS";

Json missing_payload(const MissingBoard& board) {
  return Json{{"id", board.id}, {"ip", board.ip}, {"name", board.name}, {"last_seen_unix", board.last_seen_unix}};
}

Json back_payload(const ReturnedBoard& board) {
  return Json{{"id", board.id}, {"ip", board.ip}, {"name", board.name}, {"missing_seconds", board.missing_seconds}};
}

asio::awaitable<void> watch_fleet(AppHandlePtr app, BoardMap boards, Inventory inventory, AlertSettingsHandle alerts,
                                  FleetClocks clocks) {
  // Seeds the shared handle from disk before the first pass; when no settings path can be had, the
  // handle keeps what it already holds.
  if (auto path = settings_path(*app)) alerts->store(read_alert_settings(*path));
  AlertBatcher batcher(clocks.alerts);
  for (;;) {
    InventorySync sync = inventory.sync(seen_boards(boards));
    // One timestamp per pass, so every transition of the pass and the due check below share the
    // same instant.
    const auto now = AlertBatcher::Clock::now();
    const AlertSettings settings = alerts->load();
    // Emitted only when something changed or was removed; an idle pass emits no inventory event.
    if (!sync.changed.empty() || !sync.removed.empty()) {
      app->emit("inventory-changed", inventory_changed_payload(sync.changed, sync.removed));
    }
    for (const MissingBoard& board : sync.missing) {
      app->emit("board-missing", missing_payload(board));
      batcher.went_missing(settings, board.id, board.name, board.labelled, now);
    }
    for (const ReturnedBoard& board : sync.back) {
      app->emit("board-back", back_payload(board));
      batcher.came_back(settings, board.id, board.name, board.labelled, now);
    }
    for (const InventoryView& board : sync.added) {
      // A new board is named by its hostname, or by its IP when the hostname is empty.
      batcher.appeared(settings, board.entry.id, board.entry.hostname.empty() ? board.entry.ip : board.entry.hostname,
                       now);
    }
    // A shell without a desktop (dovra-cli) says so; its watchers read the events.
    for (const std::string& text : batcher.due(now)) (void)app->notify_desktop(text);
    // The sleep comes after the pass, so the first sync runs as soon as the task starts.
    co_await sleep_for(clocks.period);
  }
}

}  // namespace

FleetClocks fleet_clocks(unsigned factor) {
  FleetClocks clocks;
  // A factor of 0 or 1 returns the product clocks unchanged.
  if (factor <= 1) return clocks;
  // The period is floored at 100 ms: 1000 ms / 1000 would be 1 ms but becomes 100 ms, while the
  // alert batch and flap times are divided with no floor.
  clocks.period = std::max(std::chrono::milliseconds(100), clocks.period / factor);
  clocks.alerts.batch /= factor;
  clocks.alerts.flap /= factor;
  return clocks;
}

unsigned fast_clock_factor() {
  const char* text = std::getenv(kFastClocksVariable);
  if (text == nullptr || *text == '\0') return 1;
  unsigned factor = 0;
  const char* end = text + std::strlen(text);
  auto [last, error] = std::from_chars(text, end, factor);
  // Rejects trailing text such as "10x", anything from_chars cannot read as unsigned (a leading
  // minus included), 0, and values above 1000.
  if (error != std::errc() || last != end || factor < 1 || factor > 1000) {
    // The static flag prints the warning once per process, although the variable is read on every
    // call.
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) std::cerr << kFastClocksVariable << " must be a whole number from 1 to 1000\n";
    return 1;
  }
  return factor;
}

std::vector<SeenBoard> seen_boards(const BoardMap& boards) {
  const std::uint64_t wall_now = unix_now();
  // Both clocks are read once, before the lock, so every board's wall-clock time is derived from
  // the same instant.
  const auto now = MonoClock::now();
  std::vector<SeenBoard> seen;
  std::lock_guard lock(boards->mutex);
  seen.reserve(boards->entries.size());
  for (const auto& [key, entry] : boards->entries) {
    // Boards not yet confirmed are kept out of the inventory sync.
    if (!entry.confirmed) continue;
    // Seconds since last contact; wall_now 1000 and ago 30 give last_seen_unix 970, a negative ago
    // counts as 0, and an ago above wall_now gives 0 instead of wrapping.
    const auto ago = std::chrono::duration_cast<std::chrono::seconds>(now - entry.last_seen).count();
    const Board& b = entry.board;
    // By the map's key: a board known by its hardware address keeps that key when a
    // record with its provisional id is merged in, while the record takes that id.
    seen.push_back(SeenBoard{.id = key,
                             .ip = b.ip,
                             .hostname = b.hostname,
                             .board_type = b.board_type,
                             .firmware_version = b.firmware_version,
                             .last_seen_unix = wall_now - std::min<std::uint64_t>(wall_now, ago > 0 ? ago : 0)});
  }
  return seen;
}

Json inventory_changed_payload(const std::vector<InventoryView>& changed, const std::vector<std::string>& removed) {
  Json entries = Json::array();
  for (const InventoryView& view : changed) entries.push_back(to_json(view));
  return Json{{"entries", std::move(entries)}, {"removed", removed}};
}

void spawn_fleet_watch(asio::any_io_executor executor, AppHandlePtr app, BoardMap boards, Inventory inventory,
                       AlertSettingsHandle alerts, FleetClocks clocks) {
  spawn_detached(std::move(executor),
                 watch_fleet(std::move(app), std::move(boards), std::move(inventory), std::move(alerts), clocks),
                 "fleet watch");
}

}  // namespace dovra
