#pragma once
// The fleet inventory: every board that has answered over HTTP, kept by its id across
// runs and address changes in inventory.json, with the label, note and tags the user
// gives it. The board map says who is here now; the inventory remembers who was.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/app_handle.hpp"
#include "parse/inventory_file.hpp"

namespace dovra {

inline constexpr std::string_view kInventoryFileName = "inventory.json";
inline constexpr std::size_t kInventoryMaxEntries = 4096;
inline constexpr std::uint64_t kInventoryForgetAfterSecs = 30ull * 24 * 3600;
inline constexpr std::size_t kInventoryMaxBytes = 4 * 1024 * 1024;

// An entry and whether its board is in the map now.
struct InventoryView {
  InventoryEntry entry{};
  bool listed = false;
};
// The entry's fields in file order, then `listed`.
Json to_json(const InventoryView& view);

// A board of the map that has answered, as the inventory learns of it.
struct SeenBoard {
  std::string id{};
  std::string ip{};
  std::string hostname{};
  std::string board_type{};
  std::string firmware_version{};
  std::uint64_t last_seen_unix = 0;
};

// A board that left the map, and one that came back after it had.
struct MissingBoard {
  std::string id{};
  std::string ip{};
  std::string name{};  // the label, else the host name, else the address
  std::uint64_t last_seen_unix = 0;
  bool labelled = false;
};
struct ReturnedBoard {
  std::string id{};
  std::string ip{};
  std::string name{};
  std::uint64_t missing_seconds = 0;  // since its last contact before it went missing
  bool labelled = false;
};

// What one sync found.
struct InventorySync {
  std::vector<InventoryView> changed{};  // added or changed, but for last_seen alone
  std::vector<std::string> removed{};    // ids no longer kept (aged out, or moved to another id)
  std::vector<MissingBoard> missing{};
  std::vector<ReturnedBoard> back{};
  std::vector<InventoryView> added{};  // boards never seen before
  bool empty() const { return changed.empty() && removed.empty() && missing.empty() && back.empty(); }
};

// The user's fields to set; a field left empty keeps its value.
struct BoardNotes {
  std::optional<std::string> label{};
  std::optional<std::string> note{};
  std::optional<std::vector<std::string>> tags{};
};

// A cheap-to-copy handle: every copy shares the same entries and file. Changes are made
// in memory; a writer thread writes the whole file behind them, at most once a second
// (see PacedWriter), so no caller waits for the disk.
class Inventory {
public:
  using WallClock = std::function<std::uint64_t()>;
  explicit Inventory(WallClock clock);
  Inventory();

  // Loads the file in the host's data directory and keeps it there from now on.
  void init_from_app(const AppHandle& app) const;
  // Loads the file at `path`. A file that is damaged, not a regular file or larger
  // than kInventoryMaxBytes is not read (a large one is not read at all) but moved
  // aside as "<name>.damaged-<unix time>", never overwritten; the inventory starts
  // empty and problem() says what happened.
  void open(const std::filesystem::path& path) const;
  // Why the file could not be used, for the status panel; nothing when all is well.
  std::optional<std::string> problem() const;

  // Brings the inventory in line with the boards in the map now: `listed` holds every
  // board of the map that has answered. Boards that were listed at the previous sync
  // and are not now went missing; a board that went missing during this run and is
  // listed again came back.
  InventorySync sync(const std::vector<SeenBoard>& listed) const;

  std::vector<InventoryView> list() const;
  std::optional<InventoryView> find(std::string_view id) const;
  // The id of the entry whose last address is `ip`, the most recently seen when several.
  std::optional<std::string> id_at(std::string_view ip) const;

  // Errors: "No board with id …", or the text of the check that refused a field.
  std::expected<InventoryView, std::string> set_notes(std::string_view id, const BoardNotes& notes) const;
  // Removes the entry. A board in the map starts a new entry at once, without user
  // fields, first seen now: that entry is returned.
  std::expected<std::optional<InventoryView>, std::string> forget(std::string_view id) const;

  // Writes the file now (last-seen times included) and waits until it is written.
  // The shells call it on their way out.
  void flush() const;

  struct Shared;

private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace dovra
