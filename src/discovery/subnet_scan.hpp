#pragma once
// The address lists of the HTTP pass: the ARP neighbour table, the local IPv4
// subnets worth sweeping and their host addresses, and the concurrent prober.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "parse/arp_output.hpp"
#include "record/board.hpp"

namespace dovra {

struct LocalSubnet {
  Ipv4 ip;               // the local interface address it came from
  Ipv4 network;          // ip masked with prefix
  std::uint8_t prefix = 0;  // 0..24
  bool operator==(const LocalSubnet&) const = default;
};

// "192.168.1.0/24"
std::string subnet_text(const LocalSubnet& subnet);

// Probes in flight at once per probe_ip_list call.
inline constexpr std::size_t kProbePermits = 48;

// "arp -a" looks names up; a resolver that never answers must not hold the pass forever.
inline constexpr std::chrono::milliseconds kArpToolTimeLimit{5000};

// The IPv4 addresses of the ARP table, ascending and without duplicates: the output
// of "arp -an", or of "arp -a" when the first run lists none. Empty on any failure.
// Blocks while the tool runs; a run that outlasts `limit` is killed (what it printed
// until then still counts).
std::vector<Ipv4> arp_neighbor_ips(std::chrono::milliseconds limit = kArpToolTimeLimit);

// The same on a thread of its own, which hands the result back: the tool never holds
// a thread of the async runtime. Empty when no thread can be started.
boost::asio::awaitable<std::vector<Ipv4>> read_arp_neighbors(std::chrono::milliseconds limit = kArpToolTimeLimit);

// Where the "arp" tool is found on the executable search path ($PATH, else
// /bin:/usr/bin, as the run of the tool looks it up); nothing when it is not there.
std::optional<std::string> arp_tool_on_path();

// An "arp" tool in a system directory (/usr/sbin, /sbin) that the search path may
// lack for an ordinary user; nothing when there is none.
std::optional<std::string> arp_tool_elsewhere();

// One address of one interface, as the interface list reports it.
struct InterfaceAddress {
  bool ipv4 = true;  // anything else is ignored
  Ipv4 address;
  Ipv4 netmask;
};

// The subnets of these interface addresses, in list order, without duplicates:
// loopback, link-local and 0.0.0.0 are skipped; a prefix longer than 24 (or a
// netmask with holes) becomes 24, a shorter one is kept.
std::vector<LocalSubnet> subnets_of(const std::vector<InterfaceAddress>& interfaces);

// subnets_of the operating system's interface list; empty when it cannot be read.
std::vector<LocalSubnet> local_subnets();

// Host addresses of the subnet without network, broadcast and the local address;
// empty for subnets wider than 256 addresses and for /31 and /32.
std::vector<Ipv4> subnet_host_ips(const LocalSubnet& subnet);

// Probes every address not in `skip` (short limit, at most kProbePermits at a time)
// and returns the boards found, in the order of the addresses that produced them.
boost::asio::awaitable<std::vector<Board>> probe_ip_list(std::vector<Ipv4> ips, std::set<std::string> skip);

}  // namespace dovra
