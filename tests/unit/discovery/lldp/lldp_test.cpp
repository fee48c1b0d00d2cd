/*
 * Checks three parts of LLDP discovery: the 15-second freshness test on the board entries, the
 * choice of network devices to capture on, and the bounded announce channel between senders and
 * one receiver. The channel tests post from the test thread or a second thread. They then call
 * drain, which runs the io_context for a fixed window and collects whatever the receiver got, plus
 * a "closed" marker when the channel ends.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "discovery/lldp/capture.hpp"
#include "discovery/lldp/lldp.hpp"

namespace dovra {
namespace {

using namespace std::chrono_literals;

// Builds an announce in which only the management address matters, which is the one field drain
// records. The first two fields are empty strings and the last is nullopt.
LldpAnnounce only_address(std::string ip) { return {"", "", std::move(ip), std::nullopt}; }

TEST(SeenRecently, FifteenSecondRuleInWholeSeconds) {
  const auto now = MonoClock::now();
  struct Case {
    std::chrono::milliseconds age;
    bool recent;
  };
  // The ages bracket the limit: 14999 ms still counts as recent and exactly 15 s does not, so an
  // entry stays recent only while its age is strictly under 15 s.
  for (const Case& c : {Case{0ms, true}, Case{10s, true}, Case{14999ms, true}, Case{15s, false}, Case{20s, false}}) {
    BoardEntries entries;
    Board board;
    board.ip = "198.51.100.10";
    entries["a"] = {board, now - c.age};
    EXPECT_EQ(seen_recently(entries, "198.51.100.10", now), c.recent) << c.age.count() << " ms";
    // An address with no entry is not recent at any age, because the lookup is by IP and not by
    // the entry key "a".
    EXPECT_FALSE(seen_recently(entries, "198.51.100.11", now));
  }
}

TEST(CaptureDevices, AddressedDevicesButLoopback) {
  const std::vector<CaptureDevice> devices = {{"eth0", true},          {"lo", true},
                                              {"any", false},          {"wlo1", true},
                                              {"bluetooth-monitor", false}, {"loop-lab", true, true},
                                              {"eth1", true}};
  // The expected list drops lo, the devices whose second field is false ("any",
  // "bluetooth-monitor") and "loop-lab", whose third field is true. The survivors keep their input
  // order.
  EXPECT_EQ(devices_to_capture_on(devices), (std::vector<std::string>{"eth0", "wlo1", "eth1"}));
  // When only loopback and an unaddressed device are listed, the result is empty rather than
  // falling back to some default device.
  EXPECT_TRUE(devices_to_capture_on({{"lo", true}, {"any", false}}).empty());
}

// --- the announce channel ------------------------------------------------------

// Receives up to `most` announces (their addresses), then "closed" if the channel ended.
std::vector<std::string> drain(boost::asio::io_context& io, AnnounceReceiver& receiver, std::size_t most) {
  // Shared with the task, which may still be waiting if a case fails.
  auto got = std::make_shared<std::vector<std::string>>();
  boost::asio::co_spawn(
      io,
      [got, most, &receiver]() -> boost::asio::awaitable<void> {
        while (got->size() < most) {
          auto next = co_await receiver.receive();
          // An empty result from receive means the last sender is gone and the queue is drained,
          // so the marker is recorded and the task ends before reaching `most`.
          if (!next) {
            got->push_back("closed");
            co_return;
          }
          got->push_back(next->management_ip);
        }
      },
      boost::asio::detached);
  // Each drain is bounded to 300 ms, so a test whose announce never arrives fails on the result
  // instead of hanging. The restart is needed because a stopped io_context does not run again
  // until it is restarted.
  io.run_for(300ms);
  io.restart();
  return *got;
}

TEST(AnnounceChannel, BoundedInOrderAndClosedByTheLastSender) {
  boost::asio::io_context io;
  // The channel capacity is 2, so it holds at most two undelivered announces.
  auto [sender, receiver] = new_announce_channel(io.get_executor(), 2);
  EXPECT_TRUE(sender.post(only_address("10.0.0.1")));
  EXPECT_TRUE(sender.post(only_address("10.0.0.2")));
  EXPECT_FALSE(sender.post(only_address("10.0.0.3")));  // full: dropped
  // Asking for exactly 2 lets the task finish as soon as both queued announces are taken.
  EXPECT_EQ(drain(io, receiver, 2), (std::vector<std::string>{"10.0.0.1", "10.0.0.2"}));

  // A copy keeps the channel open; what is queued is still delivered after the last goes.
  std::optional<AnnounceSender> copy = sender;
  { auto gone = std::move(sender); }
  EXPECT_TRUE(copy->post(only_address("10.0.0.4")));
  EXPECT_EQ(drain(io, receiver, 1), (std::vector<std::string>{"10.0.0.4"}));
  EXPECT_TRUE(copy->post(only_address("10.0.0.5")));
  copy.reset();
  EXPECT_EQ(drain(io, receiver, 3), (std::vector<std::string>{"10.0.0.5", "closed"}));
}

TEST(AnnounceChannel, PostingAfterTheReceiverIsGoneDrops) {
  boost::asio::io_context io;
  auto channel = new_announce_channel(io.get_executor());
  { auto gone = std::move(channel.second); }
  // Once the receiver is destroyed, post reports failure instead of queueing into a channel nobody
  // reads.
  EXPECT_FALSE(channel.first.post(only_address("10.0.0.1")));
}

TEST(AnnounceChannel, AWaitingReceiverWakesForAPostFromAnotherThread) {
  boost::asio::io_context io;
  auto [sender, receiver] = new_announce_channel(io.get_executor());
  // The 50 ms delay means the receiver is normally already suspended in receive when the post
  // arrives, so the test covers a wake-up across threads. The 300 ms drain window leaves margin
  // for that delay.
  std::thread poster([&sender] {
    std::this_thread::sleep_for(50ms);
    sender.post(only_address("10.0.0.9"));
  });
  auto got = drain(io, receiver, 1);
  // The thread is joined before the check, so it cannot outlive the sender it captured by
  // reference.
  poster.join();
  EXPECT_EQ(got, (std::vector<std::string>{"10.0.0.9"}));
}

}  // namespace
}  // namespace dovra
