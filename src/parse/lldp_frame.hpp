#pragma once
// LLDP frames as captured from a link, and what a board announces in them.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dovra {

inline constexpr std::uint16_t kLldpEtherType = 0x88CC;

struct LldpAnnounce {
  std::string system_name;         // may be empty
  std::string system_description;  // may be empty
  std::string management_ip;       // IPv4, dotted decimal; never empty
  std::optional<std::array<std::uint8_t, 6>> chassis_mac;
  bool operator==(const LldpAnnounce&) const = default;
};

// One captured Ethernet frame (untagged or behind one 802.1Q tag); nothing unless it
// is an LLDP frame with an IPv4 management address.
std::optional<LldpAnnounce> parse_lldp_frame(std::span<const std::uint8_t> frame);

// The firmware version a system description such as "Model X, 1.4.2" names: the
// trimmed text after its last comma; empty when there is none.
std::string firmware_from_description(std::string_view description);

}  // namespace dovra
