// The inventory at its limit of 4,096 boards: loading inventory.json, writing it
// whole, and answering get_inventory. Prints each figure next to its goal.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/app_handle.hpp"
#include "registry/inventory.hpp"
#include "registry/known_boards.hpp"
#include "runtime/data_file.hpp"

using namespace dovra;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 7;

double median_ms(const std::function<void()>& run) {
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = Clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  std::ranges::sort(ms);
  return ms[ms.size() / 2];
}

// A fleet as an operator keeps it: every board named by its host, a quarter labelled
// and tagged, one in eight with a note of a few lines.
std::vector<InventoryEntry> fleet() {
  // Seen within the last hours: none is old enough to be forgotten on loading.
  const std::uint64_t now = unix_now();
  std::vector<InventoryEntry> entries;
  for (std::size_t i = 0; i < kInventoryMaxEntries; ++i) {
    char id[13];
    std::snprintf(id, sizeof id, "0200%08zx", i);
    InventoryEntry e{.id = id,
                     .ip = "198.18." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1),
                     .hostname = "quorvane-" + std::to_string(i),
                     .board_type = "Quorvane One",
                     .firmware_version = "2.4.1",
                     .first_seen_unix = now - 86'400,
                     .last_seen_unix = now - i};
    if (i % 4 == 0) {
      e.label = "Rack " + std::to_string(i / 40) + " slot " + std::to_string(i % 40);
      e.tags = {"rack-" + std::to_string(i / 40), "floor_" + std::to_string(i / 1000)};
    }
    if (i % 8 == 0) e.note = "Fan replaced in March.\nCheck the power supply at the next visit.\nKey in the blue box.";
    entries.push_back(std::move(e));
  }
  return entries;
}

}  // namespace

int main() {
  char tmpl[] = "/tmp/dovra-inventory-bench-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const auto file = dir / "inventory.json";
  const std::string text = render_inventory_file(fleet());
  if (auto written = write_file_atomically(file, text); !written) {
    std::fprintf(stderr, "could not write %s: %s\n", file.c_str(), written.error().c_str());
    return 1;
  }

  const double load = median_ms([&] {
    Inventory inventory;
    inventory.open(file);
  });
  Inventory inventory;
  inventory.open(file);
  int change = 0;
  const double save = median_ms([&] {
    (void)inventory.set_notes("0200" + std::string("00000000"), {.note = "visit " + std::to_string(++change)});
    inventory.flush();
  });
  std::size_t answer_bytes = 0;
  if (inventory.list().size() != kInventoryMaxEntries) {
    std::fprintf(stderr, "loaded %zu entries, not %zu\n", inventory.list().size(), kInventoryMaxEntries);
    return 1;
  }
  const double answer = median_ms([&] {
    Json list = Json::array();
    for (const InventoryView& view : inventory.list()) list.push_back(to_json(view));
    answer_bytes = dump_json(list).size();
  });

  // The fleet watch's work each second with every board listed and nothing changed.
  std::vector<SeenBoard> listed;
  for (const InventoryView& view : inventory.list()) {
    const InventoryEntry& e = view.entry;
    listed.push_back({e.id, e.ip, e.hostname, e.board_type, e.firmware_version, e.last_seen_unix});
  }
  inventory.sync(listed);
  const double sync = median_ms([&] { inventory.sync(listed); });

  std::printf("inventory with %zu boards, file %.2f MiB\n", kInventoryMaxEntries, text.size() / 1048576.0);
  std::printf("  load inventory.json:        %6.1f ms  (goal < 50 ms)\n", load);
  std::printf("  save (render, write, rename): %4.1f ms  (goal < 50 ms)\n", save);
  std::printf("  get_inventory answer:       %6.1f ms, %.2f MiB  (goal < 20 ms)\n", answer, answer_bytes / 1048576.0);
  std::printf("  sync with every board listed: %4.1f ms a second (no goal; the watch's share of a core)\n", sync);
  inventory.flush();
  std::filesystem::remove_all(dir);
  return 0;
}
