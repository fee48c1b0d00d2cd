#include <gtest/gtest.h>

#include "registry/known_boards.hpp"
#include "registry/registry.hpp"
#include "support/recording_app.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;

Board make_board(std::string id, std::string ip, std::string hostname = "") {
  Board b;
  b.id = std::move(id);
  b.ip = std::move(ip);
  b.hostname = std::move(hostname);
  return b;
}

TEST(UpsertBoard, EmptyIpInsertsUnderIdUnchanged) {
  BoardEntries entries;
  Board b = make_board("abc", "", "host");
  EXPECT_EQ(upsert_board(entries, b), "abc");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.at("abc").board, b);
}

TEST(UpsertBoard, ProvisionalKeyGivesWayToHardwareId) {
  BoardEntries entries;
  upsert_board(entries, make_board("mdns-198.51.100.10", "198.51.100.10", "board-1"));
  EXPECT_EQ(upsert_board(entries, make_board("001122aabbcc", "198.51.100.10")), "001122aabbcc");
  ASSERT_EQ(entries.size(), 1u);
  const Board& stored = entries.at("001122aabbcc").board;
  EXPECT_EQ(stored.id, "001122aabbcc");
  EXPECT_EQ(stored.hostname, "board-1");  // kept from the provisional record
}

TEST(UpsertBoard, PermanentKeyStaysWhenProvisionalRecordArrives) {
  BoardEntries entries;
  upsert_board(entries, make_board("001122aabbcc", "198.51.100.10"));
  EXPECT_EQ(upsert_board(entries, make_board("mdns-198.51.100.10", "198.51.100.10")), "001122aabbcc");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.at("001122aabbcc").board.id, "mdns-198.51.100.10");
}

TEST(UpsertBoard, FourCharacterMdnsIdCountsAsPermanent) {
  BoardEntries entries;
  upsert_board(entries, make_board("mdns-198.51.100.10", "198.51.100.10"));
  EXPECT_EQ(upsert_board(entries, make_board("mdns", "198.51.100.10")), "mdns");
  EXPECT_EQ(entries.size(), 1u);
  EXPECT_TRUE(entries.contains("mdns"));
}

TEST(UpsertBoard, MoveOntoExistingIdOverwritesIt) {
  BoardEntries entries;
  upsert_board(entries, make_board("001122aabbcc", "198.51.100.99", "old-home"));
  upsert_board(entries, make_board("mdns-198.51.100.10", "198.51.100.10", "new-home"));
  EXPECT_EQ(upsert_board(entries, make_board("001122aabbcc", "198.51.100.10")), "001122aabbcc");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.at("001122aabbcc").board.ip, "198.51.100.10");
  EXPECT_EQ(entries.at("001122aabbcc").board.hostname, "new-home");
}

TEST(UpsertBoard, SameIdWithoutAddressMatchMergesAndRefreshes) {
  BoardEntries entries;
  auto t0 = MonoClock::now();
  Board first = make_board("001122aabbcc", "198.51.100.10", "board-1");
  first.board_type = "Quorvane One";
  upsert_board(entries, first, t0);
  // Address changed: no address match, so the id decides.
  auto t1 = t0 + std::chrono::seconds(5);
  EXPECT_EQ(upsert_board(entries, make_board("001122aabbcc", "198.51.100.11"), t1), "001122aabbcc");
  const BoardEntry& entry = entries.at("001122aabbcc");
  EXPECT_EQ(entry.board.ip, "198.51.100.11");
  EXPECT_EQ(entry.board.board_type, "Quorvane One");
  EXPECT_EQ(entry.last_seen, t1);
}

Board running_update(std::string state) {
  Board b = make_board("x", "198.51.100.10");
  b.update_state = std::move(state);
  b.update_progress = UpdateProgress{40, 100};
  return b;
}

TEST(MergeEnriched, RunningUpdateTable) {
  struct Case {
    const char* what;
    EnrichmentStatus incoming_status;
    bool incoming_offers;
    std::optional<std::string> state;
    std::optional<UpdateProgress> progress;
  };
  const Case cases[] = {
      {"failed read: reconnecting, progress kept", EnrichmentStatus::Failed, false, "reconnecting", UpdateProgress{40, 100}},
      {"failed read while offered", EnrichmentStatus::Failed, true, "reconnecting", UpdateProgress{40, 100}},
      {"ok without offer: update over", EnrichmentStatus::Ok, false, std::nullopt, std::nullopt},
      {"ok still offering: kept", EnrichmentStatus::Ok, true, "updating", UpdateProgress{40, 100}},
      {"pending record: kept", EnrichmentStatus::Pending, false, "updating", UpdateProgress{40, 100}},
  };
  for (const auto& c : cases) {
    Board incoming = make_board("x", "198.51.100.10");
    incoming.enrichment_status = c.incoming_status;
    incoming.update_available = c.incoming_offers;
    incoming.update_state = "ignored";
    Board merged = merge_enriched(running_update("updating"), incoming);
    EXPECT_EQ(merged.update_state, c.state) << c.what;
    EXPECT_EQ(merged.update_progress, c.progress) << c.what;
    EXPECT_FALSE(merged.update_available) << c.what;
  }
}

