#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "shell/cli/ordered_output.hpp"

namespace dovra::cli {
namespace {

using namespace std::chrono_literals;

AppHandle::BoardListSource list_numbered(std::uint64_t n) {
  return [n] { return BoardListSnapshot{n, "[" + std::to_string(n) + "]"}; };
}

std::string render(const BoardListSnapshot& list) { return "list " + list.json; }

// A standard output whose first write waits until the test lets it go, as a full pipe would.
struct StalledPipe {
  std::mutex mutex;
  std::vector<std::string> written;
  std::promise<void> first_started, release;
  std::shared_future<void> released = release.get_future().share();

  OrderedOutput::Write write() {
    return [this](const std::string& line) {
      bool first = false;
      {
        std::lock_guard lock(mutex);
        first = written.empty();
        written.push_back(line);
      }
      if (first) {
        first_started.set_value();
        released.wait();
      }
    };
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return written;
  }
};

// While the pipe is full: lines keep their order, a list waits in the place of its first
// change and is written as the latest, and nobody giving lines or changes is held up.
TEST(OrderedOutput, KeepsTheOrderAndWritesOnlyTheLatestOfAWaitingList) {
  StalledPipe pipe;
  OrderedOutput output(pipe.write(), render);
  output.line("first");
  pipe.first_started.get_future().wait();

  const auto began = std::chrono::steady_clock::now();
  output.line("a");
  for (std::uint64_t n = 1; n <= 50; ++n) output.list_changed(list_numbered(n));
  output.line("b");
  for (std::uint64_t n = 51; n <= 100; ++n) output.list_changed(list_numbered(n));
  output.line("c");
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);

  pipe.release.set_value();
  output.finish();
  EXPECT_EQ(pipe.seen(), (std::vector<std::string>{"first", "a", "list [100]", "b", "c"}));
}

TEST(OrderedOutput, AListChangedWhileItIsWrittenWaitsInANewPlace) {
  StalledPipe pipe;
  OrderedOutput output(pipe.write(), render);
  output.list_changed(list_numbered(1));
  pipe.first_started.get_future().wait();  // list 1 is being written
  output.line("after");
  output.list_changed(list_numbered(2));
  pipe.release.set_value();
  output.finish();
  output.line("too late");
  EXPECT_EQ(pipe.seen(), (std::vector<std::string>{"list [1]", "after", "list [2]"}));
}

}  // namespace
}  // namespace dovra::cli
