/*
 * Builds Ethernet frames by hand and checks what parse_lldp_frame takes from them: system name,
 * system description, the last IPv4 management address and a chassis MAC. A result comes back only
 * when an IPv4 address was read. The helpers assemble TLVs from a type and a value, then put them
 * behind fixed destination and source bytes and one or more EtherTypes. The table covers VLAN
 * tags, truncated frames, End TLVs, repeated TLVs and malformed values, and shows the walk keeps
 * what it read before running out of bytes. firmware_from_description is tested separately.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "parse/lldp_frame.hpp"

namespace dovra {
namespace {

using Bytes = std::vector<std::uint8_t>;

// --- frame building ----------------------------------------------------------

Bytes tlv(unsigned type, const Bytes& value) {
  // The header packs the type above a nine-bit length: type 6 with a 300-byte value gives 6<<9 |
  // 300 = 3372, written high byte first as 0x0D, 0x2C.
  const unsigned header = type << 9 | static_cast<unsigned>(value.size());
  Bytes out = {static_cast<std::uint8_t>(header >> 8), static_cast<std::uint8_t>(header & 0xFF)};
  out.insert(out.end(), value.begin(), value.end());
  return out;
}
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A first value byte of 4 followed by six bytes is read as a MAC; the table shows that another
// first byte, or only five bytes after it, leaves the MAC empty.
Bytes chassis_mac() { return tlv(1, {4, 0x02, 0x00, 0x00, 0xAB, 0xCD, 0xEF}); }
Bytes name(std::string_view s) { return tlv(5, text(s)); }
Bytes description(std::string_view s) { return tlv(6, text(s)); }
// Address string length, subtype 1 (IPv4), the address, then the interface numbering.
Bytes management_v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  return tlv(8, {5, 1, a, b, c, d, 2, 0, 0, 0, 1, 0});
}
Bytes management_v6() {
  // An 18-byte address string (length byte 17, subtype 2, sixteen address bytes) followed by the
  // same interface numbering; it never becomes the ip.
  Bytes v = {17, 2, 0xfe, 0x80};
  v.resize(18, 0);
  v.back() = 1;
  v.insert(v.end(), {2, 0, 0, 0, 1, 0});
  return tlv(8, v);
}
// Type 0 with length 0; the table shows that a type 0 with a nonzero length is skipped instead of
// ending the walk.
Bytes end_tlv() { return {0, 0}; }

// Destination, source, then EtherType(s) and the data unit.
Bytes ether(std::vector<std::uint16_t> types, const std::vector<Bytes>& tlvs) {
  // Twelve bytes of destination and source, after which the EtherTypes follow directly.
  Bytes f = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01};
  for (std::size_t i = 0; i < types.size(); ++i) {
    f.push_back(static_cast<std::uint8_t>(types[i] >> 8));
    f.push_back(static_cast<std::uint8_t>(types[i] & 0xFF));
    if (types[i] == 0x8100) f.insert(f.end(), {0x00, 0x05});  // tag control: VLAN 5
  }
  // The TLVs follow the last EtherType with no length of their own, so the data unit runs to the
  // frame's end.
  for (const Bytes& t : tlvs) f.insert(f.end(), t.begin(), t.end());
  return f;
}
Bytes lldp(const std::vector<Bytes>& tlvs) { return ether({0x88CC}, tlvs); }

// A well-formed announcement; kBoardAnnounce is what it must parse to, in the order name,
// description, ip, MAC.
const std::vector<Bytes> kBoardTlvs = {chassis_mac(), name("board-1"), description("Model X, 1.4.2"),
                                        management_v4(192, 168, 1, 40), end_tlv()};
const LldpAnnounce kBoardAnnounce = {"board-1", "Model X, 1.4.2", "192.168.1.40",
                                     std::array<std::uint8_t, 6>{0x02, 0x00, 0x00, 0xAB, 0xCD, 0xEF}};

// The expected result when only the management address is read: empty texts and no MAC.
LldpAnnounce only_address(std::string ip) { return {"", "", std::move(ip), std::nullopt}; }

struct FrameCase {
  const char* what;
  Bytes frame;
  std::optional<LldpAnnounce> expected;
};

TEST(ParseLldpFrame, Table) {
  // A 300-byte value needs the ninth length bit, since 300 is above 255.
  Bytes long_description(300, 'x');
  Bytes cut_after_address = lldp({management_v4(10, 0, 0, 1), name("board-1")});
  cut_after_address.resize(cut_after_address.size() - 3);  // the name's length runs past the end
  Bytes odd_byte_after = lldp({management_v4(10, 0, 0, 1)});
  odd_byte_after.push_back(0x0A);  // one byte: not even a TLV header
  Bytes tag_without_room = ether({0x8100}, {});
  // A single tag writes 12 + 2 + 2 = 16 bytes; growing to 17 adds one zero byte, still one short
  // of the 18 that would hold the inner EtherType.
  tag_without_room.resize(17);

  const std::vector<FrameCase> cases = {
      {"all four items", lldp(kBoardTlvs), kBoardAnnounce},
      {"behind one 802.1Q tag", ether({0x8100, 0x88CC}, kBoardTlvs), kBoardAnnounce},
      {"behind two tags", ether({0x8100, 0x8100, 0x88CC}, kBoardTlvs), std::nullopt},
      {"tag followed by another EtherType", ether({0x8100, 0x0800}, kBoardTlvs), std::nullopt},
      {"tagged frame shorter than 18 bytes", tag_without_room, std::nullopt},
      {"only an IPv6 management address", lldp({chassis_mac(), name("board-1"), management_v6(), end_tlv()}),
       std::nullopt},
      {"zero-length system name", lldp({name(""), management_v4(10, 0, 0, 2), end_tlv()}), only_address("10.0.0.2")},
      {"length past the end keeps what was read",
       cut_after_address, only_address("10.0.0.1")},
      {"a management address after the cut does not count",
       [] {
         Bytes f = lldp({name("board-1"), management_v4(10, 0, 0, 1)});
         // Dropping the last byte cuts the trailing management address, and the name read before
         // it gives no result on its own.
         f.resize(f.size() - 1);
         return f;
       }(),
       std::nullopt},
      {"a lone trailing byte ends the walk", odd_byte_after, only_address("10.0.0.1")},
      {"two management addresses: the last IPv4 one wins",
       lldp({management_v4(10, 0, 0, 1), management_v4(10, 0, 0, 2), end_tlv()}), only_address("10.0.0.2")},
      {"an IPv6 address after an IPv4 one does not replace it",
       lldp({management_v4(10, 0, 0, 1), management_v6(), end_tlv()}), only_address("10.0.0.1")},
      {"no End of LLDPDU: walked to the end", lldp({management_v4(10, 0, 0, 3), name("late")}),
       LldpAnnounce{"late", "", "10.0.0.3", std::nullopt}},
      {"End of LLDPDU before the address", lldp({end_tlv(), management_v4(10, 0, 0, 1)}), std::nullopt},
      {"type 0 with a length is skipped, not an end", lldp({tlv(0, {1, 2}), management_v4(10, 0, 0, 4)}),
       only_address("10.0.0.4")},
      {"13 bytes", [] {
         Bytes f = lldp(kBoardTlvs);
         // Thirteen bytes end inside the EtherType, which needs both bytes 12 and 13.
         f.resize(13);
         return f;
       }(),
       std::nullopt},
      {"IPv4 EtherType", ether({0x0800}, kBoardTlvs), std::nullopt},
      {"data unit of one byte", [] {
         Bytes f = lldp({});
         // One byte after the EtherType is too short for a TLV header, and no address was read.
         f.push_back(0x10);
         return f;
       }(),
       std::nullopt},
      {"chassis id that is not a MAC", lldp({tlv(1, {7, 'p', 'o', 'r', 't', '-', '1'}), management_v4(10, 0, 0, 5)}),
       only_address("10.0.0.5")},
      {"chassis MAC one byte short", lldp({tlv(1, {4, 1, 2, 3, 4, 5}), management_v4(10, 0, 0, 5)}),
       only_address("10.0.0.5")},
      {"management address TLV too short", lldp({tlv(8, {5, 1, 10, 0, 0}), end_tlv()}), std::nullopt},
      {"the address string length is not examined", lldp({tlv(8, {0, 1, 10, 0, 0, 6}), end_tlv()}),
       only_address("10.0.0.6")},
      {"texts trimmed, bad UTF-8 replaced, later TLV replaces earlier",
       lldp({name("first"), name("  b\xFFoard\t\n"), description(" \xE2\x80\x83Model Y, 2.0 "),
             management_v4(10, 0, 0, 7)}),
       LldpAnnounce{"b\xEF\xBF\xBDoard", "Model Y, 2.0", "10.0.0.7", std::nullopt}},
      {"nine-bit length (300-byte description)", lldp({tlv(6, long_description), management_v4(10, 0, 0, 8)}),
       LldpAnnounce{"", std::string(300, 'x'), "10.0.0.8", std::nullopt}},
  };
  for (const FrameCase& c : cases) {
    // Equality covers all four members, so a stray name or MAC fails the case as much as a wrong
    // address.
    EXPECT_EQ(parse_lldp_frame(c.frame), c.expected) << c.what;
  }
}

TEST(FirmwareFromDescription, TextAfterTheLastComma) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Model X, 1.4.2", "1.4.2"},
      {"Quorvane One, rev B,  2.0.1 ", "2.0.1"},
      {"Model X 1.4.2", ""},
      {"Model X,", ""},
      {"Model X,   ", ""},
      {"", ""},
  };
  // The text after the last comma is trimmed, and with no comma, or only spaces after it, the
  // result is empty.
  for (const auto& [description, firmware] : cases) EXPECT_EQ(firmware_from_description(description), firmware) << description;
}

}  // namespace
}  // namespace dovra