TEST(MergeEnriched, EveryRunningStateCountsAndOthersDoNot) {
  Board incoming = make_board("x", "198.51.100.10");
  incoming.enrichment_status = EnrichmentStatus::Failed;
  for (const char* state : {"starting", "started", "updating", "reconnecting"}) {
    EXPECT_EQ(merge_enriched(running_update(state), incoming).update_state, "reconnecting") << state;
  }
  for (const char* state : {"finished", "error: flash", "Updating"}) {
    EXPECT_EQ(merge_enriched(running_update(state), incoming).update_state, std::nullopt) << state;
  }
}

TEST(MergeEnriched, FillsEmptyTextsAndTakesEverythingElseFromIncoming) {
  Board existing = make_board("mdns-198.51.100.10", "198.51.100.10", "board-1");
  existing.board_type = "Quorvane One";
  existing.firmware_version = "1.2.0";
  existing.uptime = "1 hour";
  existing.frame_rate = 30.0f;
  existing.receiving_data = true;
  existing.update_available = true;
  existing.update_label = "Update to 1.3.0";
  existing.available_firmware = "1.3.0";
  existing.enrichment_status = EnrichmentStatus::Ok;

  Board incoming = make_board("001122aabbcc", "198.51.100.10");  // a fresh Pending discovery record
  Board merged = merge_enriched(existing, incoming);
  EXPECT_EQ(merged.id, "001122aabbcc");
  EXPECT_EQ(merged.hostname, "board-1");
  EXPECT_EQ(merged.board_type, "Quorvane One");
  EXPECT_EQ(merged.firmware_version, "1.2.0");
  EXPECT_EQ(merged.uptime, std::nullopt);
  EXPECT_EQ(merged.frame_rate, std::nullopt);
  EXPECT_EQ(merged.receiving_data, std::nullopt);
  EXPECT_FALSE(merged.update_available);
  EXPECT_EQ(merged.update_label, "");
  EXPECT_EQ(merged.available_firmware, std::nullopt);
  EXPECT_EQ(merged.enrichment_status, EnrichmentStatus::Pending);

  incoming.hostname = "renamed";
  EXPECT_EQ(merge_enriched(existing, incoming).hostname, "renamed");
}

TEST(GetBoards, OrderByLowerCasedHostName) {
  auto boards = new_board_map();
  EXPECT_TRUE(get_boards(boards).empty());
  for (auto [id, host] : {std::pair{"1", "beta"}, {"2", "Alpha"}, {"3", "alpha2"}, {"4", "\xC3\x84pfel"}, {"5", ""}}) {
    upsert_board(boards->entries, make_board(id, "", host));
  }
  std::vector<std::string> order;
  for (const Board& b : get_boards(boards)) order.push_back(b.hostname);
  // Empty first (prefix of everything); "ä" (C3 A4) sorts after ASCII by bytes.
  EXPECT_EQ(order, (std::vector<std::string>{"", "Alpha", "alpha2", "beta", "\xC3\x84pfel"}));
}

TEST(GetBoards, EqualLowerCasedNamesAreBothListed) {
  auto boards = new_board_map();
  upsert_board(boards->entries, make_board("1", "", "Board"));
  upsert_board(boards->entries, make_board("2", "", "board"));
  upsert_board(boards->entries, make_board("3", "", "a"));
  auto list = get_boards(boards);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].hostname, "a");
  std::set<std::string> tied{list[1].id, list[2].id};
  EXPECT_EQ(tied, (std::set<std::string>{"1", "2"}));
}

TEST(LiveIps, SkipsEmptyAndDeduplicates) {
  auto boards = new_board_map();
  upsert_board(boards->entries, make_board("a", ""));
  upsert_board(boards->entries, make_board("b", "198.51.100.10"));
  // A second entry at the same address can only arise by a key move; place it directly.
  boards->entries.emplace("c", BoardEntry{make_board("c", "198.51.100.10"), MonoClock::now()});
  upsert_board(boards->entries, make_board("d", "198.51.100.11"));
  EXPECT_EQ(live_ips(boards), (std::set<std::string>{"198.51.100.10", "198.51.100.11"}));
  EXPECT_EQ(board_count(boards), 4u);
}

