#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "registry/inventory.hpp"
#include "support/temp_dir.hpp"

namespace dovra {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::uint64_t kDay = 86'400;

using test::TempDir;
using test::read_file;

SeenBoard seen(std::string id, std::string ip, std::uint64_t at = kNow) {
  return SeenBoard{.id = std::move(id), .ip = std::move(ip), .hostname = "board", .board_type = "Quorvane One",
                   .firmware_version = "1.2.0", .last_seen_unix = at};
}

struct Fixture {
  TempDir tmp;
  fs::path file = tmp.path() / "inventory.json";
  std::uint64_t now = kNow;
  Inventory inventory{[this] { return now; }};
  std::vector<fs::path> set_aside() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      if (e.path().filename().string().starts_with("inventory.json.damaged-")) out.push_back(e.path());
    }
    return out;
  }
};

TEST(Inventory, MissingThenBackAndTheUsersFieldsSurviveARestartAndAMove) {
  Fixture f;
  f.inventory.open(f.file);
  auto first = f.inventory.sync({seen("020000000010", "198.51.100.10"), seen("020000000011", "198.51.100.11")});
  EXPECT_EQ(first.added.size(), 2u);
  EXPECT_TRUE(first.missing.empty());
  ASSERT_TRUE(f.inventory.set_notes("020000000010", {.label = "rack-3-a", .tags = std::vector<std::string>{"rack-3"}}));

  // Unchanged boards seen again: nothing to tell.
  f.now += 5;
  EXPECT_TRUE(f.inventory.sync({seen("020000000010", "198.51.100.10", f.now),
                                seen("020000000011", "198.51.100.11", f.now)})
                  .empty());

  // One board leaves the map: missing once, with its label as its name.
  f.now += 200;
  auto gone = f.inventory.sync({seen("020000000011", "198.51.100.11", f.now)});
  ASSERT_EQ(gone.missing.size(), 1u);
  EXPECT_EQ(gone.missing[0].name, "rack-3-a");
  EXPECT_TRUE(gone.missing[0].labelled);
  EXPECT_EQ(gone.missing[0].last_seen_unix, kNow + 5);
  EXPECT_TRUE(f.inventory.sync({seen("020000000011", "198.51.100.11", f.now)}).missing.empty());
  EXPECT_FALSE(f.inventory.find("020000000010")->listed);

  // It comes back at another address (DHCP): back, counted from its last contact.
  f.now += 100;
  auto back = f.inventory.sync({seen("020000000010", "198.51.100.77", f.now), seen("020000000011", "198.51.100.11", f.now)});
  ASSERT_EQ(back.back.size(), 1u);
  EXPECT_EQ(back.back[0].missing_seconds, 300u);
  EXPECT_EQ(back.back[0].ip, "198.51.100.77");
  f.inventory.flush();

  // A new run reads the file: the label is there, and finding the board is no "back".
  Inventory again{[&] { return f.now; }};
  again.open(f.file);
  auto view = again.find("020000000010");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->entry.label, "rack-3-a");
  EXPECT_EQ(view->entry.tags, std::vector<std::string>{"rack-3"});
  EXPECT_EQ(view->entry.ip, "198.51.100.77");
  EXPECT_EQ(view->entry.first_seen_unix, kNow);
  EXPECT_EQ(again.id_at("198.51.100.77"), "020000000010");
  EXPECT_TRUE(again.sync({seen("020000000010", "198.51.100.77", f.now)}).back.empty());
  EXPECT_FALSE(again.problem());
}

TEST(Inventory, AProvisionalEntryMovesToTheHardwareId) {
  Fixture f;
  f.inventory.sync({seen("mdns-198.51.100.10", "198.51.100.10")});
  ASSERT_TRUE(f.inventory.set_notes("mdns-198.51.100.10", {.note = "under the stage"}));
  auto moved = f.inventory.sync({seen("020000000010", "198.51.100.10")});
  EXPECT_EQ(moved.removed, std::vector<std::string>{"mdns-198.51.100.10"});
  EXPECT_TRUE(moved.missing.empty());
  EXPECT_TRUE(moved.added.empty());
  EXPECT_EQ(f.inventory.find("020000000010")->entry.note, "under the stage");
  EXPECT_FALSE(f.inventory.find("mdns-198.51.100.10"));

  // A remembered board found by its address before it names its hardware address: the
  // two entries become one, with what the user wrote under either, and nothing went missing.
  f.inventory.sync({});
  ASSERT_TRUE(f.inventory.set_notes("020000000010", {.label = "stage"}));
  f.inventory.sync({seen("mdns-198.51.100.10", "198.51.100.10")});
  ASSERT_TRUE(f.inventory.set_notes("mdns-198.51.100.10", {.tags = std::vector<std::string>{"rack-1"}}));
  auto merged = f.inventory.sync({seen("020000000010", "198.51.100.10")});
  EXPECT_EQ(merged.removed, std::vector<std::string>{"mdns-198.51.100.10"});
  EXPECT_TRUE(merged.missing.empty());
  EXPECT_EQ(f.inventory.list().size(), 1u);
  const InventoryEntry entry = f.inventory.find("020000000010")->entry;
  EXPECT_EQ(entry.label, "stage");
  EXPECT_EQ(entry.note, "under the stage");
  EXPECT_EQ(entry.tags, std::vector<std::string>{"rack-1"});
}

