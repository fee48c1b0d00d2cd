/*
 * Tests for the board's system-state document and what is done with it. parse_system_state reads
 * known members strictly: each must have its type, nullable ones may be null, integers must fit 64
 * unsigned bits and no known key may repeat, while unknown members are ignored. best_ip_from_state
 * takes a connected interface's address, ethernet before wifi, and skips names, loopback, the
 * unspecified and broadcast addresses and anything with a port or path, falling back to the
 * caller's address. apply_system_state copies the state into a Board and keeps earlier values
 * where the document is silent.
 */
#include <gtest/gtest.h>

#include "parse/system_state.hpp"

namespace dovra {
namespace {

TEST(SystemStateDocument, ReadingRules) {
  struct Case { const char* what; const char* text; bool accepted; };
  // cases[0] and cases[4] are parsed again after the loop, so their positions in the table matter.
  const Case cases[] = {
      {"typical", R"({"board_model":"Q1","uptime":3600,"frame_rate":29.97,
          "network":{"ethernet":{"connected":true,"ip_address":"198.51.100.40"},"wifi":{"connected":false,"ip_address":""}},
          "ota":{"updatable":[{"current_firmware_version":"1.2.0","available_firmware_version":"1.3.0"}]}})", true},
      {"empty object", "{}", true},
      {"unknown members anywhere", R"({"x":1,"network":{"y":null,"ethernet":{"z":[]}},"ota":{"state":"idle","progress":3,"total":9,"updatable":[{"w":1}]}})", true},
      {"unknown member repeated", R"({"x":1,"x":2})", true},
      {"nullable members null", R"({"uptime":null,"frame_rate":null,"network":{"ethernet":null,"wifi":null},"ota":null})", true},
      {"network null", R"({"network":null})", true},
      {"integer frame rate", R"({"frame_rate":30})", true},
      {"uptime at u64 max", R"({"uptime":18446744073709551615})", true},
      {"not JSON", "<html>", false},
      {"not an object", "[1,2]", false},
      {"board_model null", R"({"board_model":null})", false},
      {"board_model a number", R"({"board_model":1})", false},
      {"uptime negative", R"({"uptime":-1})", false},
      {"uptime fractional", R"({"uptime":1.5})", false},
      {"uptime beyond u64", R"({"uptime":18446744073709551616})", false},
      {"uptime a string", R"({"uptime":"1"})", false},
      {"frame_rate a string", R"({"frame_rate":"30"})", false},
      {"network not an object", R"({"network":[]})", false},
      {"connected a string", R"({"network":{"ethernet":{"connected":"yes"}}})", false},
      {"connected null", R"({"network":{"wifi":{"connected":null}}})", false},
      {"ip_address null", R"({"network":{"wifi":{"ip_address":null}}})", false},
      {"updatable null", R"({"ota":{"updatable":null}})", false},
      {"updatable element not an object", R"({"ota":{"updatable":["1.2.0"]}})", false},
      {"version null", R"({"ota":{"updatable":[{"current_firmware_version":null}]}})", false},
      {"board_model twice", R"({"board_model":"a","board_model":"b"})", false},
      {"connected twice", R"({"network":{"ethernet":{"connected":true,"connected":false}}})", false},
      {"version twice in a later element", R"({"ota":{"updatable":[{},{"current_firmware_version":"1","current_firmware_version":"2"}]}})", false},
  };
  // Only acceptance is checked in the loop, and the case name identifies a failure.
  for (const auto& c : cases) EXPECT_EQ(parse_system_state(c.text).has_value(), c.accepted) << c.what;

