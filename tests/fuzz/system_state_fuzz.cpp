// The system-state document a board (or anything answering on port 80) sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "parse/system_state.hpp"

namespace {

using nlohmann::json;

// The document a board would send for `state`: every member the reader knows.
json interface_document(const dovra::InterfaceState& s) {
  return {{"connected", s.connected}, {"ip_address", s.ip_address}};
}

json state_document(const dovra::SystemState& s) {
  json doc = {{"board_model", s.board_model}};
  if (s.uptime) doc["uptime"] = *s.uptime;
  if (s.frame_rate) doc["frame_rate"] = *s.frame_rate;
  if (s.network) {
    json network = json::object();
    if (s.network->ethernet) network["ethernet"] = interface_document(*s.network->ethernet);
    if (s.network->wifi) network["wifi"] = interface_document(*s.network->wifi);
    doc["network"] = network;
  }
  if (s.ota) {
    json list = json::array();
    for (const auto& u : s.ota->updatable) {
      list.push_back({{"current_firmware_version", u.current_firmware_version},
                      {"available_firmware_version", u.available_firmware_version},
                      {"current_factory_version", u.current_factory_version},
                      {"available_factory_version", u.available_factory_version},
                      {"current_bootloader_checksum", u.current_bootloader_checksum},
                      {"available_bootloader_checksum", u.available_bootloader_checksum},
                      {"current_partition_checksum", u.current_partition_checksum},
                      {"available_partition_checksum", u.available_partition_checksum}});
    }
    doc["ota"] = {{"updatable", list}};
  }
  return doc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The update flow's looser reading: any object naming a model means "back".
  const bool names_a_model = dovra::names_a_board_model(text);
  if (names_a_model) FUZZ_CHECK(json::parse(text, nullptr, false).is_object());
  auto state = dovra::parse_system_state(text);
  if (!state) return 0;
  // What the strict reader accepts with a model, the loose one accepts too.
  FUZZ_CHECK(state->board_model.empty() || names_a_model);

  // What was read, written as a board would write it, reads back the same. The strict
  // dump throws (and so fails) on text that is not valid UTF-8.
  auto again = dovra::parse_system_state(state_document(*state).dump());
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *state);

  dovra::Board board;
  board.ip = "198.51.100.10";
  board.update_state = size % 2 == 0 ? std::optional<std::string>("updating") : std::nullopt;
  const bool running = board.update_state.has_value();
  dovra::apply_system_state(board, *state);
  FUZZ_CHECK(board.enrichment_status == dovra::EnrichmentStatus::Ok);
  FUZZ_CHECK(!running || !board.update_available);  // a running update keeps its offer off
  FUZZ_CHECK(board.update_available == !board.update_label.empty());
  // The record reaches the page as strict JSON: no replacement of invalid text.
  (void)dovra::to_json(board).dump();
  return 0;
}
