#pragma once
// Keeps the inventory in step with the board map: a task that, once per period, hands
// the inventory the boards that have answered, tells the shells what changed, which
// boards went missing and which came back, and raises the desktop alerts the user
// asked for.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "app/alerts.hpp"
#include "app/settings.hpp"
#include "host/app_handle.hpp"
#include "registry/inventory.hpp"
#include "registry/registry.hpp"

namespace dovra {

using AlertSettingsHandle = std::shared_ptr<std::atomic<AlertSettings>>;

struct FleetClocks {
  std::chrono::milliseconds period{1000};
  AlertTiming alerts{};
};

// The clocks of the product, or, when DOVRA_TEST_FAST_CLOCKS holds a whole number N
// from 1 to 1000, clocks N times faster for tests (never set outside them). The stale
// removal's 180 s takes the same factor: see fast_clock_factor.
FleetClocks fleet_clocks(unsigned factor);
// N from DOVRA_TEST_FAST_CLOCKS, else 1. An unreadable value is reported once and ignored.
unsigned fast_clock_factor();

// The boards of the map that have answered, by their keys in the map (their ids, but
// for a board with a hardware id whose record carries a provisional one for a while),
// with their wall-clock last contact.
std::vector<SeenBoard> seen_boards(const BoardMap& boards);

// {entries: [views...], removed: [ids...]}
Json inventory_changed_payload(const std::vector<InventoryView>& changed, const std::vector<std::string>& removed);

// Starts the task on `executor`; it runs until the runtime stops. It reads the alert
// settings first; the inventory is loaded already.
void spawn_fleet_watch(boost::asio::any_io_executor executor, AppHandlePtr app, BoardMap boards, Inventory inventory,
                       AlertSettingsHandle alerts, FleetClocks clocks);

}  // namespace dovra
