// The output of the "arp" tool: its text lists whatever the neighbour table holds.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string_view>

#include "discovery/subnet_scan.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::set<dovra::Ipv4> found;
  dovra::parse_arp_output(std::string_view(reinterpret_cast<const char*>(data), size), found);
  for (const auto& address : found) {
    const auto value = address.to_uint();
    FUZZ_CHECK((value >> 24) != 127 && value != 0 && value != 0xFFFFFFFFu);
  }
  return 0;
}
