#pragma once
// The boards' own presence protocol on UDP port 2405: the socket, the probe-request
// channel and the sending of probes (the datagrams themselves: parse/presence_datagram).

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include "discovery/board.hpp"
#include "parse/presence_datagram.hpp"
#include "runtime/wake.hpp"

namespace dovra {

inline constexpr std::uint16_t kPresencePort = 2405;

// The bound presence socket before the async runtime takes it over. Owns the descriptor.
class PresenceSocket {
public:
  explicit PresenceSocket(int fd) : fd_(fd) {}
  PresenceSocket(PresenceSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  PresenceSocket& operator=(PresenceSocket&& other) noexcept;
  PresenceSocket(const PresenceSocket&) = delete;
  PresenceSocket& operator=(const PresenceSocket&) = delete;
  ~PresenceSocket();

  int fd() const { return fd_; }
  // Gives up ownership (the runtime's socket object closes it from then on).
  int release() { return std::exchange(fd_, -1); }

private:
  int fd_;
};

// IPv4 UDP, address reuse, broadcast, bound to 0.0.0.0:2405, non-blocking.
// On failure: the operating system's error text.
std::expected<PresenceSocket, std::string> create_udp_socket(std::uint16_t port = kPresencePort);

// The probe-request channel: an unbounded queue of empty messages, so a count.
// Copies of ProbeHandle post into the same queue; posting never blocks.
// It rings `bell` (the discovery loop's wake-up) on every post.
struct ProbeChannel {
  explicit ProbeChannel(std::shared_ptr<Bell> loop_bell) : bell(std::move(loop_bell)) {}
  std::mutex mutex;
  std::uint64_t pending = 0;
  bool receiver_alive = true;
  std::shared_ptr<Bell> bell;
};

class ProbeReceiver;

class ProbeHandle {
public:
  explicit ProbeHandle(std::shared_ptr<ProbeChannel> channel) : channel_(std::move(channel)) {}
  // Posts one request; fails with "discovery not running: channel closed" once the
  // receiving end is gone.
  std::expected<void, std::string> request_probe() const;

private:
  std::shared_ptr<ProbeChannel> channel_;
};

// The receiving end, owned by the discovery task; dropping it closes the channel.
class ProbeReceiver {
public:
  explicit ProbeReceiver(std::shared_ptr<ProbeChannel> channel) : channel_(std::move(channel)) {}
  ProbeReceiver(ProbeReceiver&&) = default;
  ProbeReceiver& operator=(ProbeReceiver&&) = default;
  ~ProbeReceiver();

  bool has_pending() const;
  // Takes one message; false when none is queued.
  bool try_take();
  // Rung whenever a message is posted.
  const std::shared_ptr<Bell>& bell() const { return channel_->bell; }

private:
  std::shared_ptr<ProbeChannel> channel_;
};

// `loop_bell` is the discovery loop's wake-up, rung on every post.
std::pair<ProbeHandle, ProbeReceiver> new_probe_handle(std::shared_ptr<Bell> loop_bell);

// Sends one probe from the presence socket to 255.255.255.255:2405.
boost::asio::awaitable<std::expected<void, std::string>> send_presence_probe(boost::asio::ip::udp::socket& socket);

}  // namespace dovra