TEST(UpsertAndRemember, RemembersThenUpserts) {
  auto boards = new_board_map();
  KnownBoardsStore known;
  EXPECT_EQ(upsert_and_remember(boards, known, make_board("abc", "198.51.100.10", "board-1")), "abc");
  auto remembered = known.list();
  ASSERT_EQ(remembered.size(), 1u);
  EXPECT_EQ(remembered[0].ip, "198.51.100.10");
  EXPECT_EQ(remembered[0].hostname, "board-1");
  EXPECT_EQ(board_count(boards), 1u);
}

Board confirmed_board(std::string id, std::string ip, std::string hostname = "") {
  Board b = make_board(std::move(id), std::move(ip), std::move(hostname));
  b.enrichment_status = EnrichmentStatus::Ok;
  return b;
}

std::string fleet_ip(std::size_t i) { return "198.18." + std::to_string(i / 256) + "." + std::to_string(i % 256); }

// A map of `confirmed` boards that answered and `unconfirmed` ones only heard of, at
// 198.18.x.y (in that order), with ids "full-<n>".
BoardMap map_of(std::size_t confirmed, std::size_t unconfirmed) {
  auto boards = new_board_map();
  for (std::size_t i = 0; i < confirmed + unconfirmed; ++i) {
    const std::string id = "full-" + std::to_string(i);
    upsert_board(boards->entries, i < confirmed ? confirmed_board(id, fleet_ip(i)) : make_board(id, fleet_ip(i)));
  }
  EXPECT_EQ(board_count(boards), confirmed + unconfirmed);
  return boards;
}

// Boards that answered fill the map up to kMaxBoards; boards only heard of (an
// announce can be forged) take at most kMaxUnconfirmedBoards of it. Only what the
// map takes is remembered.
TEST(UpsertAndRemember, EachBoundTurnsAwayOnlyTheBoardsItBounds) {
  struct Case {
    const char* what;
    std::size_t confirmed, unconfirmed;  // the map before
    Board board;
    bool admitted;
  };
  const std::size_t all_heard = kMaxUnconfirmedBoards;
  const std::size_t all_answered = kMaxBoards;
  const Case cases[] = {
      {"heard of, unconfirmed bound reached", 0, all_heard, make_board("new", "198.51.100.10", "n"), false},
      {"answered, unconfirmed bound reached", 0, all_heard, confirmed_board("new", "198.51.100.10", "n"), true},
      {"heard of, below both bounds", 100, all_heard - 1, make_board("new", "198.51.100.10", "n"), true},
      {"answered, map full", all_answered, 0, confirmed_board("new", "198.51.100.10", "n"), false},
      {"heard of, map full", all_answered - all_heard, all_heard, make_board("new", "198.51.100.10", "n"), false},
      {"a listed board's address, map full", all_answered, 0, make_board("mdns-198.18.0.7", "198.18.0.7", "b7"), true},
      {"a listed board's id, map full", all_answered, 0, make_board("full-9", "", "board-9"), true},
      {"a listed board's address, unconfirmed bound reached", 0, all_heard,
       make_board("mdns-198.18.0.7", "198.18.0.7", "b7"), true},
  };
  for (const auto& c : cases) {
    auto boards = map_of(c.confirmed, c.unconfirmed);
    KnownBoardsStore known;
    const std::size_t before = board_count(boards);
    const std::string key = upsert_and_remember(boards, known, c.board);
    EXPECT_EQ(!key.empty(), c.admitted) << c.what;
    const bool merged = c.board.id != "new";
    EXPECT_EQ(board_count(boards), before + (c.admitted && !merged ? 1 : 0)) << c.what;
    const auto remembered = known.list();
    if (c.admitted && !c.board.ip.empty()) {
      ASSERT_EQ(remembered.size(), 1u) << c.what;
      EXPECT_EQ(remembered[0].hostname, c.board.hostname) << c.what;
    } else {
      EXPECT_TRUE(remembered.empty()) << c.what;
    }
  }
}

