#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "shell/cli/end_wait.hpp"

namespace dovra::cli {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void on_usr1(int) {}

// Runs wait_for_end(seconds) in a child process, as dovra-cli does (the ending signals
// blocked, a handler for another signal installed); `disturb` gets the child's pid.
// Returns how long the child took and how it ended.
template <typename Disturb>
std::pair<Clock::duration, int> wait_in_child(unsigned seconds, Disturb disturb) {
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    struct sigaction action {};
    action.sa_handler = on_usr1;
    sigaction(SIGUSR1, &action, nullptr);
    wait_for_end(seconds, ending);
    ::_exit(0);
  }
  std::this_thread::sleep_for(200ms);  // the child is waiting by then
  disturb(child);
  int status = 0;
  ::waitpid(child, &status, 0);
  return {Clock::now() - start, status};
}

TEST(EndWait, OtherSignalsDoNotCutTheWaitShort) {
  auto [took, status] = wait_in_child(2, [](pid_t child) {
    ::kill(child, SIGSTOP);  // what Ctrl-Z, and a debugger attaching, do
    std::this_thread::sleep_for(300ms);
    ::kill(child, SIGCONT);
    std::this_thread::sleep_for(100ms);
    ::kill(child, SIGUSR1);  // a signal the process handles
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_GE(took, 2s);   // the whole time, not the time until the first signal
  EXPECT_LT(took, 20s);  // and not forever
}

TEST(EndWait, TermEndsTheWaitAtOnce) {
  auto [took, status] = wait_in_child(60, [](pid_t child) { ::kill(child, SIGTERM); });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_LT(took, 30s);
}

}  // namespace
}  // namespace dovra::cli
