#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "discovery/pelrin_network.hpp"

namespace dovra {
namespace {

TEST(ProbeHandle, PostsUntilReceiverIsGone) {
  boost::asio::io_context io;
  auto wake = std::make_shared<WakeSignal>(io.get_executor());
  auto [handle, receiver] = new_probe_handle(wake);
  auto copy = handle;
  EXPECT_TRUE(handle.request_probe());
  EXPECT_TRUE(copy.request_probe());
  EXPECT_TRUE(wake->try_take());   // rung, and several rings collapse into one
  EXPECT_FALSE(wake->try_take());
  EXPECT_TRUE(receiver.try_take());  // but every message is counted
  EXPECT_TRUE(receiver.try_take());
  EXPECT_FALSE(receiver.try_take());

  { auto gone = std::move(receiver); }
  auto result = handle.request_probe();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "discovery not running: channel closed");
}

TEST(CreateUdpSocket, BindsWithReuseAndFailsWhenPortHeldExclusively) {
  // Port 0 picks a free port; the properties are what matter here.
  auto sock = create_udp_socket(0);
  ASSERT_TRUE(sock) << sock.error();
  int value = 0;
  socklen_t len = sizeof value;
  ::getsockopt(sock->fd(), SOL_SOCKET, SO_BROADCAST, &value, &len);
  EXPECT_EQ(value, 1);
  ::getsockopt(sock->fd(), SOL_SOCKET, SO_REUSEADDR, &value, &len);
  EXPECT_EQ(value, 1);

  // A socket without address reuse holds a port: binding it fails with the OS error text.
  int holder = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t alen = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &alen);
  auto clash = create_udp_socket(ntohs(addr.sin_port));
  ::close(holder);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), "Address already in use");
}

}  // namespace
}  // namespace dovra
