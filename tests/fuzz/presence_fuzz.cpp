// Presence datagrams: any bytes at all arrive on UDP 2405.
#include <cstddef>
#include <cstdint>
#include <span>

#include "discovery/pelrin_network.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto announce = dovra::parse_presence_announce(std::span(data, size));
  if (!announce) return 0;
  FUZZ_CHECK(size >= dovra::kAnnounceMinSize);
  const dovra::Board board = dovra::announce_to_board(*announce);
  FUZZ_CHECK(board.id.size() == 12);
  // Strict serialisation throws on invalid UTF-8: every text field must have been repaired.
  (void)dovra::to_json(board).dump();
  return 0;
}
