/*
 * Builds the presence probe, decodes a board's announce reply into a PresenceAnnounce, and turns
 * that into a Board record whose enrichment is still pending. Both datagrams begin with the same
 * 8-byte magic and a little-endian header word. A little-endian kind follows, which tells a probe
 * from an announce.
 */
#include "parse/presence_datagram.hpp"

#include <cstring>

namespace dovra {

namespace {

constexpr std::uint8_t kMagic[8] = {'Q', 'U', 'O', 'R', 'V', 'A', 'N', 'E'};
constexpr std::uint32_t kHeaderWord = 1;
constexpr std::uint32_t kKindAnnounce = 0x1005;
constexpr std::uint32_t kKindProbe = 0x1006;

std::uint32_t read_le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

void write_le32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::string text_field(std::span<const std::uint8_t> b, std::size_t at, std::size_t size) {
  return parse_c_string(std::string_view(reinterpret_cast<const char*>(b.data() + at), size));
}

}  // namespace

std::array<std::uint8_t, kProbeSize> presence_probe_bytes() {
  std::array<std::uint8_t, kProbeSize> probe{};
  std::memcpy(probe.data(), kMagic, sizeof kMagic);
  write_le32(probe.data() + 8, kHeaderWord);
  write_le32(probe.data() + 12, kKindProbe);
  return probe;
}

// After the 16-byte header the layout is fixed: four text fields of 32, 32, 32 and 16 bytes
// starting at offset 16, then the MAC at 131. Since 131 + 6 = 137, which is kAnnounceMinSize,
// every read is in range, and any extra bytes are ignored.
std::optional<PresenceAnnounce> parse_presence_announce(std::span<const std::uint8_t> b) {
  if (b.size() < kAnnounceMinSize) return std::nullopt;
  if (std::memcmp(b.data(), kMagic, sizeof kMagic) != 0 || read_le32(b, 8) != kHeaderWord ||
      read_le32(b, 12) != kKindAnnounce) {
    return std::nullopt;
  }
  PresenceAnnounce announce;
  announce.hostname = text_field(b, 16, 32);
  announce.board_type = text_field(b, 48, 32);
  announce.firmware_version = text_field(b, 80, 32);
  announce.ip = text_field(b, 112, 16);
  std::memcpy(announce.mac, b.data() + 131, 6);
  // Only an announce with neither a host name nor an address is dropped; either one is enough.
  if (announce.hostname.empty() && announce.ip.empty()) return std::nullopt;
  return announce;
}

Board announce_to_board(const PresenceAnnounce& announce) {
  Board board;
  board.id = mac_to_id(announce.mac);
  board.hostname = announce.hostname;
  board.board_type = announce.board_type;
  board.ip = announce.ip;
  board.firmware_version = announce.firmware_version;
  board.enrichment_status = EnrichmentStatus::Pending;
  return board;
}

}  // namespace dovra
