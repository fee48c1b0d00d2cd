/*
 * Builds the discovery diagnostics page: one MethodStatus per discovery method, each with a works
 * flag, a one-line summary, advice and a JSON details object. check_discovery_status gathers the
 * inputs, namely the shared DiscoveryHealth presence report and capture snapshot, an avahi check,
 * a lookup of the default board host, the capture helper and arp tool locations, and the local
 * subnets. It passes each input to its own *_status builder. Each builder takes its inputs as
 * arguments rather than querying the system itself, so every branch can be reached by passing
 * values. to_json turns the list into what the page shows, and inventory_status builds a separate
 * entry from a problem text.
 */
#include "app/discovery_status.hpp"

#include <algorithm>
#include <set>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "discovery/http_discovery.hpp"
#include "discovery/lldp/capture_helper_client.hpp"
#include "discovery/mdns.hpp"
#include "runtime/http.hpp"
#include "runtime/runtime.hpp"

namespace dovra {

namespace {

// Closing sentence shared by advice that points at adding a board by hand.
const std::string kAddByAddress = "Add such a board by its address.";

// Picks the noun by count, so n=1 gives "1 probe" and n=0 or n=3 give "0 probes" and "3 probes".
std::string count_text(std::uint64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// "a", "a and b", "a, b and c"
std::string joined_list(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The last item is preceded by " and " and earlier ones by ", ", so {a,b,c} becomes "a, b and
    // c"; an empty vector gives an empty string.
    if (i > 0) out += i + 1 == items.size() ? " and " : ", ";
    out += items[i];
  }
  return out;
}

Json text_list(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const auto& item : items) list.push_back(item);
  return list;
}

// Sets only the key and the display name; each builder fills in works, summary, advice and details
// itself.
MethodStatus method_status(std::string method, std::string name) {
  MethodStatus s;
  s.method = std::move(method);
  s.name = std::move(name);
  return s;
}

// Lower-cases the text first, so "Permission denied" and "Operation not permitted" both match.
bool is_permission_error(std::string_view error) {
  std::string lower(error);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower.find("permission") != std::string::npos || lower.find("not permitted") != std::string::npos;
}

}  // namespace

// Field names here are the keys the page reads; details is passed through as built by each status
// function.
Json to_json(const MethodStatus& status) {
  Json j = Json::object();
  j["method"] = status.method;
  j["name"] = status.name;
  j["works"] = status.works;
  j["summary"] = status.summary;
  j["advice"] = status.advice;
  j["details"] = status.details;
  return j;
}

Json to_json(const std::vector<MethodStatus>& statuses) {
  Json list = Json::array();
  for (const auto& status : statuses) list.push_back(to_json(status));
  return list;
}

// Checks run in order of severity: a stopped discovery, then not yet listening (reported as
// working), then every send failing, then the normal counts.
MethodStatus presence_status(const PresenceReport& r) {
  MethodStatus s = method_status("presence", "Presence on UDP port 2405");
  s.details = Json{{"port", kPresencePort},
                   {"listening", r.listening},
                   {"probes_sent", r.probes_sent},
                   {"probes_failed", r.probes_failed},
                   {"announces_heard", r.announces_heard},
                   {"receive_buffer", r.receive_buffer},
                   {"receive_buffer_wanted", kWantedReceiveBuffer}};
  if (!r.discovery_error.empty()) {
    s.summary = "Discovery has stopped: " + r.discovery_error + ".";
    s.advice = "Restart Quorvane Dovra.";
    return s;
  }
  if (!r.listening) {
    s.works = true;
    s.summary = "Discovery is starting.";
    return s;
  }
  // Applies only when no probe ever went out; partial failures still count as working and are
  // appended to the summary below.
  if (r.probes_sent == 0 && r.probes_failed > 0) {
    s.summary = "UDP port 2405 is bound, but no probe could be sent: " + r.last_send_error + ".";
    s.advice = "Probes are broadcast to 255.255.255.255, which needs a network connection with a default route. "
               "Connect this computer to the boards' network.";
    return s;
  }
  s.works = true;
  s.summary = "UDP port 2405 is bound; " + count_text(r.probes_sent, "probe", "probes") + " sent, " +
              count_text(r.announces_heard, "announce", "announces") + " heard.";
  if (r.probes_failed > 0) {
    s.summary += " " + count_text(r.probes_failed, "probe", "probes") + " could not be sent: " + r.last_send_error + ".";
  }
  // Silence is reported only after at least one probe was sent, so a fresh start with zero probes
  // gets no advice.
  if (r.probes_sent > 0 && r.announces_heard == 0) {
    s.advice = "No board has answered. Boards answer only on this network segment: a board behind a router, on "
               "another VLAN or over a VPN never hears the probes. " + kAddByAddress;
  }
  // Any receive-buffer hint is appended after the other advice, with a space only when advice
  // already exists.
  if (std::string shortfall = receive_buffer_shortfall(r.receive_buffer); !shortfall.empty()) {
    s.advice += (s.advice.empty() ? "" : " ") + shortfall;
  }
  return s;
}