  auto typical = parse_system_state(cases[0].text);
  ASSERT_TRUE(typical);
  EXPECT_EQ(typical->board_model, "Q1");
  EXPECT_EQ(typical->uptime, 3600u);
  // at(0) throws if updatable came back empty, failing the test instead of reading past the end.
  EXPECT_EQ(typical->ota->updatable.at(0).available_firmware_version, "1.3.0");
  EXPECT_EQ(typical->network->ethernet->ip_address, "198.51.100.40");
  auto nulls = parse_system_state(cases[4].text);
  // In the nulls case each nullable member reads as empty, including a null ethernet inside a
  // network that is present.
  EXPECT_FALSE(nulls->uptime || nulls->frame_rate || nulls->ota || nulls->network->ethernet);
}

TEST(BestIpFromState, EthernetThenWifiThenFallbackAndOnlyContactableAddresses) {
  // Dereferences the result, so every document in the table must parse.
  auto state = [](const char* json) { return *parse_system_state(json); };
  struct Case { const char* what; const char* doc; const char* fallback; const char* ip; };
  const Case cases[] = {
      {"ethernet wins", R"({"network":{"ethernet":{"connected":true,"ip_address":"10.0.0.7"},"wifi":{"connected":true,"ip_address":"10.0.0.9"}}})", "f", "10.0.0.7"},
      {"connected ethernet without address skipped", R"({"network":{"ethernet":{"connected":true},"wifi":{"connected":true,"ip_address":"10.0.0.9"}}})", "f", "10.0.0.9"},
      {"disconnected interfaces ignored", R"({"network":{"ethernet":{"ip_address":"10.0.0.7"},"wifi":{"ip_address":"10.0.0.9"}}})", "f", "f"},
      {"no network", "{}", "", ""},
      // The board's word about where it lives is data: what could be this computer, a
      // port, a path or a name is ignored, and the next interface or the fallback used.
      {"a name is ignored", R"({"network":{"wifi":{"connected":true,"ip_address":"nonsense"}}})", "f", "f"},
      {"localhost", R"({"network":{"ethernet":{"connected":true,"ip_address":"localhost"}}})", "198.51.100.9", "198.51.100.9"},
      {"loopback", R"({"network":{"ethernet":{"connected":true,"ip_address":"127.0.0.1"}}})", "198.51.100.9", "198.51.100.9"},
      {"this network", R"({"network":{"ethernet":{"connected":true,"ip_address":"0.0.0.0"}}})", "198.51.100.9", "198.51.100.9"},
      {"address with port and path", R"({"network":{"ethernet":{"connected":true,"ip_address":"127.0.0.1:80/x?"}}})", "198.51.100.9", "198.51.100.9"},
      {"broadcast", R"({"network":{"ethernet":{"connected":true,"ip_address":"255.255.255.255"}}})", "", ""},
      {"loopback ethernet, usable wifi", R"({"network":{"ethernet":{"connected":true,"ip_address":"127.0.0.1"},"wifi":{"connected":true,"ip_address":"198.51.100.12"}}})", "f", "198.51.100.12"},
      {"link-local is a board's", R"({"network":{"ethernet":{"connected":true,"ip_address":"169.254.3.4"}}})", "f", "169.254.3.4"},
  };
  // The fallback is returned as given, even when empty, if no interface yields an address.
  for (const auto& c : cases) EXPECT_EQ(best_ip_from_state(state(c.doc), c.fallback), c.ip) << c.what;
}

// Sets only the two firmware versions, so checksums and factory versions keep their defaults.
OtaUpdatable updatable(std::string cur, std::string avail) {
  OtaUpdatable u;
  u.current_firmware_version = std::move(cur);
  u.available_firmware_version = std::move(avail);
  return u;
}

// A state with one updatable entry and a board model, the shape apply_system_state reads an offer
// from.
SystemState with_ota(OtaUpdatable u) {
  SystemState s;
  s.board_model = "Q1";
  s.ota = OtaState{{std::move(u)}};
  return s;
}

TEST(ApplySystemState, OfferTable) {
  // Each variant keeps both firmware versions equal, so only the bootloader checksum, the factory
  // version or the partition checksum can make it a system update.
  auto bootloader_differs = updatable("1.3.0", "1.3.0");
  bootloader_differs.available_bootloader_checksum = "abc";
  auto factory_differs = updatable("1.3.0", "1.3.0");
  factory_differs.current_factory_version = "f1";
  auto partition_differs = updatable("1.3.0", "1.3.0");
  partition_differs.current_partition_checksum = "p";
  partition_differs.available_partition_checksum = "q";
  struct Case {
    const char* what;
    OtaUpdatable u;
    const char* label;
    bool available;
    bool system;
    std::optional<std::string> firmware;
    const char* firmware_version;
  };
  const Case cases[] = {
      {"nothing available", updatable("1.2.0", ""), "", false, false, std::nullopt, "1.2.0"},
      {"newer firmware", updatable("1.2.0", "1.3.0"), "Update to 1.3.0", true, false, "1.3.0", "1.2.0"},
      {"current unknown", updatable("", "1.3.0"), "Update to 1.3.0", true, false, "1.3.0", "0.9.0"},
      {"bootloader differs", bootloader_differs, "System update", true, true, std::nullopt, "1.3.0"},
      {"factory differs", factory_differs, "System update", true, true, std::nullopt, "1.3.0"},
      {"partition differs", partition_differs, "System update", true, true, std::nullopt, "1.3.0"},
      {"everything equal", updatable("1.3.0", "1.3.0"), "", false, false, std::nullopt, "1.3.0"},
  };
  for (const auto& c : cases) {
    Board b;
    // The board starts with a stale offer and version 0.9.0, so each case shows what is
    // overwritten: an empty current version leaves 0.9.0, and any other replaces it.
    b.firmware_version = "0.9.0";
    b.update_label = "stale";
    b.available_firmware = "stale";
    b.update_available = true;
    apply_system_state(b, with_ota(c.u));
    EXPECT_EQ(b.update_label, c.label) << c.what;
    EXPECT_EQ(b.update_available, c.available) << c.what;
    EXPECT_EQ(b.is_system_update, c.system) << c.what;
    EXPECT_EQ(b.available_firmware, c.firmware) << c.what;
    EXPECT_EQ(b.firmware_version, c.firmware_version) << c.what;
    // Every applied state marks enrichment Ok, whether or not it offers anything.
    EXPECT_EQ(b.enrichment_status, EnrichmentStatus::Ok) << c.what;
  }
}

TEST(ApplySystemState, RunningUpdateKeepsOfferButRefreshesTheRest) {
  Board b;
  b.ip = "198.51.100.10";
  b.board_type = "Known Model";
  // With update_state set, the offer fields stay as they were although the document offers 1.4.0.
  b.update_state = "updating";
  b.update_label = "Update to 1.3.0";
  b.update_available = false;
  b.available_firmware = "1.3.0";
  auto state = *parse_system_state(R"({"board_model":"Other","uptime":7200,"frame_rate":0,
      "network":{"wifi":{"connected":true,"ip_address":"198.51.100.11"}},
      "ota":{"updatable":[{"current_firmware_version":"1.3.0","available_firmware_version":"1.4.0"}]}})");
  apply_system_state(b, state);
  EXPECT_EQ(b.update_label, "Update to 1.3.0");
  EXPECT_FALSE(b.update_available);
  EXPECT_EQ(b.available_firmware, "1.3.0");
  EXPECT_EQ(b.firmware_version, "1.3.0");
  // An uptime of 7200 seconds becomes the text "2 hours".
  EXPECT_EQ(b.uptime, "2 hours");
  // With no ethernet block, the connected wifi address replaces the board's ip.
  EXPECT_EQ(b.ip, "198.51.100.11");
  EXPECT_EQ(b.board_type, "Known Model");  // a known model is never replaced
  // A frame rate of 0 counts as not receiving.
  EXPECT_EQ(b.receiving_data, false);
}

