/*
 * Keeps the shared board map: one entry per address, keyed by board id, into which announced,
 * probed and enriched records are merged under the map's single mutex. Announces go through
 * upsert_announced, which in fleet mode refreshes answering boards in place and parks boards
 * turned away by the unconfirmed bound in `waiting`. announced_keys_to_read then picks which
 * boards to read, and admit_waiting_boards admits parked boards later as answers make room. Probe
 * results go through upsert_and_remember(_all), which feed the known-boards store only after the
 * map's lock is released. Functions taking BoardEntries expect the caller to hold the lock; the
 * BoardMap overloads take it themselves.
 */
#include "registry/registry.hpp"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <optional>

#include "registry/known_boards.hpp"

namespace dovra {

BoardMap new_board_map() { return std::make_shared<BoardMapState>(); }

// A linear scan that returns the first entry with this address; upsert_board merging by address
// keeps it the only one.
BoardEntries::iterator find_board_at(BoardEntries& entries, std::string_view ip) {
  return std::ranges::find_if(entries, [&](const auto& kv) { return kv.second.board.ip == ip; });
}

BoardEntries::const_iterator find_board_at(const BoardEntries& entries, std::string_view ip) {
  return std::ranges::find_if(entries, [&](const auto& kv) { return kv.second.board.ip == ip; });
}

bool is_confirmed(const Board& board) { return board.enrichment_status == EnrichmentStatus::Ok; }

namespace {

// Linear in the map's size; counts entries whose `confirmed` flag is still false.
std::size_t unconfirmed_count(const BoardEntries& entries) {
  return static_cast<std::size_t>(std::ranges::count_if(entries, [](const auto& kv) { return !kv.second.confirmed; }));
}

// Below fleet mode, and for a board that has never answered, a read is always due. Otherwise it
// waits on read_at: a confirmed board read 4 s ago in fleet mode is not due until 10 s have
// passed.
bool read_due_in(bool fleet, const BoardEntry& entry, MonoClock::time_point now) {
  return !fleet || !entry.confirmed || now - entry.read_at >= kFleetReadEvery;
}

}  // namespace

// The size test is a cheap early exit before the count. Example: 600 entries with 100 unconfirmed
// leave 500 confirmed, which is not above 512, so this is not fleet mode.
bool in_fleet_mode(const BoardEntries& entries) {
  // Boards that answered: a flood of forged announces never switches the mode.
  return entries.size() > kFleetModeAbove && entries.size() - unconfirmed_count(entries) > kFleetModeAbove;
}

bool in_fleet_mode(const BoardMap& boards) {
  std::lock_guard lock(boards->mutex);
  return in_fleet_mode(boards->entries);
}

bool read_due(const BoardEntries& entries, const BoardEntry& entry, MonoClock::time_point now) {
  return read_due_in(in_fleet_mode(entries), entry, now);
}

namespace {

// Whether a new board fits under the bounds; says once per bound when one does not.
bool has_room_for(const BoardEntries& entries, const Board& board) {
  if (entries.size() >= kMaxBoards) {
    // Each bound has its own static flag, so its line is printed once per process, even if room
    // frees up and the bound is reached again.
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) {
      std::cerr << "Board list full (" << kMaxBoards << " boards): new boards are ignored\n";
    }
    return false;
  }
  // A confirmed new board is limited only by kMaxBoards, never by the unconfirmed bound.
  if (is_confirmed(board)) return true;
  // Counted only for a new unconfirmed board, never for a merge: a few thousand
  // comparisons, under the lock the insert holds anyway.
  if (unconfirmed_count(entries) < kMaxUnconfirmedBoards) return true;
  static std::atomic<bool> reported{false};
  if (!reported.exchange(true)) {
    std::cerr << "Board list full (" << kMaxUnconfirmedBoards
              << " boards not yet answering): new boards are ignored until others answer\n";
  }
  return false;
}

// Fleet mode: an announce of a board that answered its last read only says it is
// still there, with its current name, type and firmware. Applied in place when the
// announce names the entry's own board; false when the ordinary merge is to run (a
// board that has not answered, an update under way, another board at this address).
bool refresh_from_announce(bool fleet, BoardEntries& entries, const Board& announced, MonoClock::time_point now) {
  if (!fleet || announced.ip.empty()) return false;
  auto match = find_board_at(entries, announced.ip);
  if (match == entries.end()) return false;
  // Comparing the key with the announced id sends a board under a provisional key, or a different
  // board now at this address, to the ordinary merge. Here `confirmed`, `read_at` and the update
  // fields are left untouched.
  Board& board = match->second.board;
  if (match->first != announced.id || board.enrichment_status != EnrichmentStatus::Ok ||
      is_update_running(board.update_state)) {
    return false;
  }
  if (!announced.hostname.empty()) board.hostname = announced.hostname;
  if (!announced.board_type.empty()) board.board_type = announced.board_type;
  if (!announced.firmware_version.empty()) board.firmware_version = announced.firmware_version;
  match->second.last_seen = now;
  return true;
}

}  // namespace

