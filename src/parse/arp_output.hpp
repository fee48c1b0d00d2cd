#pragma once
// The output of the "arp" tool, whose text lists whatever the neighbour table holds.

#include <set>
#include <string_view>

#include <boost/asio/ip/address_v4.hpp>

namespace dovra {

using Ipv4 = boost::asio::ip::address_v4;  // ordered by its 32-bit big-endian value

// Adds every address that stands as a token (delimited by white space or
// parentheses) in the tool's output, except loopback, 0.0.0.0 and 255.255.255.255.
void parse_arp_output(std::string_view text, std::set<Ipv4>& out);

}  // namespace dovra