// daemon_version holds either the daemon's version text or the reason it could not be reached;
// details records both cases.
MethodStatus mdns_status(const std::expected<std::string, std::string>& daemon_version) {
  MethodStatus s = method_status("mdns", "mDNS (avahi-daemon)");
  s.details = Json{{"reachable", daemon_version.has_value()},
                   {"daemon", daemon_version ? Json(*daemon_version) : Json(nullptr)}};
  if (daemon_version) {
    s.works = true;
    s.summary = "avahi-daemon is running (" + *daemon_version + ").";
    return s;
  }
  s.summary = "avahi-daemon cannot be reached: " + daemon_version.error() + ".";
  s.advice = "mDNS browsing needs avahi-daemon and the system D-Bus. Install and start them: "
             "sudo apt install avahi-daemon, then sudo systemctl enable --now avahi-daemon.";
  return s;
}

// Each device lands in capturing or in stopped, and refused becomes true if any stopped device's
// error reads as a permission error.
MethodStatus lldp_status(const CaptureStatus::Snapshot& capture, const std::optional<std::string>& helper) {
  MethodStatus s = method_status("lldp", "LLDP listener");
  Json devices = Json::array();
  std::vector<std::string> capturing;
  std::vector<std::string> stopped;  // "<device> (<error>)"
  bool refused = false;
  for (const auto& d : capture.devices) {
    devices.push_back(Json{{"name", d.name}, {"capturing", d.capturing}, {"error", d.error}});
    if (d.capturing) {
      capturing.push_back(d.name);
    } else {
      stopped.push_back(d.name + " (" + d.error + ")");
      refused = refused || is_permission_error(d.error);
    }
  }
  s.details = Json{{"started", capture.started},
                   {"devices", std::move(devices)},
                   {"helper", helper ? Json(*helper) : Json(nullptr)}};

  // A capture-wide problem takes precedence over any per-device state.
  if (!capture.problem.empty()) {
    s.summary = "There is no network interface to listen on: " + capture.problem + ".";
    s.advice = "Boards send LLDP on wired links. Connect a network interface and restart Quorvane Dovra.";
    return s;
  }
  if (!capture.started) {
    s.works = true;
    s.summary = "Listening starts 3 seconds after start-up.";
    return s;
  }
  // One capturing device is enough to count as working: eth0 capturing and wlan0 failed gives
  // "Listening on eth0. Not on wlan0 (<error>)."
  s.works = !capturing.empty();
  if (s.works) {
    s.summary = "Listening on " + joined_list(capturing) + ".";
    if (!stopped.empty()) s.summary += " Not on " + joined_list(stopped) + ".";
  } else if (refused) {
    s.summary = "Not permitted to capture on " + joined_list(stopped) + ".";
  } else {
    s.summary = stopped.empty() ? "Not listening on any network interface."
                                : "Listening stopped on " + joined_list(stopped) + ".";
  }
  // Permission advice is given even when another device captures, because the refused devices
  // still need the helper's right.
  if (refused) {
    s.advice = helper ? "Capturing needs a right that only the small helper dovra-capture holds. Give it that right: "
                        "sudo setcap cap_net_raw=ep " + *helper + "."
                      : "Capturing needs a right that only the small helper dovra-capture holds, and it was not "
                        "found. Install the quorvane-dovra package, which installs the helper with that right.";
  } else if (!s.works) {
    s.advice = "Restart Quorvane Dovra to listen again.";
  }
  return s;
}

// A tool on PATH wins; otherwise a copy found elsewhere yields advice naming its directory.
MethodStatus arp_status(const std::optional<std::string>& on_path, const std::optional<std::string>& elsewhere) {
  MethodStatus s = method_status("arp", "ARP neighbours");
  s.details = Json{{"tool", on_path ? Json(*on_path) : Json(nullptr)}};
  if (on_path) {
    s.works = true;
    s.summary = "Reads the neighbour table with " + *on_path + ".";
    return s;
  }
  if (elsewhere) {
    // Cuts at the last slash, so "/usr/sbin/arp" gives "/usr/sbin"; a path with no slash is kept
    // whole.
    const std::string dir = elsewhere->substr(0, elsewhere->rfind('/'));
    s.summary = "The arp tool is installed as " + *elsewhere +
                ", which is not on the search path (PATH), so the neighbour table is not read.";
    s.advice = "Start Quorvane Dovra with " + dir + " in PATH.";
    return s;
  }
  s.summary = "The arp tool is not installed, so the neighbour table is not read.";
  s.advice = "Install it: sudo apt install net-tools.";
  return s;
}