TEST(ApplySystemState, FrameRateAndReceivingData) {
  struct Case { const char* rate; float stored; bool receiving; };
  // Only a rate above zero counts as receiving: 1e-50 is too small for a float and is stored as 0,
  // and -3 is stored but counts as not receiving.
  const Case cases[] = {{"0", 0.0f, false}, {"0.5", 0.5f, true}, {"1e-50", 0.0f, false}, {"-3", -3.0f, false},
                        {"29.97", 29.97f, true}};
  for (const auto& c : cases) {
    Board b;
    apply_system_state(b, *parse_system_state(std::string(R"({"frame_rate":)") + c.rate + "}"));
    // Compared exactly, so the document's number must narrow to the same float as the literal.
    EXPECT_EQ(b.frame_rate, c.stored) << c.rate;
    EXPECT_EQ(b.receiving_data, c.receiving) << c.rate;
  }
  // Without a rate, and with no ota block, earlier values stay.
  Board b;
  b.frame_rate = 12.0f;
  b.receiving_data = true;
  b.uptime = "1 hour";
  b.update_label = "Update to 2.0";
  b.update_available = true;
  // The ota block is present but its updatable list is empty, and that leaves the earlier offer in
  // place just as a missing block would.
  apply_system_state(b, *parse_system_state(R"({"ota":{"updatable":[]}})"));
  EXPECT_EQ(b.frame_rate, 12.0f);
  EXPECT_EQ(b.receiving_data, true);
  EXPECT_EQ(b.uptime, "1 hour");
  EXPECT_EQ(b.update_label, "Update to 2.0");
  EXPECT_TRUE(b.update_available);
}

}  // namespace
}  // namespace dovra
