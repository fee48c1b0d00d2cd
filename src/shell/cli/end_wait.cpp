#include "shell/cli/end_wait.hpp"

#include <cerrno>
#include <chrono>

namespace dovra::cli {

void wait_for_end(std::optional<unsigned> seconds, const sigset_t& signals) {
  if (!seconds) {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    return;
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + std::chrono::seconds(*seconds);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    timespec limit{static_cast<time_t>(left.count() / 1'000'000'000), static_cast<long>(left.count() % 1'000'000'000)};
    if (sigtimedwait(&signals, nullptr, &limit) >= 0) return;  // one of the ending signals
    if (errno != EINTR) return;                                 // EAGAIN: the time is up
  }
}

}  // namespace dovra::cli