// A board counts as confirmed from its first answer on, whatever is merged later (each
// announce makes it pending again): a real fleet's re-announces must not fill the
// unconfirmed bound. Its answer frees the place it held there.
TEST(UpsertBoard, AnAnswerFreesAnUnconfirmedPlaceForGood) {
  auto boards = map_of(0, kMaxUnconfirmedBoards);
  auto& entries = boards->entries;
  ASSERT_TRUE(upsert_board(entries, make_board("late", "198.51.100.10")).empty());

  // One of them answers, through a probe record at its address...
  ASSERT_EQ(upsert_board(entries, confirmed_board("probed", fleet_ip(3))), "full-3");
  // ...and announces again, which merges a pending record.
  ASSERT_EQ(upsert_board(entries, make_board("full-3", fleet_ip(3))), "full-3");
  EXPECT_EQ(entries.at("full-3").board.enrichment_status, EnrichmentStatus::Pending);
  EXPECT_FALSE(upsert_board(entries, make_board("late", "198.51.100.10")).empty());
  EXPECT_TRUE(upsert_board(entries, make_board("later", "198.51.100.11")).empty());
}

// Announced boards the unconfirmed bound turns away wait, one per address, and come
// in as answers make room, the most recently heard first; nothing is sent for that.
TEST(UpsertAnnounced, TurnedAwayBoardsWaitForRoom) {
  auto boards = map_of(0, kMaxUnconfirmedBoards);
  const auto t0 = MonoClock::now();
  std::vector<Board> announced = {make_board("a", "198.51.100.1", "a"), make_board("b", "198.51.100.2", "b"),
                                  confirmed_board("d", "198.51.100.4", "d")};
  EXPECT_EQ(upsert_announced(boards, announced, t0), (std::vector<std::string>{"", "", "d"}));  // d needs no room
  std::vector<Board> later = {make_board("c", "198.51.100.3", "c")};
  EXPECT_EQ(upsert_announced(boards, later, t0 + 1s), (std::vector<std::string>{""}));
  EXPECT_EQ(boards->waiting.size(), 3u);

  // A later announce of a waiting board replaces what waits; it is now the most recent.
  std::vector<Board> again = {make_board("a", "198.51.100.1", "a-renamed")};
  EXPECT_EQ(upsert_announced(boards, again, t0 + 2s), (std::vector<std::string>{""}));
  EXPECT_EQ(boards->waiting.size(), 3u);

  EXPECT_TRUE(admit_waiting_boards(boards, 180s, t0 + 3s).keys.empty());  // no room yet

  // Two listed boards answer: two places free up.
  for (std::size_t i : {5u, 6u}) upsert_board(boards->entries, confirmed_board("x", fleet_ip(i)));
  auto admitted = admit_waiting_boards(boards, 180s, t0 + 3s);
  EXPECT_EQ(admitted.keys, (std::vector<std::string>{"a", "c"}));  // b was heard before both
  EXPECT_TRUE(admitted.still_waiting);
  EXPECT_EQ(boards->entries.at("a").board.hostname, "a-renamed");

  // What waits too long is forgotten.
  upsert_board(boards->entries, confirmed_board("y", fleet_ip(7)));
  admitted = admit_waiting_boards(boards, 180s, t0 + 181s);
  EXPECT_TRUE(admitted.keys.empty());
  EXPECT_FALSE(admitted.still_waiting);
}

