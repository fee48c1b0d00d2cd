// The output of the "arp" tool: its text lists whatever the neighbour table holds.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "parse/arp_output.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::set<dovra::Ipv4> found;
  dovra::parse_arp_output(std::string_view(reinterpret_cast<const char*>(data), size), found);
  for (const auto& address : found) {
    const auto value = address.to_uint();
    FUZZ_CHECK((value >> 24) != 127 && value != 0 && value != 0xFFFFFFFFu);
  }
  // The same addresses, printed as the tool prints a table, read back the same.
  std::string table;
  for (const auto& address : found) {
    table += "? (" + address.to_string() + ") at 02:00:00:00:00:01 [ether] on eth0\n";
  }
  std::set<dovra::Ipv4> again;
  dovra::parse_arp_output(table, again);
  FUZZ_CHECK(again == found);
  return 0;
}
