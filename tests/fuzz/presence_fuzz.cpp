// Presence datagrams: any bytes at all arrive on UDP 2405.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "fuzz_check.hpp"
#include "parse/presence_datagram.hpp"
#include "support/announce.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto announce = dovra::parse_presence_announce(std::span(data, size));
  if (!announce) return 0;
  // Strict serialisation throws on invalid UTF-8: every text field must have been repaired.
  (void)dovra::to_json(dovra::announce_to_board(*announce)).dump();

  // Written back into a datagram, the fields read back the same, as long as the
  // repaired text still fits its slot (a replacement character is longer than the byte
  // it replaces).
  if (announce->hostname.size() > 32 || announce->board_type.size() > 32 || announce->firmware_version.size() > 32 ||
      announce->ip.size() > 16) {
    return 0;
  }
  std::array<std::uint8_t, 6> mac{};
  std::copy_n(announce->mac, 6, mac.begin());
  const auto again_bytes = dovra::test::announce_bytes(announce->hostname, announce->board_type,
                                                       announce->firmware_version, announce->ip, 137, mac);
  auto again = dovra::parse_presence_announce(again_bytes);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *announce);
  return 0;
}