// Boards handed to upsert_board are moved out of `announced`; refreshed ones are left intact. Keys
// come back in the same order as `announced`.
std::vector<std::string> upsert_announced(const BoardMap& boards, std::vector<Board>& announced,
                                          MonoClock::time_point now) {
  std::vector<std::string> keys;
  keys.reserve(announced.size());
  std::lock_guard lock(boards->mutex);
  auto& waiting = boards->waiting;
  const bool fleet = in_fleet_mode(boards->entries);  // once per batch: it counts the map
  for (Board& board : announced) {
    if (refresh_from_announce(fleet, boards->entries, board, now)) {
      keys.push_back(board.id);
      continue;
    }
    // The copy is taken before upsert_board consumes the board. A board turned away while the map
    // is already at kMaxBoards gets no copy, so only the unconfirmed bound sends boards to the
    // waiting room.
    const bool may_wait = !is_confirmed(board) && boards->entries.size() < kMaxBoards;
    std::optional<Board> copy;
    if (may_wait) copy = board;
    keys.push_back(upsert_board(boards->entries, std::move(board), now));
    if (!keys.back().empty() || !copy) continue;
    // A later announce from the same address replaces the waiting record and its time. New
    // addresses join only while fewer than kMaxBoards wait.
    if (auto it = waiting.find(copy->ip); it != waiting.end()) {
      it->second = {std::move(*copy), now};
    } else if (waiting.size() < kMaxBoards) {
      std::string ip = copy->ip;
      waiting.emplace(std::move(ip), std::pair(std::move(*copy), now));
    }
  }
  return keys;
}

std::vector<std::string> announced_keys_to_read(const BoardMap& boards, std::vector<std::string> keys,
                                                MonoClock::time_point now) {
  std::lock_guard lock(boards->mutex);
  const auto& entries = boards->entries;
  const bool fleet = in_fleet_mode(entries);
  // Empty keys are always dropped. Below fleet mode every other key is kept. The Ok test uses the
  // status of the last merged record, not the entry's `confirmed` flag, so a board whose last read
  // failed is read again.
  std::erase_if(keys, [&](const std::string& key) {
    if (key.empty()) return true;
    if (!fleet) return false;
    auto entry = entries.find(key);
    if (entry == entries.end()) return true;
    const Board& board = entry->second.board;
    // The refresh pass reads the boards that answer; an announce adds no read of them.
    if (board.enrichment_status == EnrichmentStatus::Ok && !is_update_running(board.update_state)) return true;
    return !read_due_in(fleet, entry->second, now);
  });
  return keys;
}

bool boards_waiting(const BoardMap& boards) {
  std::lock_guard lock(boards->mutex);
  return !boards->waiting.empty();
}

Admitted admit_waiting_boards(const BoardMap& boards, std::chrono::seconds forget_after, MonoClock::time_point now) {
  Admitted admitted;
  std::lock_guard lock(boards->mutex);
  auto& waiting = boards->waiting;
  // Boards not heard within `forget_after` are dropped before any are admitted.
  std::erase_if(waiting, [&](const auto& kv) { return now - kv.second.second > forget_after; });
  auto& entries = boards->entries;
  const std::size_t unconfirmed = unconfirmed_count(entries);
  // Room is the smaller of the two bounds' free space. Example: 500 unconfirmed among 4000 entries
  // gives min(12, 96) = 12.
  std::size_t room = unconfirmed < kMaxUnconfirmedBoards ? kMaxUnconfirmedBoards - unconfirmed : 0;
  room = std::min(room, kMaxBoards - std::min(kMaxBoards, entries.size()));
  if (room > 0 && !waiting.empty()) {
    // Iterators into `waiting` stay valid while other elements are erased, and upsert_board only
    // touches `entries`. So the sorted order can be walked while each admitted record is erased.
    std::vector<std::remove_reference_t<decltype(waiting)>::iterator> order;
    order.reserve(waiting.size());
    for (auto it = waiting.begin(); it != waiting.end(); ++it) order.push_back(it);
    const std::size_t taken = std::min(room, order.size());
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(taken), order.end(),
                      [](const auto& a, const auto& b) { return a->second.second > b->second.second; });
    for (std::size_t i = 0; i < taken; ++i) {
      // A waiting board whose address is now in the map merges there instead of taking room. A
      // refused one is still removed from `waiting`.
      std::string key = upsert_board(entries, std::move(order[i]->second.first), now);
      if (!key.empty()) admitted.keys.push_back(std::move(key));
      waiting.erase(order[i]);
    }
  }
  admitted.still_waiting = !waiting.empty();
  return admitted;
}