TEST(Inventory, AgeingAndTheEntryLimit) {
  Fixture f;
  f.inventory.sync({seen("old", "198.51.100.1", kNow - 31 * kDay), seen("kept", "198.51.100.2", kNow - 31 * kDay),
                    seen("recent", "198.51.100.3", kNow - 29 * kDay)});
  ASSERT_TRUE(f.inventory.set_notes("kept", {.label = "mine"}));
  // Listed boards never age; once they are gone, those without user fields do.
  EXPECT_EQ(f.inventory.list().size(), 3u);
  auto aged = f.inventory.sync({});
  EXPECT_EQ(aged.removed, std::vector<std::string>{"old"});
  EXPECT_TRUE(f.inventory.find("kept"));
  EXPECT_TRUE(f.inventory.find("recent"));

  // At the limit the longest-unseen entry without user fields gives way; when every
  // entry is the user's, a new board is not kept.
  Fixture full;
  std::vector<SeenBoard> fleet;
  for (std::size_t i = 0; i < kInventoryMaxEntries; ++i) fleet.push_back(seen("b" + std::to_string(i), "198.18.0.1", kNow - i));
  full.inventory.sync(fleet);
  full.inventory.sync({});
  ASSERT_TRUE(full.inventory.set_notes("b4095", {.label = "oldest, but labelled"}));
  full.inventory.sync({seen("newcomer", "198.18.1.1")});
  EXPECT_TRUE(full.inventory.find("newcomer"));
  EXPECT_TRUE(full.inventory.find("b4095"));
  EXPECT_FALSE(full.inventory.find("b4094"));
  EXPECT_EQ(full.inventory.list().size(), kInventoryMaxEntries);
}

TEST(Inventory, NotesErrorsAndForget) {
  Fixture f;
  f.inventory.sync({seen("a", "198.51.100.1")});
  struct Case {
    std::string id;
    BoardNotes notes;
    std::string error;
  };
  const Case cases[] = {
      {"zzz", {.label = "x"}, "No board with id zzz"},
      {"a", {.label = std::string(65, 'x')}, "Label too long (64 characters at most)"},
      {"a", {.label = "bell\a"}, "Label must not hold control characters"},
      {"a", {.tags = std::vector<std::string>(9, "t")}, ""},  // repeats: one tag
      {"a", {.tags = std::vector<std::string>{"bad tag"}}, "Tags: at most 8, each up to 24 letters, digits, - or _"},
  };
  for (const Case& c : cases) {
    auto result = f.inventory.set_notes(c.id, c.notes);
    EXPECT_EQ(result ? std::string() : result.error(), c.error);
  }
  // A refused change leaves the entry as it was.
  ASSERT_TRUE(f.inventory.set_notes("a", {.label = "kept", .note = "n"}));
  EXPECT_FALSE(f.inventory.set_notes("a", {.label = "new", .tags = std::vector<std::string>{"no way"}}));
  EXPECT_EQ(f.inventory.find("a")->entry.label, "kept");
  // A field left out keeps its value.
  ASSERT_TRUE(f.inventory.set_notes("a", {.note = "m"}));
  EXPECT_EQ(f.inventory.find("a")->entry.label, "kept");

  // Forgetting a listed board starts its entry afresh; a missing one is gone.
  f.now += 10;
  auto fresh = f.inventory.forget("a");
  ASSERT_TRUE(fresh && *fresh);
  EXPECT_EQ((*fresh)->entry.label, "");
  EXPECT_EQ((*fresh)->entry.first_seen_unix, kNow + 10);
  EXPECT_TRUE(f.inventory.sync({seen("a", "198.51.100.1")}).added.empty());
  f.inventory.sync({});
  ASSERT_TRUE(f.inventory.forget("a"));
  EXPECT_FALSE(f.inventory.find("a"));
  EXPECT_EQ(f.inventory.forget("a").error(), "No board with id a");
}

TEST(Inventory, AFileItCannotUseIsKeptAsideWhole) {
  struct Case {
    const char* name;
    std::string content;
  };
  const Case cases[] = {
      {"not JSON", "{\"version\":1,\"boards\":[{"},
      {"a bad label", R"({"version":1,"boards":[{"id":"a","ip":"","hostname":"","board_type":"","firmware_version":"",)"
                      R"("first_seen_unix":1,"last_seen_unix":2,"label":"\u0007","note":"","tags":[]}]})"},
      {"over 4 MiB", std::string(kInventoryMaxBytes + 1, ' ')},
  };
  for (const Case& c : cases) {
    Fixture f;
    std::ofstream(f.file, std::ios::binary) << c.content;
    f.inventory.open(f.file);
    const auto aside = f.set_aside();
    ASSERT_EQ(aside.size(), 1u) << c.name;
    EXPECT_EQ(aside[0].filename(), "inventory.json.damaged-" + std::to_string(kNow)) << c.name;
    EXPECT_EQ(read_file(aside[0]), c.content) << c.name;
    ASSERT_TRUE(f.inventory.problem()) << c.name;
    EXPECT_NE(f.inventory.problem()->find(aside[0].string()), std::string::npos) << *f.inventory.problem();
    // The new inventory is written beside it, and a second damaged file keeps the first.
    f.inventory.sync({seen("a", "198.51.100.1")});
    f.inventory.flush();
    EXPECT_TRUE(parse_inventory_file(read_file(f.file))) << c.name;
    std::ofstream(f.file, std::ios::binary) << "damaged again";
    Inventory again{[&] { return f.now; }};
    again.open(f.file);
    EXPECT_EQ(f.set_aside().size(), 2u) << c.name;
    EXPECT_EQ(read_file(aside[0]), c.content) << c.name;
  }
}

}  // namespace
}  // namespace dovra
