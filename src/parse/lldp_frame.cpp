/*
 * Decodes a captured Ethernet frame into the fields a board announces over LLDP. parse_lldp_frame
 * finds where the LLDP data unit starts, then walks its TLVs in order and fills an LldpAnnounce. A
 * later TLV of the same type overwrites an earlier one. The frame counts only if some TLV gave an
 * IPv4 management address. firmware_from_description works on the description text afterwards.
 */
#include "parse/lldp_frame.hpp"

#include <algorithm>

#include "record/board.hpp"

namespace dovra {

namespace {

constexpr std::uint16_t kVlanTagType = 0x8100;

enum TlvType : unsigned {
  kEndOfLldpdu = 0,
  kChassisId = 1,
  kSystemName = 5,
  kSystemDescription = 6,
  kManagementAddress = 8,
};
constexpr std::uint8_t kChassisSubtypeMac = 4;
constexpr std::uint8_t kAddressFamilyIpv4 = 1;

std::uint16_t read_be16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::string tlv_text(std::span<const std::uint8_t> value) {
  return trimmed_utf8(std::string_view(reinterpret_cast<const char*>(value.data()), value.size()));
}

}  // namespace

std::optional<LldpAnnounce> parse_lldp_frame(std::span<const std::uint8_t> frame) {
  if (frame.size() < 14) return std::nullopt;
  std::size_t start = 0;
  // An 802.1Q tag occupies bytes 12 to 15, so the real EtherType sits at byte 16 and the unit
  // starts at 18; an untagged unit starts at 14. Each two-byte read is preceded by a size check
  // that covers both bytes.
  if (read_be16(frame, 12) == kVlanTagType) {
    if (frame.size() < 18 || read_be16(frame, 16) != kLldpEtherType) return std::nullopt;
    start = 18;
  } else if (read_be16(frame, 12) == kLldpEtherType) {
    start = 14;
  } else {
    return std::nullopt;
  }
  const std::span<const std::uint8_t> unit = frame.subspan(start);
  if (unit.size() < 2) return std::nullopt;

  LldpAnnounce announce;
  bool have_address = false;
  std::size_t pos = 0;
  while (unit.size() - pos >= 2) {
    const std::uint16_t header = read_be16(unit, pos);
    // The top 7 bits are the type and the low 9 bits the length. For example, header 0x0A0C gives
    // type 5 (system name) and length 12.
    const unsigned type = header >> 9;
    const std::size_t length = header & 0x1FF;
    if (type == kEndOfLldpdu && length == 0) break;
    if (pos + 2 + length > unit.size()) break;  // truncated: keep what was read so far
    const std::span<const std::uint8_t> value = unit.subspan(pos + 2, length);
    switch (type) {
      case kChassisId:
        // Subtype 4 is followed by the six MAC bytes, hence the minimum of 7 bytes.
        if (length >= 7 && value[0] == kChassisSubtypeMac) {
          std::array<std::uint8_t, 6> mac{};
          std::copy_n(value.begin() + 1, 6, mac.begin());
          announce.chassis_mac = mac;
        }
        break;
      case kSystemName:
        announce.system_name = tlv_text(value);
        break;
      case kSystemDescription:
        announce.system_description = tlv_text(value);
        break;
      case kManagementAddress:
        // value[0], the address string length, is not examined.
        if (length >= 6 && value[1] == kAddressFamilyIpv4) {
          // value[1] is the address family, and value[2] to value[5] are the four address bytes,
          // printed as decimal octets.
          announce.management_ip = std::to_string(value[2]) + "." + std::to_string(value[3]) + "." +
                                   std::to_string(value[4]) + "." + std::to_string(value[5]);
          have_address = true;
        }
        break;
      default:
        break;
    }
    pos += 2 + length;
  }
  if (!have_address) return std::nullopt;
  return announce;
}

std::string firmware_from_description(std::string_view description) {
  const std::size_t comma = description.rfind(',');
  if (comma == std::string_view::npos) return {};
  return trimmed_utf8(description.substr(comma + 1));
}

}  // namespace dovra
