// LLDP frames as captured from any link.
#include <cstddef>
#include <cstdint>
#include <span>

#include <nlohmann/json.hpp>

#include "discovery/board.hpp"
#include "discovery/lldp.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto announce = dovra::parse_lldp_frame(std::span(data, size));
  if (!announce) return 0;
  FUZZ_CHECK(dovra::is_ipv4_text(announce->management_ip));
  // Names and descriptions reach the page and the known-boards file: valid UTF-8 only.
  (void)nlohmann::json(announce->system_name).dump();
  (void)nlohmann::json(announce->system_description).dump();
  (void)nlohmann::json(dovra::firmware_from_description(announce->system_description)).dump();
  return 0;
}
