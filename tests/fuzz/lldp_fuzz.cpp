// LLDP frames as captured from any link.
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "fuzz_check.hpp"
#include "record/board.hpp"
#include "parse/lldp_frame.hpp"

namespace {

void put_tlv(std::vector<std::uint8_t>& frame, unsigned type, std::span<const std::uint8_t> value) {
  frame.push_back(static_cast<std::uint8_t>(type << 1 | value.size() >> 8));
  frame.push_back(static_cast<std::uint8_t>(value.size() & 0xFF));
  frame.insert(frame.end(), value.begin(), value.end());
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The frame a board would send to announce `a`.
std::vector<std::uint8_t> frame_of(const dovra::LldpAnnounce& a) {
  std::vector<std::uint8_t> frame = {0x01, 0x80, 0xC2, 0x00, 0x00, 0x0E, 0x02, 0x00, 0x00, 0x00, 0x00, 0x01, 0x88, 0xCC};
  if (a.chassis_mac) {
    std::vector<std::uint8_t> chassis = {4};
    chassis.insert(chassis.end(), a.chassis_mac->begin(), a.chassis_mac->end());
    put_tlv(frame, 1, chassis);
  }
  put_tlv(frame, 5, bytes_of(a.system_name));
  put_tlv(frame, 6, bytes_of(a.system_description));
  unsigned octets[4] = {};
  FUZZ_CHECK(std::sscanf(a.management_ip.c_str(), "%u.%u.%u.%u", &octets[0], &octets[1], &octets[2], &octets[3]) == 4);
  std::vector<std::uint8_t> address = {5, 1};
  for (unsigned octet : octets) address.push_back(static_cast<std::uint8_t>(octet));
  address.insert(address.end(), {2, 0, 0, 0, 0, 0});
  put_tlv(frame, 8, address);
  put_tlv(frame, 0, {});
  return frame;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto announce = dovra::parse_lldp_frame(std::span(data, size));
  if (!announce) return 0;
  FUZZ_CHECK(dovra::is_ipv4_text(announce->management_ip));
  // Names and descriptions reach the page and the known-boards file: the strict dump
  // throws (and so fails) on text that is not valid UTF-8.
  (void)nlohmann::json(announce->system_name).dump();
  (void)nlohmann::json(announce->system_description).dump();
  (void)nlohmann::json(dovra::firmware_from_description(announce->system_description)).dump();

  // Sent again by a board, the announce reads back the same, as long as the repaired
  // texts still fit a TLV (a replacement character is longer than the byte it replaces).
  if (announce->system_name.size() > 511 || announce->system_description.size() > 511) return 0;
  auto again = dovra::parse_lldp_frame(frame_of(*announce));
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *announce);
  return 0;
}
