#pragma once
// Boards seen before, remembered across runs in known_boards.json.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/app_handle.hpp"
#include "parse/known_boards_file.hpp"

namespace dovra {

using KnownBoardsMap = std::unordered_map<std::string, KnownBoard>;

inline constexpr std::string_view kKnownBoardsFileName = "known_boards.json";
inline constexpr std::uint64_t kKnownBoardMaxAgeSecs = 2'592'000;  // 30 days
inline constexpr std::size_t kKnownBoardsMaxCount = 50;

// Seconds since 1970-01-01 UTC; 0 when the clock reads earlier than that.
std::uint64_t unix_now();

// Drops records older than 30 days, then keeps the 50 most recently seen.
void prune_map(KnownBoardsMap& map, std::uint64_t now);

// A cheap-to-copy handle; every copy shares the same records and file path.
// Construction makes a new, empty store without a path. Its clock (seconds since
// 1970) is unix_now unless another is given.
//
// Changes are made in memory at once; the file is written by one writer thread of the
// store, which always writes the latest content: changes that come while it writes,
// or within a second of its last write, are written together next (at most one write
// a second, however many boards answer). So `remember` may be called with the board
// map's lock held: it never waits for the disk.
class KnownBoardsStore {
public:
  using WallClock = std::function<std::uint64_t()>;
  explicit KnownBoardsStore(WallClock clock = unix_now);

  // Resolves the file path through the host and loads the file. Never fails.
  void init_from_app(const AppHandle& app) const;

  void remember(std::string_view ip, std::string_view hostname) const;
  void remember_many(const std::vector<std::pair<std::string, std::string>>& boards) const;
  std::vector<KnownBoard> list() const;
  // Asks the writer to write the file from the current content; returns at once.
  // Nothing happens while the store has no path.
  void persist() const;
  // Waits until every change made before the call is in the file (or its write has
  // failed and been reported). The shells call it before they exit.
  void flush() const;

  std::optional<std::filesystem::path> path() const;

  struct Shared;

private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace dovra
