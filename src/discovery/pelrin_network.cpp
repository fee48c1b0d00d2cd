/*
 * Builds the presence socket and the probe-request channel. create_udp_socket configures the
 * socket inside a PresenceSocket, so any failed step closes the descriptor, and returns it with
 * the queue size the kernel granted; receive_buffer_shortfall turns that size into advice.
 * new_probe_handle gives a ProbeHandle and a ProbeReceiver that share one ProbeChannel: handles
 * raise its counter under the mutex and notify the wake signal, the receiver takes requests one at
 * a time, and destroying the receiver closes the channel.
 */
#include "discovery/pelrin_network.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>

namespace dovra {

PresenceSocket& PresenceSocket::operator=(PresenceSocket&& other) noexcept {
  if (this != &other) {
    // Closes this object's own descriptor before taking the other's, so it does not leak;
    // self-assignment is skipped because it would close the descriptor it keeps.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PresenceSocket::~PresenceSocket() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// Asks for a receive queue of kWantedReceiveBuffer: past net.core.rmem_max where the
// process may (SO_RCVBUFFORCE needs CAP_NET_ADMIN), else up to it. Returns what the
// kernel granted, which it reports doubled (room for its bookkeeping), as it counts.
std::size_t grow_receive_buffer(int fd) {
  // Half the target, because the kernel doubles the value it is given: asking for 2 MiB yields the
  // 4 MiB wanted.
  const int asked = static_cast<int>(kWantedReceiveBuffer / 2);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &asked, sizeof asked) != 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &asked, sizeof asked);  // capped by the system
  }
  int granted = 0;
  socklen_t size = sizeof granted;
  // Reads back the doubled figure the kernel actually granted; 0 means unknown, and
  // receive_buffer_shortfall treats that as a shortfall.
  if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &granted, &size) != 0 || granted < 0) return 0;
  return static_cast<std::size_t>(granted);
}

}  // namespace

std::expected<PresenceSocket, std::string> create_udp_socket(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  PresenceSocket socket(fd);  // closes the descriptor on every failure below
  int on = 1;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return std::unexpected(std::strerror(errno));
  if (::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) return std::unexpected(std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return std::unexpected(std::strerror(errno));
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(std::strerror(errno));
  // Releasing hands the descriptor on without closing it.
  return PresenceSocket(socket.release(), grow_receive_buffer(fd));
}

std::string receive_buffer_shortfall(std::size_t granted) {
  if (granted >= kWantedReceiveBuffer) return {};
  // Example: a default grant of 212992 bytes gives "208 KiB, about 208 announces", and the advice
  // names 2097152, half of the 4 MiB target.
  const std::size_t limit = kWantedReceiveBuffer / 2;  // the kernel doubles what it is given
  return "The system lets the presence socket queue " + std::to_string(granted / 1024) + " KiB, about " +
         std::to_string(granted / kQueueBytesPerAnnounce) +
         " announces at once; in a larger fleet, announces that arrive together are lost. Raise the limit with "
         "sudo sysctl -w net.core.rmem_max=" + std::to_string(limit) + " (and keep it with a line "
         "net.core.rmem_max=" + std::to_string(limit) + " in a file in /etc/sysctl.d/).";
}

std::expected<void, std::string> ProbeHandle::request_probe() const {
  {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->receiver_alive) return std::unexpected("discovery not running: channel closed");
    ++channel_->pending;
  }
  // Notified after the lock is released, so the woken loop can take the request at once without
  // waiting on this mutex.
  channel_->wake->notify();
  return {};
}

ProbeReceiver::~ProbeReceiver() {
  if (!channel_) return;  // moved from
  std::lock_guard lock(channel_->mutex);
  channel_->receiver_alive = false;
  // Clearing the count and marking the receiver gone makes every later request_probe fail instead
  // of queueing requests nobody will take.
  channel_->pending = 0;
}

bool ProbeReceiver::has_pending() const {
  std::lock_guard lock(channel_->mutex);
  return channel_->pending > 0;
}

bool ProbeReceiver::try_take() {
  std::lock_guard lock(channel_->mutex);
  if (channel_->pending == 0) return false;
  --channel_->pending;
  return true;
}

std::pair<ProbeHandle, ProbeReceiver> new_probe_handle(std::shared_ptr<WakeSignal> loop_wake) {
  auto channel = std::make_shared<ProbeChannel>(std::move(loop_wake));
  return {ProbeHandle(channel), ProbeReceiver(channel)};
}

boost::asio::awaitable<std::expected<void, std::string>> send_presence_probe(boost::asio::ip::udp::socket& socket) {
  // Built once and kept for every later call.
  static const auto probe = presence_probe_bytes();
  const boost::asio::ip::udp::endpoint broadcast(boost::asio::ip::address_v4::broadcast(), kPresencePort);
  auto [ec, sent] = co_await socket.async_send_to(boost::asio::buffer(probe), broadcast,
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

}  // namespace dovra
