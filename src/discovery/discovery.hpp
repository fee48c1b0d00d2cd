#pragma once
// The discovery task: an opening sequence, then one event loop over presence
// datagrams, probe requests, the rescan signal and eight periodic timers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "discovery/http_discovery.hpp"
#include "discovery/lldp/capture.hpp"
#include "discovery/pelrin_network.hpp"
#include "host/app_handle.hpp"
#include "registry/known_boards.hpp"
#include "registry/registry.hpp"
#include "runtime/wake.hpp"

namespace dovra {

// The payload of "scan-state": {"scanning":bool} plus "message" when there is one.
struct ScanState {
  bool scanning = false;
  std::optional<std::string> message;
};
Json to_json(const ScanState& state);
void emit_scan_state(AppHandle& app, ScanState state);

// Status texts (each ends in U+2026).
inline constexpr std::string_view kMsgCheckingKnown = "Checking known boards\u2026";
inline constexpr std::string_view kMsgRefreshing = "Refreshing boards\u2026";
inline constexpr std::string_view kMsgMdns = "Looking for boards via mDNS\u2026";
inline constexpr std::string_view kMsgListening = "Listening for boards\u2026";
inline constexpr std::string_view kMsgCheckingNearby = "Checking nearby devices\u2026";
// Also "Checking <default host name>…" and "Scanning <network>/<prefix>…" (HTTP pass).

// How often things happen. The defaults are the product's; tests shorten them.
struct DiscoveryTiming {
  using ms = std::chrono::milliseconds;
  ms stale_sweep{1000};
  ms probe_while_empty{2000};
  ms mdns_while_empty{5000};
  ms refresh{10000};
  ms http_while_empty{15000};
  ms probe_while_known{20000};
  ms mdns_while_known{20000};
  ms http_while_known{60000};
  ms scan_end_delay{5000};
  ms burst_gap{250};
  std::chrono::seconds stale_after{180};
};

// What the presence exchange has done so far, as plain values.
struct PresenceReport {
  bool listening = false;        // the loop owns the bound socket
  std::string discovery_error;   // why discovery ended, when it did
  std::uint64_t probes_sent = 0;
  std::uint64_t probes_failed = 0;
  std::string last_send_error;   // of the latest failed probe
  std::uint64_t announces_heard = 0;
  std::uint64_t receive_buffer = 0;  // bytes the system granted the socket's queue
  bool operator==(const PresenceReport&) const = default;
};

// The loop counts here what it sends and hears; anyone may read it.
class PresenceCounters {
public:
  void set_listening() { listening_ = true; }
  void set_discovery_error(std::string error);
  void record_probe(const std::expected<void, std::string>& sent);
  void record_announces(std::uint64_t count) { announces_heard_ += count; }
  void set_receive_buffer(std::uint64_t bytes) { receive_buffer_ = bytes; }
  PresenceReport report() const;

private:
  std::atomic<bool> listening_{false};
  std::atomic<std::uint64_t> probes_sent_{0};
  std::atomic<std::uint64_t> probes_failed_{0};
  std::atomic<std::uint64_t> announces_heard_{0};
  std::atomic<std::uint64_t> receive_buffer_{0};
  mutable std::mutex mutex_;
  std::string discovery_error_;
  std::string last_send_error_;
};

// How discovery fares, for "why is my board missing?": kept by the loop and the LLDP
// capture, read by the discovery_status command.
struct DiscoveryHealth {
  PresenceCounters presence;
  CaptureStatusPtr capture = std::make_shared<CaptureStatus>();
};
using DiscoveryHealthPtr = std::shared_ptr<DiscoveryHealth>;

struct DiscoveryInputs {
  AppHandlePtr app;
  BoardMap boards;
  ProbeHandle probe;
  std::shared_ptr<RescanSignal> rescan;
  PresenceSocket socket;
  ProbeReceiver probe_receiver;
  DiscoveryTiming timing;
  // Shared with the commands: discovery loads the store when it starts.
  KnownBoardsStore known{};
  DiscoveryHealthPtr health = std::make_shared<DiscoveryHealth>();
};

// Datagrams read from the presence socket per turn of the loop, at most.
inline constexpr std::size_t kDatagramBatch = 256;

// Starts run_discovery as a task and returns at once; an error ending it is written
// as "Discovery error: <text>" to standard error.
void spawn_discovery(DiscoveryInputs inputs);

// Runs until the process ends; returns only when the opening fails, with the error text.
boost::asio::awaitable<std::string> run_discovery(DiscoveryInputs inputs);

// Emits {false} when boards are known, "boards-updated", then "Listening…" when none are.
void stage_end_report(AppHandle& app, const BoardMap& boards);

// Removes entries not refreshed for `stale_after` (age in whole seconds) and reports.
void sweep_stale_boards(AppHandle& app, const BoardMap& boards, MonoClock::time_point now,
                        std::chrono::seconds stale_after = std::chrono::seconds(180));

// Helper tasks, started on `executor` (the starting task's own).
void schedule_scan_end(boost::asio::any_io_executor executor, AppHandlePtr app, BoardMap boards,
                       DiscoveryTiming timing = {});
void spawn_background_scan(boost::asio::any_io_executor executor, AppHandlePtr app, BoardMap boards,
                           KnownBoardsStore known, bool sweep_subnets);
void spawn_burst_probes(boost::asio::any_io_executor executor, ProbeHandle probe, DiscoveryTiming timing = {});
boost::asio::awaitable<void> burst_probes(ProbeHandle probe, DiscoveryTiming timing = {});

// Re-enriches every board of the map, at most kRefreshParallel at a time.
inline constexpr std::size_t kRefreshParallel = 48;
boost::asio::awaitable<void> enrich_all(BoardMap boards, KnownBoardsStore known);
// Fleet mode's refresh (see in_fleet_mode): reads every board not read in the last
// half period, one after another at even intervals over 90 % of `period`, in the
// same order every pass; lists the changes as they come, at most once a second.
boost::asio::awaitable<void> spread_refresh(AppHandlePtr app, BoardMap boards, KnownBoardsStore known,
                                            std::chrono::milliseconds period);
// Probes every remembered board the map does not hold, by its address and then by its
// host name, at most kRememberedParallel boards at a time; lists those that answer.
inline constexpr std::size_t kRememberedParallel = 16;
boost::asio::awaitable<void> reprobe_known_missing(AppHandlePtr app, BoardMap boards, KnownBoardsStore known);

// The other discovery methods the loop calls have modules of their own:
// http_discovery.hpp, mdns.hpp and lldp.hpp.

}  // namespace dovra