MethodStatus subnets_status(const std::vector<LocalSubnet>& subnets) {
  MethodStatus s = method_status("subnets", "Subnet sweep");
  std::vector<std::string> swept;
  std::vector<std::string> skipped;
  for (const LocalSubnet& subnet : subnets) {
    (subnet_host_ips(subnet).empty() ? skipped : swept).push_back(subnet_text(subnet));
  }
  s.details = Json{{"swept", text_list(swept)}, {"skipped", text_list(skipped)}};
  const std::string wide = "Networks wider than /24 are not swept: that would take thousands of probes. ";
  if (swept.empty() && skipped.empty()) {
    s.summary = "There is no IPv4 network to sweep.";
    s.advice = "Connect this computer to the boards' network.";
    return s;
  }
  s.works = !swept.empty();
  if (s.works) s.summary = "Sweeps " + joined_list(swept) + ".";
  if (!skipped.empty()) {
    const std::string skips = "Skips " + joined_list(skipped) + ": wider than /24.";
    // With nothing swept, works stays false and the summary is just the skip sentence.
    s.summary = s.works ? s.summary + " " + skips : skips;
    s.advice = wide + "Add a board on such a network by its address.";
  }
  return s;
}

MethodStatus default_host_status(std::string_view host,
                                 const std::expected<std::vector<std::string>, std::string>& addresses) {
  MethodStatus s = method_status("default_host", "Default host name (" + std::string(host) + ")");
  s.details = Json{{"host", host}, {"addresses", text_list(addresses ? *addresses : std::vector<std::string>{})}};
  if (addresses) {
    s.works = true;
    s.summary = std::string(host) + " resolves to " + joined_list(*addresses) + ".";
    return s;
  }
  // The resolver's text names the host already.
  std::string why = addresses.error();
  // Strips the resolver's own prefix so the host is not named twice; "could not resolve h: timed
  // out" leaves "timed out".
  if (const std::string prefix = "could not resolve " + std::string(host) + ": "; why.starts_with(prefix)) {
    why.erase(0, prefix.size());
  }
  s.summary = std::string(host) + " does not resolve: " + why + ".";
  s.advice = "A board answers to " + std::string(host) +
             " until it is given a name of its own. Names ending in .local need avahi-daemon and mDNS name "
             "resolution (libnss-mdns). A renamed board, or one on another network, is not found this way: "
             "add it by its address.";
  return s;
}

// Returns the host's distinct addresses in resolver order, or one of three error texts: not a host
// name, a timeout, or the resolver's own error.
asio::awaitable<std::expected<std::vector<std::string>, std::string>> resolve_default_host(std::string host) {
  using Result = std::expected<std::vector<std::string>, std::string>;
  if (!is_contactable_host(host)) co_return Result(std::unexpected("not a host name"));
  // The outer result is empty on timeout, and the inner expected carries the resolver's failure;
  // port 80 only fills the endpoint.
  auto found = co_await with_timeout(resolve_endpoints(host, 80), kShortLimit);
  if (!found) co_return Result(std::unexpected("no answer within " + std::to_string(kShortLimit.count()) + " ms"));
  if (!*found) co_return Result(std::unexpected(found->error()));
  std::vector<std::string> addresses;
  for (const auto& endpoint : **found) {
    std::string text = endpoint.address().to_string();
    // The resolver can return one address several times, so each text is kept only at its first
    // appearance.
    if (std::ranges::find(addresses, text) == addresses.end()) addresses.push_back(std::move(text));
  }
  co_return Result(std::move(addresses));
}

// Not part of check_discovery_status; works is always false and the summary is the caller's
// problem text.
MethodStatus inventory_status(const std::string& problem) {
  return MethodStatus{
      .method = "inventory",
      .name = "Fleet inventory",
      .works = false,
      .summary = problem,
      .advice = "Labels, tags and notes from that file are not shown. Restore a copy of it while the app is closed, "
                "or keep the new inventory.",
  };
}

// Returns six statuses in a fixed order: presence, mdns, lldp, arp, subnets and default host.
asio::awaitable<std::vector<MethodStatus>> check_discovery_status(DiscoveryHealthPtr health) {
  using namespace asio::experimental::awaitable_operators;
  const std::string host(kDefaultBoardHostname);
  // The two checks that wait on others run side by side, on a strand of their own
  // (like every race of operations here: their completions must not overlap).
  auto daemon_and_addresses = [](std::string host) -> asio::awaitable<
                                       std::tuple<std::expected<std::string, std::string>,
                                                  std::expected<std::vector<std::string>, std::string>>> {
    co_return co_await (check_avahi_daemon() && resolve_default_host(std::move(host)));
  };
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  // Waits for both awaited checks together; the remaining statuses are then built in order from
  // values read here.
  auto [daemon, addresses] = co_await asio::co_spawn(strand, daemon_and_addresses(host), asio::use_awaitable);
  co_return std::vector<MethodStatus>{
      presence_status(health->presence.report()),
      mdns_status(daemon),
      lldp_status(health->capture->snapshot(), find_capture_helper()),
      arp_status(arp_tool_on_path(), arp_tool_elsewhere()),
      subnets_status(local_subnets()),
      default_host_status(host, addresses),
  };
}

}  // namespace dovra
