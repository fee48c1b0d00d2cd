// The system-state document a board (or anything answering on port 80) sends.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "discovery/enrich.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto state = dovra::parse_system_state(text);
  if (!state) return 0;
  dovra::Board board;
  board.ip = "198.51.100.10";
  board.update_state = size % 2 == 0 ? std::optional<std::string>("updating") : std::nullopt;
  const bool running = board.update_state.has_value();
  dovra::apply_system_state(board, *state);
  FUZZ_CHECK(board.enrichment_status == dovra::EnrichmentStatus::Ok);
  FUZZ_CHECK(!running || !board.update_available);  // a running update keeps its offer off
  FUZZ_CHECK(board.update_available == !board.update_label.empty());
  (void)dovra::to_json(board).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return 0;
}
