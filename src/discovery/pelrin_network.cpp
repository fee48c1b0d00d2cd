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

namespace {

constexpr std::uint8_t kMagic[8] = {'Q', 'U', 'O', 'R', 'V', 'A', 'N', 'E'};
constexpr std::uint32_t kHeaderWord = 1;
constexpr std::uint32_t kKindAnnounce = 0x1005;
constexpr std::uint32_t kKindProbe = 0x1006;

std::uint32_t read_le32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
         std::uint32_t(b[at + 3]) << 24;
}

void write_le32(std::uint8_t* out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::string text_field(std::span<const std::uint8_t> b, std::size_t at, std::size_t size) {
  return parse_c_string(std::string_view(reinterpret_cast<const char*>(b.data() + at), size));
}

}  // namespace

PresenceSocket& PresenceSocket::operator=(PresenceSocket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

PresenceSocket::~PresenceSocket() {
  if (fd_ >= 0) ::close(fd_);
}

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
  return socket;
}

std::expected<void, std::string> ProbeHandle::request_probe() const {
  {
    std::lock_guard lock(channel_->mutex);
    if (!channel_->receiver_alive) return std::unexpected("discovery not running: channel closed");
    ++channel_->pending;
  }
  channel_->bell->ring();
  return {};
}

ProbeReceiver::~ProbeReceiver() {
  if (!channel_) return;  // moved from
  std::lock_guard lock(channel_->mutex);
  channel_->receiver_alive = false;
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

std::pair<ProbeHandle, ProbeReceiver> new_probe_handle(std::shared_ptr<Bell> loop_bell) {
  auto channel = std::make_shared<ProbeChannel>(std::move(loop_bell));
  return {ProbeHandle(channel), ProbeReceiver(channel)};
}

std::array<std::uint8_t, kProbeSize> presence_probe_bytes() {
  std::array<std::uint8_t, kProbeSize> probe{};
  std::memcpy(probe.data(), kMagic, sizeof kMagic);
  write_le32(probe.data() + 8, kHeaderWord);
  write_le32(probe.data() + 12, kKindProbe);
  return probe;
}

boost::asio::awaitable<std::expected<void, std::string>> send_presence_probe(boost::asio::ip::udp::socket& socket) {
  static const auto probe = presence_probe_bytes();
  const boost::asio::ip::udp::endpoint broadcast(boost::asio::ip::address_v4::broadcast(), kPresencePort);
  auto [ec, sent] = co_await socket.async_send_to(boost::asio::buffer(probe), broadcast,
                                                  boost::asio::as_tuple(boost::asio::use_awaitable));
  if (ec) co_return std::unexpected(ec.message());
  co_return std::expected<void, std::string>{};
}

std::optional<PresenceAnnounce> parse_presence_announce(std::span<const std::uint8_t> b) {
  if (b.size() < kAnnounceMinSize) return std::nullopt;
  if (std::memcmp(b.data(), kMagic, sizeof kMagic) != 0 || read_le32(b, 8) != kHeaderWord ||
      read_le32(b, 12) != kKindAnnounce) {
    return std::nullopt;
  }
  PresenceAnnounce announce;
  announce.hostname = text_field(b, 16, 32);
  announce.board_type = text_field(b, 48, 32);
  announce.firmware_version = text_field(b, 80, 32);
  announce.ip = text_field(b, 112, 16);
  std::memcpy(announce.mac, b.data() + 131, 6);
  if (announce.hostname.empty() && announce.ip.empty()) return std::nullopt;
  return announce;
}

Board announce_to_board(const PresenceAnnounce& announce) {
  Board board;
  board.id = mac_to_id(announce.mac);
  board.hostname = announce.hostname;
  board.board_type = announce.board_type;
  board.ip = announce.ip;
  board.firmware_version = announce.firmware_version;
  board.enrichment_status = EnrichmentStatus::Pending;
  return board;
}

}  // namespace dovra
