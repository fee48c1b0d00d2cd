#pragma once
// "Why is my board missing?": for each discovery method, whether it can work on this
// machine right now, and if not, why and what to do, in plain words. Every check is
// cheap and bounded in time.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "discovery/discovery.hpp"
#include "discovery/lldp/capture.hpp"
#include "discovery/subnet_scan.hpp"
#include "host/app_handle.hpp"

namespace dovra {

struct MethodStatus {
  std::string method;   // "presence", "mdns", "lldp", "arp", "subnets", "default_host"
  std::string name;     // the heading the page shows
  bool works = false;   // whether the method can find boards here now
  std::string summary;  // what it does here, or why it cannot
  std::string advice;   // what to do about it; empty when there is nothing to do
  Json details = Json::object();  // the facts behind the words
};

Json to_json(const MethodStatus& status);
Json to_json(const std::vector<MethodStatus>& statuses);

// One status per method, from the facts gathered for it.
MethodStatus presence_status(const PresenceReport& report);
MethodStatus mdns_status(const std::expected<std::string, std::string>& daemon_version);
MethodStatus lldp_status(const CaptureStatus::Snapshot& capture, const std::optional<std::string>& helper);
MethodStatus arp_status(const std::optional<std::string>& on_path, const std::optional<std::string>& elsewhere);
MethodStatus subnets_status(const std::vector<LocalSubnet>& subnets);
MethodStatus default_host_status(std::string_view host,
                                 const std::expected<std::vector<std::string>, std::string>& addresses);

// Shown beside the methods when the inventory file could not be used: its labels
// and notes are not lost, and the status says where they are.
MethodStatus inventory_status(const std::string& problem);

// The default host name's addresses, looked up like the HTTP pass does, within the
// short request limit (a name that takes longer is not found by the pass either).
boost::asio::awaitable<std::expected<std::vector<std::string>, std::string>> resolve_default_host(
    std::string host);

// Gathers the facts and answers the six statuses, in the order of the fields above.
// Takes at most about kAvahiCheckLimit.
boost::asio::awaitable<std::vector<MethodStatus>> check_discovery_status(DiscoveryHealthPtr health);

}  // namespace dovra