// Merging by address is never bounded by has_room_for. The rebuilt BoardEntry keeps `confirmed`
// and `read_at` but drops `rendered`, so the next snapshot renders it afresh.
std::string upsert_board(BoardEntries& entries, Board board, MonoClock::time_point now) {
  // A record at an address already in the map is merged into that entry, whatever id it carries.
  if (!board.ip.empty()) {
    auto match = find_board_at(entries, board.ip);
    if (match != entries.end()) {
      std::string key = match->first;
      Board merged = merge_enriched(match->second.board, std::move(board));
      const bool confirmed = match->second.confirmed || is_confirmed(merged);
      const MonoClock::time_point read_at = match->second.read_at;
      // A provisional key gives way to a hardware-address id as soon as one is reported.
      if (is_provisional_id(key) && !is_provisional_id(merged.id)) {
        entries.erase(match);
        key = merged.id;
      }
      entries.insert_or_assign(
          key, BoardEntry{.board = std::move(merged), .last_seen = now, .confirmed = confirmed, .read_at = read_at});
      return key;
    }
  }

  // Reached with an empty address or an unlisted one. A same-id entry takes the incoming address
  // through the merge, and its rendered cache is kept for the snapshot to compare.
  std::string key = board.id;
  if (auto existing = entries.find(key); existing != entries.end()) {
    existing->second.board = merge_enriched(existing->second.board, std::move(board));
    existing->second.last_seen = now;
    existing->second.confirmed = existing->second.confirmed || is_confirmed(existing->second.board);
  } else if (!has_room_for(entries, board)) {
    return {};
  } else {
    const bool confirmed = is_confirmed(board);
    entries.emplace(key, BoardEntry{.board = std::move(board), .last_seen = now, .confirmed = confirmed});
  }
  return key;
}

// The incoming record wins, except that its empty name, type and firmware are filled from the
// existing one. While an update runs: a failed enrichment shows "reconnecting" with the old
// progress; an answer with no offer ends the update; anything else keeps the old state. The offer
// stays hidden throughout.
Board merge_enriched(const Board& existing, Board incoming) {
  if (incoming.board_type.empty()) incoming.board_type = existing.board_type;
  if (incoming.hostname.empty()) incoming.hostname = existing.hostname;
  if (incoming.firmware_version.empty()) incoming.firmware_version = existing.firmware_version;

  if (is_update_running(existing.update_state)) {
    if (incoming.enrichment_status == EnrichmentStatus::Failed) {
      incoming.update_state = "reconnecting";
      incoming.update_progress = existing.update_progress;
    } else if (incoming.enrichment_status == EnrichmentStatus::Ok && !incoming.update_available) {
      // The board answers and offers nothing any more: the update is over.
      incoming.update_state.reset();
      incoming.update_progress.reset();
    } else {
      incoming.update_state = existing.update_state;
      incoming.update_progress = existing.update_progress;
    }
    incoming.update_available = false;
  }
  return incoming;
}

void keep_known_hostname(const BoardEntries& entries, Board& board) {
  // A host name equal to the address marks a probe by address; only then is a known name taken,
  // and only if it is not empty.
  if (board.hostname != board.ip) return;
  auto match = find_board_at(entries, board.ip);
  if (match != entries.end() && !match->second.board.hostname.empty()) board.hostname = match->second.board.hostname;
}

