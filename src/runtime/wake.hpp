#pragma once
// Wake-up notifications for the discovery loop.

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace dovra {

// A notification that stores at most one pending wake-up: notifying while one is
// stored is absorbed into it; waiting returns at once when one is stored.
// Safe to notify from any thread.
class WakeSignal {
public:
  explicit WakeSignal(boost::asio::any_io_executor executor) : channel_(executor, 1) {}

  void notify() { channel_.try_send(boost::system::error_code{}); }

  boost::asio::awaitable<void> wait() {
    co_await channel_.async_receive(boost::asio::use_awaitable);
  }

  // Consumes a stored wake-up, if any, without waiting.
  bool try_take() {
    return channel_.try_receive([](boost::system::error_code) {});
  }

private:
  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> channel_;
};

// The rescan signal: set by commands, consumed by the discovery loop, which is its
// only waiter. The loop is woken through `wake`, which it shares with its other sources.
struct RescanSignal {
  explicit RescanSignal(std::shared_ptr<WakeSignal> loop_wake) : wake(std::move(loop_wake)) {}
  std::atomic<bool> pending{false};
  std::shared_ptr<WakeSignal> wake;

  void notify() {
    pending.store(true);
    wake->notify();
  }
  bool take() { return pending.exchange(false); }
  bool is_pending() const { return pending.load(); }
};

// What commands hold: signalling wakes the discovery loop for a new scan.
class RescanHandle {
public:
  explicit RescanHandle(std::shared_ptr<RescanSignal> signal) : signal_(std::move(signal)) {}
  void signal() const { signal_->notify(); }

private:
  std::shared_ptr<RescanSignal> signal_;
};

}  // namespace dovra
