#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "parse/arp_output.hpp"

namespace dovra {
namespace {

std::vector<std::string> texts(const std::set<Ipv4>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) out.push_back(ip.to_string());
  return out;
}

// Starts from an empty set on each call, so every case sees only its own output.
std::vector<std::string> parsed(std::string_view output) {
  std::set<Ipv4> found;
  parse_arp_output(output, found);
  return texts(found);
}

TEST(ParseArpOutput, FindsAddressTokens) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<std::string> expected;
  };
  // Per the "not strict" case, the accepted tokens need exactly four parts, each 0 to 255 with no
  // leading zero, no sign and nothing attached except the surrounding parentheses. Brackets and a
  // trailing comma make a token fail.
  const std::vector<Case> cases = {
      {.name = "bsd line",
       .output = "? (192.168.1.1) at 0:11:22:33:44:55 on en0 ifscope [ethernet]\n",
       .expected = {"192.168.1.1"}},
      {.name = "linux line and an incomplete entry",
       .output = "? (198.51.100.10) at 02:00:00:64:00:0a [ether] on eth0\n"
                 "? (198.51.100.77) at <incomplete> on eth0\n",
       .expected = {"198.51.100.10", "198.51.100.77"}},
      {.name = "bsd incomplete entry",
       .output = "? (10.0.0.9) at (incomplete) on en0 ifscope [ethernet]\n",
       .expected = {"10.0.0.9"}},
      {.name = "host name in front of the address, counted once",
       .output = "router.lan (192.168.1.1) at 0:11:22:33:44:55 on en0\n? (192.168.1.1) at 0:11:22:33:44:55 on en0\n",
       .expected = {"192.168.1.1"}},
      {.name = "loopback, any and limited broadcast are left out; multicast and subnet broadcast stay",
       .output = "? (127.0.0.1) at x\n? (127.5.5.5) at x\n? (0.0.0.0) at x\n? (255.255.255.255) at x\n"
                 "? (224.0.0.251) at 1:0:5e:0:0:fb\n? (192.168.1.255) at ff:ff:ff:ff:ff:ff\n",
       .expected = {"192.168.1.255", "224.0.0.251"}},
      {.name = "numeric order without duplicates",
       .output = "(192.168.1.3) (10.0.0.10) (10.0.0.2) (10.0.0.10)",
       .expected = {"10.0.0.2", "10.0.0.10", "192.168.1.3"}},
      {.name = "not strict dotted quads",
       .output = "010.0.0.1 10.0.0 10.0.0.1.5 1.2.3.256 +1.2.3.4 10.0.0.1x [10.0.0.2] 10.0.0.3,",
       .expected = {}},
      {.name = "unicode white space and invalid bytes separate tokens",
       .output = "\xC2\xA0" "10.1.1.1\xE2\x80\x83" "10.1.1.2\xFF" "10.1.1.3 \xFF 10.1.1.4\t10.1.1.5",
       .expected = {"10.1.1.1", "10.1.1.4", "10.1.1.5"}},
      {.name = "empty text", .output = "", .expected = {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.output), c.expected) << c.name;
}

}  // namespace
}  // namespace dovra
