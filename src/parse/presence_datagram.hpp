#pragma once
// The two datagrams of the boards' presence protocol on UDP port 2405: the probe the
// app broadcasts and the announce a board answers with.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "record/board.hpp"

namespace dovra {

inline constexpr std::size_t kProbeSize = 16;
inline constexpr std::size_t kAnnounceMinSize = 137;

// "QUORVANE", u32 1, u32 0x1006, little-endian.
std::array<std::uint8_t, kProbeSize> presence_probe_bytes();

struct PresenceAnnounce {
  std::string hostname;
  std::string board_type;
  std::string firmware_version;
  std::string ip;
  std::uint8_t mac[6] = {};
  bool operator==(const PresenceAnnounce&) const = default;
};

std::optional<PresenceAnnounce> parse_presence_announce(std::span<const std::uint8_t> bytes);
Board announce_to_board(const PresenceAnnounce& announce);

}  // namespace dovra
