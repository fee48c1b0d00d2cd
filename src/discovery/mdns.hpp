#pragma once
// mDNS browsing for web servers through the system's avahi-daemon: every IPv4
// address heard of within the browse window becomes a candidate, and the board
// probe decides which candidates are boards.

#include <chrono>
#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "record/board.hpp"
#include "registry/known_boards.hpp"
#include "registry/registry.hpp"

namespace dovra {

// The generic web-server type, "_http._tcp.local.", as avahi takes it: type and domain.
inline constexpr const char* kMdnsServiceType = "_http._tcp";
inline constexpr const char* kMdnsDomain = "local";

inline constexpr std::chrono::milliseconds kMdnsBrowseWindow{4000};
inline constexpr std::chrono::milliseconds kMdnsPollPause{250};

// One "service resolved" event: the host name the service points to and its addresses.
struct ResolvedService {
  std::string host_name;
  std::vector<boost::asio::ip::address> addresses;
};

// An address worth probing and the host name it was first heard with.
struct MdnsCandidate {
  std::string ip;
  std::string hostname;
  bool operator==(const MdnsCandidate&) const = default;
};

std::string strip_trailing_dots(std::string_view name);

// A pass probes at most this many candidates, one at a time, so that it ends within
// kMdnsProbesPerPass request limits after the browse window however many web servers
// are advertised; the others wait for a later pass.
inline constexpr std::size_t kMdnsProbesPerPass = 32;

// When earlier passes last probed each address (addresses never probed are absent).
using MdnsProbeTimes = std::unordered_map<std::string, std::chrono::steady_clock::time_point>;

// The candidates of one pass (in the order first heard) that it probes, in probe
// order: those no pass has probed yet, most recently heard first, then those probed
// longest ago; at most `limit`. So every candidate gets its turn within a few passes,
// and without a flood (at most `limit` candidates) every one is probed every pass.
std::vector<MdnsCandidate> choose_mdns_candidates(const std::vector<MdnsCandidate>& heard,
                                                  const MdnsProbeTimes& probed,
                                                  std::size_t limit = kMdnsProbesPerPass);

// Appends the IPv4 addresses of one resolved service that are neither in `skip` nor
// already candidates (so the first host name heard for an address wins).
void add_mdns_candidates(std::vector<MdnsCandidate>& candidates, const ResolvedService& service,
                         const std::set<std::string>& skip);

// One browse on avahi-daemon serves the whole program: it is opened on first use
// (again only after the daemon went away), and every service it resolves is kept (at
// most 1,024, the oldest give way). A scan lets the browse window pass, takes every
// IPv4 address heard so far as a candidate, then probes the chosen candidates (see
// choose_mdns_candidates) one at a time with the normal limit. Boards found are returned in candidate order and their addresses added
// to `skip`. Never fails: without avahi-daemon or the system bus it finds nothing (and
// says so once per run on standard error).
boost::asio::awaitable<std::vector<Board>> scan_mdns_boards(std::set<std::string>& skip);

// Whether avahi-daemon answers on the system bus: its version text, or avahi's reason.
// Blocks while it asks the daemon (the system bus's own time-out bounds the wait).
std::expected<std::string, std::string> avahi_daemon_version();

// avahi_daemon_version on a thread of its own, waited for at most `limit`. Only one
// such check runs at a time: while an earlier one still waits for the daemon, the
// answer is that the daemon did not answer.
inline constexpr std::chrono::milliseconds kAvahiCheckLimit{2000};
boost::asio::awaitable<std::expected<std::string, std::string>> check_avahi_daemon(
    std::chrono::milliseconds limit = kAvahiCheckLimit);

// Scans, skipping the boards already in the map, then records what it found under one
// lock and remembers it with one write. Emits nothing.
boost::asio::awaitable<void> merge_mdns_boards(BoardMap boards, KnownBoardsStore known);

}  // namespace dovra