// Above kFleetModeAbove boards, an announce of a board that answered its last read
// keeps its state and offer and asks for no read (the refresh pass reads it); other
// boards are merged as always, and read once their read is due. At the bound and below,
// every announce makes the board pending and is followed by a read.
TEST(UpsertAnnounced, FleetModeKeepsAnsweredBoardsAndReadsOnlyWhatIsDue) {
  enum class State { Answered, Pending, Failed, NeverAnswered, Updating };
  struct Case {
    const char* what;
    std::size_t others;  // boards listed besides the announced one
    State state;
    std::chrono::seconds read_ago;  // 0: never read
    const char* announced_id;
    bool kept;  // state and offer kept, fields refreshed in place
    bool read;
  };
  const std::size_t fleet = kFleetModeAbove;  // with the announced board: one above the bound
  const std::size_t parts = kFleetModeAbove - 1;
  const Case cases[] = {
      {"fleet, answered, read 3 s ago", fleet, State::Answered, 3s, "b", true, false},
      {"fleet, answered, read 11 s ago", fleet, State::Answered, 11s, "b", true, false},
      {"fleet, pending, never read", fleet, State::Pending, 0s, "b", false, true},
      {"fleet, failed, read 3 s ago", fleet, State::Failed, 3s, "b", false, false},
      {"fleet, never answered, read 3 s ago", fleet, State::NeverAnswered, 3s, "b", false, true},
      {"fleet, failed, read 11 s ago", fleet, State::Failed, 11s, "b", false, true},
      {"fleet, update running, read 11 s ago", fleet, State::Updating, 11s, "b", false, true},
      {"fleet, another board at the address, read 3 s ago", fleet, State::Answered, 3s, "c", false, false},
      {"at the bound, answered, read 3 s ago", parts, State::Answered, 3s, "b", false, true},
      {"at the bound, failed, read 1 s ago", parts, State::Failed, 1s, "b", false, true},
  };
  for (const auto& c : cases) {
    auto boards = map_of(c.others, 0);
    const auto now = MonoClock::now();
    Board listed = confirmed_board("b", "198.51.100.10", "old-name");
    listed.firmware_version = "1.0";
    listed.update_available = true;
    listed.available_firmware = "2.0";
    if (c.state == State::Pending) listed.enrichment_status = EnrichmentStatus::Pending;
    if (c.state == State::Failed || c.state == State::NeverAnswered) listed.enrichment_status = EnrichmentStatus::Failed;
    if (c.state == State::Updating) listed.update_state = "updating";
    upsert_board(boards->entries, listed, now - 30s);
    // Every board but these answered a read once.
    boards->entries.at("b").confirmed = c.state != State::Pending && c.state != State::NeverAnswered;
    if (c.read_ago > 0s) boards->entries.at("b").read_at = now - c.read_ago;

    std::vector<Board> announced = {make_board(c.announced_id, "198.51.100.10", "new-name")};
    announced[0].firmware_version = "1.1";
    const auto keys = upsert_announced(boards, announced, now);
    ASSERT_EQ(keys.size(), 1u) << c.what;
    ASSERT_FALSE(keys[0].empty()) << c.what;
    const BoardEntry& entry = boards->entries.at(keys[0]);
    EXPECT_EQ(entry.last_seen, now) << c.what;
    EXPECT_EQ(entry.board.hostname, "new-name") << c.what;
    EXPECT_EQ(entry.board.firmware_version, "1.1") << c.what;
    if (c.kept) {
      EXPECT_EQ(entry.board.enrichment_status, EnrichmentStatus::Ok) << c.what;
      EXPECT_TRUE(entry.board.update_available) << c.what;
      EXPECT_EQ(entry.board.available_firmware, "2.0") << c.what;
    } else {
      EXPECT_EQ(entry.board.enrichment_status, EnrichmentStatus::Pending) << c.what;
      EXPECT_FALSE(entry.board.update_available) << c.what;
    }
    EXPECT_EQ(announced_keys_to_read(boards, keys, now), c.read ? keys : std::vector<std::string>{}) << c.what;
  }
}

TEST(EmitBoardsUpdated, SendsWholeSortedList) {
  auto boards = new_board_map();
  upsert_board(boards->entries, make_board("2", "198.51.100.11", "b"));
  upsert_board(boards->entries, make_board("1", "198.51.100.10", "a"));
  test::RecordingApp app;
  emit_boards_updated(app, boards);
  auto events = app.events_named("boards-updated");
  ASSERT_EQ(events.size(), 1u);
  ASSERT_EQ(events[0].payload.size(), 2u);
  EXPECT_EQ(events[0].payload[0]["id"], "1");
  EXPECT_EQ(events[0].payload[1]["id"], "2");
}

// The list is written from what each entry rendered last time; a change to a board in
// place (enrichment, the update flow) must still reach the next list, and numbers grow.
TEST(SnapshotBoardList, MatchesTheSortedListAfterChangesInPlace) {
  auto boards = new_board_map();
  upsert_board(boards->entries, make_board("2", "198.51.100.11", "Beta"));
  upsert_board(boards->entries, make_board("1", "198.51.100.10", "alpha \"A\""));
  auto first = snapshot_board_list(boards);
  EXPECT_EQ(first.json, dump_json(boards_json(get_boards(boards))));

  boards->entries["2"].board.hostname = "Aardvark";  // re-sorts
  boards->entries["1"].board.update_state = "updating";
  upsert_board(boards->entries, make_board("3", "198.51.100.12", "\xC3\x89cole"));
  auto second = snapshot_board_list(boards);
  EXPECT_EQ(second.json, dump_json(boards_json(get_boards(boards))));
  EXPECT_GT(second.sequence, first.sequence);
  auto parsed = Json::parse(second.json);
  EXPECT_EQ(parsed[0]["hostname"], "Aardvark");
  EXPECT_EQ(parsed[1]["update_state"], "updating");

  boards->entries.clear();
  EXPECT_EQ(snapshot_board_list(boards).json, "[]");
}

}  // namespace
}  // namespace dovra