std::string upsert_and_remember(const BoardMap& boards, const KnownBoardsStore& known, Board board) {
  // Copied before the board is moved into the map. remember runs after the lock is released and
  // only takes the store's own lock.
  const std::string ip = board.ip;
  const std::string hostname = board.hostname;
  std::string key;
  {
    std::lock_guard lock(boards->mutex);
    key = upsert_board(boards->entries, std::move(board));
  }
  // A board the full map turned away is not remembered either: it would only push
  // boards that are listed out of the store's 50 places.
  if (!key.empty()) known.remember(ip, hostname);
  return key;
}

void upsert_and_remember_all(const BoardMap& boards, const KnownBoardsStore& known, std::vector<Board> batch) {
  if (batch.empty()) return;
  std::vector<std::pair<std::string, std::string>> remember;
  remember.reserve(batch.size());
  {
    std::lock_guard lock(boards->mutex);
    for (Board& board : batch) {
      // Run before the pair is taken, so the store remembers the kept name rather than the
      // address.
      keep_known_hostname(boards->entries, board);
      std::pair<std::string, std::string> pair(board.ip, board.hostname);
      if (!upsert_board(boards->entries, std::move(board)).empty()) remember.push_back(std::move(pair));
    }
  }
  known.remember_many(remember);
}

std::vector<Board> sorted_boards(const BoardEntries& entries) {
  std::vector<std::pair<std::string, Board>> keyed;
  keyed.reserve(entries.size());
  for (const auto& [key, entry] : entries) keyed.emplace_back(unicode_lower(entry.board.hostname), entry.board);
  // Ties keep the map's iteration order, which stable_sort preserves.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<Board> out;
  out.reserve(keyed.size());
  for (auto& [key, board] : keyed) out.push_back(std::move(board));
  return out;
}

std::vector<Board> get_boards(const BoardMap& boards) {
  BoardEntries copy;
  {
    std::lock_guard lock(boards->mutex);
    // The whole entry map is copied, including rendered caches, so that sorting does not hold the
    // lock.
    copy = boards->entries;
  }
  // Sorting (with its ICU case mapping) happens outside the lock on the copy.
  return sorted_boards(copy);
}

std::size_t board_count(const BoardMap& boards) {
  std::lock_guard lock(boards->mutex);
  return boards->entries.size();
}

std::set<std::string> live_ips(const BoardMap& boards) {
  std::lock_guard lock(boards->mutex);
  std::set<std::string> ips;
  for (const auto& [key, entry] : boards->entries) {
    // Boards without an address are left out; the set gives each address once, in sorted order.
    if (!entry.board.ip.empty()) ips.insert(entry.board.ip);
  }
  return ips;
}

Json boards_json(const std::vector<Board>& boards) {
  Json list = Json::array();
  for (const Board& board : boards) list.push_back(to_json(board));
  return list;
}

BoardListSnapshot snapshot_board_list(const BoardMap& boards) {
  std::vector<std::shared_ptr<const RenderedBoard>> rows;
  BoardListSnapshot snapshot;
  {
    std::lock_guard lock(boards->mutex);
    snapshot.sequence = ++boards->lists_taken;
    rows.reserve(boards->entries.size());
    for (auto& [key, entry] : boards->entries) {
      // A board is re-rendered only when it differs from the state it was last rendered from. This
      // is why the cache is written under the lock, even though it is only a read of the list.
      if (!entry.rendered || entry.rendered->board != entry.board) {
        entry.rendered = std::make_shared<const RenderedBoard>(
            RenderedBoard{entry.board, unicode_lower(entry.board.hostname),
                          std::make_shared<const std::string>(dump_json(to_json(entry.board)))});
      }
      rows.push_back(entry.rendered);
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a->sort_key < b->sort_key; });
  // Two brackets plus each row and one comma per row, which is one byte more than needed. Example:
  // 3 rows of 100 bytes reserve 305 and use 304.
  std::size_t size = 2;
  for (const auto& row : rows) size += row->json->size() + 1;
  snapshot.json.reserve(size);
  snapshot.json += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i > 0) snapshot.json += ',';
    snapshot.json += *rows[i]->json;
  }
  snapshot.json += ']';
  return snapshot;
}

void emit_boards_updated(AppHandle& app, const BoardMap& boards) {
  // The lambda holds the BoardMap's shared pointer, so the map outlives the call, and the list
  // reflects the map at the moment the shell runs it.
  app.board_list_changed([boards] { return snapshot_board_list(boards); });
}

}  // namespace dovra
