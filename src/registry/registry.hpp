#pragma once
// The in-memory board map shared by every task, and its merge rules.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/app_handle.hpp"
#include "record/board.hpp"

namespace dovra {

class KnownBoardsStore;

using MonoClock = std::chrono::steady_clock;

// How an entry's board was last written into a list for the page: kept so that a list
// costs a copy of text per unchanged board rather than a fresh case mapping and JSON.
struct RenderedBoard {
  Board board;                              // the state it was made from
  std::string sort_key;                     // the host name, lower-cased
  std::shared_ptr<const std::string> json;  // its JSON object
};

struct BoardEntry {
  Board board;
  MonoClock::time_point last_seen;
  std::shared_ptr<const RenderedBoard> rendered{};
  // Some HTTP answer of the board's own has been merged (see is_confirmed). Kept for
  // the entry's life: an announce merged later makes the board pending again.
  bool confirmed = false;
  // When the board's document was last asked for (an enrichment), answered or not;
  // the epoch when never. Fleet mode reads a board at most once per kFleetReadEvery.
  MonoClock::time_point read_at{};
};

using BoardEntries = std::unordered_map<std::string, BoardEntry>;

// The map holds at most kMaxBoards boards, enough for a large site. Of those, at most
// kMaxUnconfirmedBoards may be boards that no HTTP answer has confirmed yet: an
// announce or a frame alone can be forged, and this bound keeps a flood of forged
// boards as cheap as it ever was, while a real fleet, whose boards answer, grows to
// the full bound (a board heard while the bound is reached is admitted at a later
// announce, once others have answered). New boards beyond a bound are ignored, with
// one line on standard error per bound.
inline constexpr std::size_t kMaxBoards = 4096;
inline constexpr std::size_t kMaxUnconfirmedBoards = 512;

// A record made from an HTTP answer of the board's own (a probe or an enrichment).
bool is_confirmed(const Board& board);

// Fleet mode: with more than kFleetModeAbove listed boards that have answered (a
// forged announce never counts), the app reads each board
// at most once per kFleetReadEvery, from a refresh pass spread over its period. An
// announce of a board that answered its last read refreshes the entry (last_seen and
// the announced fields) without making it pending again or clearing its update offer,
// and asks for no read: at a few thousand boards, a read per announce and per pass
// costs the boards more than they should bear, and every probe round would blank
// every offer until the reads came back. Up to kFleetModeAbove boards, every announce
// is followed by a read.
inline constexpr std::size_t kFleetModeAbove = 512;
inline constexpr std::chrono::seconds kFleetReadEvery{10};
bool in_fleet_mode(const BoardEntries& entries);

// Whether the entry's board may be read now: always below fleet mode; in fleet mode
// once kFleetReadEvery has passed since its last read, or at once while it has never
// answered (a board just heard of is read at its next announce when its first read
// failed, as at a small site; the bound on such boards keeps that cheap). Call with
// the map locked.
bool read_due(const BoardEntries& entries, const BoardEntry& entry, MonoClock::time_point now);


// Keys waiting for a per-board enrichment and the workers draining them (see
// spawn_enrich_board): enrichment of the boards of this map runs a bounded number at
// a time, and a key already waiting is not queued twice.
struct EnrichmentQueue {
  std::mutex mutex;
  std::deque<std::string> keys;
  std::unordered_set<std::string> queued;
  std::size_t workers = 0;
};

// One lock guards the whole map. It is only ever held for in-memory work (and the
// known-boards write that follows a successful enrichment).
struct BoardMapState {
  std::mutex mutex;
  BoardEntries entries;
  std::uint64_t lists_taken = 0;  // numbers the snapshots for the page, under the lock
  EnrichmentQueue enrichment;
  // Addresses whose update the update flow follows right now (start request or
  // monitor), with how many follow each: two updates of one board may overlap.
  std::unordered_map<std::string, unsigned> followed_updates;
  // Announced boards turned away while too many boards had not answered yet, by
  // address (the latest announce wins), with when they were heard: admitted by
  // admit_waiting_boards as answers make room. At most kMaxBoards.
  std::unordered_map<std::string, std::pair<Board, MonoClock::time_point>> waiting;
};
using BoardMap = std::shared_ptr<BoardMapState>;

BoardMap new_board_map();
bool in_fleet_mode(const BoardMap& boards);

// Upserts announced boards under one lock, as upsert_board does; returns a key per
// board, empty for a board the map turned away. A board turned away only because too
// many boards have not answered yet waits in the map's `waiting` room instead of being
// lost, so a fleet larger than that bound comes in as its boards answer, without
// another probe (a probe's answers would make every listed board pending again).
std::vector<std::string> upsert_announced(const BoardMap& boards, std::vector<Board>& announced,
                                          MonoClock::time_point now = MonoClock::now());

// Of the keys upsert_announced returned, those whose boards are to be read now: every
// listed one below fleet mode; in fleet mode only a board that has not answered its
// last read (or whose update runs), and whose read is due (read_due).
std::vector<std::string> announced_keys_to_read(const BoardMap& boards, std::vector<std::string> keys,
                                                MonoClock::time_point now = MonoClock::now());

// Admits waiting boards as far as there is room for boards not yet answering, most
// recently heard first; drops those not heard for `forget_after`. Returns the keys
// admitted, and whether boards are still waiting.
struct Admitted {
  std::vector<std::string> keys;
  bool still_waiting = false;
};
Admitted admit_waiting_boards(const BoardMap& boards, std::chrono::seconds forget_after,
                              MonoClock::time_point now = MonoClock::now());
bool boards_waiting(const BoardMap& boards);

// The entry of the board at `ip`, or end(): the map holds one entry per address.
// Call with the map locked.
BoardEntries::iterator find_board_at(BoardEntries& entries, std::string_view ip);
BoardEntries::const_iterator find_board_at(const BoardEntries& entries, std::string_view ip);

// Inserts or merges a board into an already locked map; returns its key, or an empty
// text when the board is new and a bound above leaves it no room.
std::string upsert_board(BoardEntries& entries, Board board, MonoClock::time_point now = MonoClock::now());

// The incoming record, corrected by what the existing one knows (see the rules in the .cpp).
Board merge_enriched(const Board& existing, Board incoming);

// A board probed by its address carries that address as its host name. When the
// map already knows a real name for the address, the board takes it: a row is not
// renamed to its IP by a probe. Call with the map locked.
void keep_known_hostname(const BoardEntries& entries, Board& board);

// Upserts the board under the map's lock, then remembers it in the store if the map
// took it (a new board beyond a bound is neither listed nor remembered).
std::string upsert_and_remember(const BoardMap& boards, const KnownBoardsStore& known, Board board);

// The same for a batch of probed boards: one lock, one store write. Each keeps a
// name the map knows for its address (keep_known_hostname).
void upsert_and_remember_all(const BoardMap& boards, const KnownBoardsStore& known, std::vector<Board> batch);

// Every board, ordered by lower-cased host name (byte order of the UTF-8 form).
std::vector<Board> get_boards(const BoardMap& boards);
std::vector<Board> sorted_boards(const BoardEntries& entries);
std::size_t board_count(const BoardMap& boards);
std::set<std::string> live_ips(const BoardMap& boards);

Json boards_json(const std::vector<Board>& boards);

// The whole list as the page receives it (the JSON array of get_boards), taken in one
// go under the map's lock and numbered there: a snapshot with a higher sequence number
// was taken later.
BoardListSnapshot snapshot_board_list(const BoardMap& boards);

// Emits "boards-updated" with the whole current list (through the shell's
// board_list_changed, which may take the list later).
void emit_boards_updated(AppHandle& app, const BoardMap& boards);

}  // namespace dovra
