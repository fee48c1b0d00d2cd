/*
 * Waits in bounded slices on signal waits. Each turn checks `done`, trims the slice to the time
 * left before the deadline, then blocks in sigtimedwait. It blocks in plain sigwait only when
 * there is neither a predicate nor a deadline.
 */
#include "shell/cli/end_wait.hpp"

#include <algorithm>

namespace dovra::cli {

WaitEnd wait_until(const std::function<bool()>& done, std::optional<std::chrono::steady_clock::time_point> deadline,
                   const sigset_t& signals) {
  using namespace std::chrono;
  for (;;) {
    if (done && done()) return WaitEnd::Done;
    std::optional<nanoseconds> slice;
    // For example, with a deadline 40 ms away the slice is min(100 ms, 40 ms) = 40 ms.
    if (done) slice = 100ms;
    if (deadline) {
      const auto left = duration_cast<nanoseconds>(*deadline - steady_clock::now());
      if (left.count() <= 0) return WaitEnd::TimeUp;
      slice = slice ? std::min(*slice, left) : left;
    }
    if (!slice) {
      int sig = 0;
      // If sigwait fails, the loop goes round and waits again.
      if (sigwait(&signals, &sig) == 0) return WaitEnd::Signalled;
      continue;
    }
    // The slice is split into whole seconds and leftover nanoseconds: 1.5e9 ns becomes {1,
    // 500000000}.
    const timespec limit{static_cast<time_t>(slice->count() / 1'000'000'000),
                         static_cast<long>(slice->count() % 1'000'000'000)};
    // Otherwise EAGAIN (the slice is over) or EINTR (another signal): look again.
    if (sigtimedwait(&signals, nullptr, &limit) >= 0) return WaitEnd::Signalled;
  }
}

void wait_for_end(std::optional<unsigned> seconds, const sigset_t& signals) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (seconds) deadline = std::chrono::steady_clock::now() + std::chrono::seconds(*seconds);
  // An empty `done` is never checked. Without `seconds`, only a signal ends the wait.
  wait_until({}, deadline, signals);
}

}  // namespace dovra::cli
