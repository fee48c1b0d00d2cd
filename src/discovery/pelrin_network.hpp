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

#include "parse/presence_datagram.hpp"
#include "record/board.hpp"
#include "runtime/wake.hpp"

namespace dovra {

inline constexpr std::uint16_t kPresencePort = 2405;

// Every board answers a probe at once, so a fleet's answers arrive as one burst: the
// socket's receive queue holds a burst of this many announces where the system allows.
inline constexpr std::size_t kBurstAnnounces = 4096;
// What the kernel counts against the queue for one announce (the datagram and its
// buffer overhead: a default queue of 208 KiB holds about 400), with room to spare.
inline constexpr std::size_t kQueueBytesPerAnnounce = 1024;
inline constexpr std::size_t kWantedReceiveBuffer = kBurstAnnounces * kQueueBytesPerAnnounce;

// The bound presence socket before the async runtime takes it over. Owns the descriptor.
class PresenceSocket {
public:
  explicit PresenceSocket(int fd, std::size_t receive_buffer = 0) : fd_(fd), receive_buffer_(receive_buffer) {}
  PresenceSocket(PresenceSocket&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), receive_buffer_(other.receive_buffer_) {}
  PresenceSocket& operator=(PresenceSocket&& other) noexcept;
  PresenceSocket(const PresenceSocket&) = delete;
  PresenceSocket& operator=(const PresenceSocket&) = delete;
  ~PresenceSocket();

  int fd() const { return fd_; }
  // Gives up ownership (the runtime's socket object closes it from then on).
  int release() { return std::exchange(fd_, -1); }
  // The receive queue the system granted, in bytes as the kernel counts them.
  std::size_t receive_buffer() const { return receive_buffer_; }

private:
  int fd_;
  std::size_t receive_buffer_;
};

// IPv4 UDP, address reuse, broadcast, bound to 0.0.0.0:2405, non-blocking, with a
// receive queue of kWantedReceiveBuffer where the system allows (beyond
// net.core.rmem_max where the process may). On failure: the operating system's error text.
std::expected<PresenceSocket, std::string> create_udp_socket(std::uint16_t port = kPresencePort);

// Empty when `granted` holds a burst of kBurstAnnounces; else a sentence saying what it
// holds and how to raise the system's limit.
std::string receive_buffer_shortfall(std::size_t granted);

// The probe-request channel: an unbounded queue of empty messages, so a count.
// Copies of ProbeHandle post into the same queue; posting never blocks.
// It notifies `wake` (the discovery loop's wake-up) on every post.
struct ProbeChannel {
  explicit ProbeChannel(std::shared_ptr<WakeSignal> loop_wake) : wake(std::move(loop_wake)) {}
  std::mutex mutex;
  std::uint64_t pending = 0;
  bool receiver_alive = true;
  std::shared_ptr<WakeSignal> wake;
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
  // Notified whenever a message is posted.
  const std::shared_ptr<WakeSignal>& wake() const { return channel_->wake; }

private:
  std::shared_ptr<ProbeChannel> channel_;
};

// `loop_wake` is the discovery loop's wake-up, notified on every post.
std::pair<ProbeHandle, ProbeReceiver> new_probe_handle(std::shared_ptr<WakeSignal> loop_wake);

// Sends one probe from the presence socket to 255.255.255.255:2405.
boost::asio::awaitable<std::expected<void, std::string>> send_presence_probe(boost::asio::ip::udp::socket& socket);

}  // namespace dovra
