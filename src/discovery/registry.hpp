#pragma once
// The in-memory board map shared by every task, and its merge rules.

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/app_handle.hpp"
#include "discovery/board.hpp"

namespace dovra {

class KnownBoardsStore;

using MonoClock = std::chrono::steady_clock;

struct BoardEntry {
  Board board;
  MonoClock::time_point last_seen;
};

using BoardEntries = std::unordered_map<std::string, BoardEntry>;

// One lock guards the whole map. It is only ever held for in-memory work (and the
// known-boards write that follows a successful enrichment).
struct BoardMapState {
  std::mutex mutex;
  BoardEntries entries;
  // Addresses whose update a monitor task is following right now, with how many
  // monitors follow each (two updates of one board may overlap).
  std::unordered_map<std::string, unsigned> followed_updates;
};
using BoardMap = std::shared_ptr<BoardMapState>;

BoardMap new_board_map();

// Inserts or merges a board into an already locked map; returns its key.
std::string upsert_board(BoardEntries& entries, Board board, MonoClock::time_point now = MonoClock::now());

// The incoming record, corrected by what the existing one knows (see the rules in the .cpp).
Board merge_enriched(const Board& existing, Board incoming);

// Remembers the board in the store first, then upserts it under the map's lock.
std::string upsert_and_remember(const BoardMap& boards, const KnownBoardsStore& known, Board board);

// Every board, ordered by lower-cased host name (byte order of the UTF-8 form).
std::vector<Board> get_boards(const BoardMap& boards);
std::vector<Board> sorted_boards(const BoardEntries& entries);
std::size_t board_count(const BoardMap& boards);
std::set<std::string> live_ips(const BoardMap& boards);

Json boards_json(const std::vector<Board>& boards);

// Emits "boards-updated" with the whole current list.
void emit_boards_updated(AppHandle& app, const BoardMap& boards);

}  // namespace dovra
