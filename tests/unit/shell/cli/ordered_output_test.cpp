#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <numeric>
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

// A standard output whose first write waits until the test lets it go, as a full pipe
// would; interrupting it makes that write, and every later one, give up.
struct StalledPipe {
  std::mutex mutex;
  std::vector<std::string> written;
  std::vector<std::size_t> notes;
  std::promise<void> first_started, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> interrupted{false};

  OrderedOutput make(OutputLimits limits = {}) {
    return OrderedOutput(
        [this](const std::string& text) {
          bool first = false;
          {
            std::lock_guard lock(mutex);
            if (interrupted) return false;
            first = written.empty();
            written.push_back(text);
          }
          if (first) {
            first_started.set_value();
            released.wait();
          }
          return !interrupted;
        },
        [this] {
          interrupted = true;
          let_go();
        },
        render,
        [this](std::size_t dropped) {
          std::lock_guard lock(mutex);
          notes.push_back(dropped);
        },
        limits);
  }
  std::once_flag let_go_once;
  void let_go() {
    std::call_once(let_go_once, [this] { release.set_value(); });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex);
    return written;
  }
  std::size_t told() {
    std::lock_guard lock(mutex);
    return std::accumulate(notes.begin(), notes.end(), std::size_t{0});
  }
};

// While the pipe is full: texts keep their order, a list waits in the place of its
// first change and is written as the latest, and nobody giving texts is held up.
TEST(OrderedOutput, KeepsTheOrderAndWritesOnlyTheLatestOfAWaitingList) {
  StalledPipe pipe;
  OrderedOutput output = pipe.make();
  output.event("first");
  pipe.first_started.get_future().wait();

  output.keep("a");
  for (std::uint64_t n = 1; n <= 50; ++n) output.list_changed(list_numbered(n));
  output.event("b");
  for (std::uint64_t n = 51; n <= 100; ++n) output.list_changed(list_numbered(n));
  output.keep("c");

  pipe.let_go();
  output.finish();
  EXPECT_EQ(pipe.seen(), (std::vector<std::string>{"first", "a", "list [100]", "b", "c"}));
  EXPECT_EQ(pipe.told(), 0u);
}

TEST(OrderedOutput, AListChangedWhileItIsWrittenWaitsInANewPlace) {
  StalledPipe pipe;
  OrderedOutput output = pipe.make();
  output.list_changed(list_numbered(1));
  pipe.first_started.get_future().wait();  // list 1 is being written
  output.event("after");
  output.list_changed(list_numbered(2));
  pipe.let_go();
  output.finish();
  output.event("too late");
  EXPECT_EQ(pipe.seen(), (std::vector<std::string>{"list [1]", "after", "list [2]"}));
}

// Past either bound the oldest events go; kept texts and the list's place stay, in
// their order; what was dropped is told, and told once.
TEST(OrderedOutput, DropsTheOldestEventsPastItsBoundsAndSaysHowMany) {
  struct Case {
    const char* what;
    OutputLimits limits;
    std::vector<std::string> seen;
    std::size_t dropped;
  };
  const Case cases[] = {
      {.what = "count",
       .limits = {.events = 3},
       .seen = {"first", "k1", "list [2]", "e4", "e5", "k2", "e6"},
       .dropped = 3},
      {.what = "bytes",
       .limits = {.event_bytes = 4},
       .seen = {"first", "k1", "list [2]", "e5", "k2", "e6"},
       .dropped = 4},
  };
  for (const Case& c : cases) {
    StalledPipe pipe;
    OrderedOutput output = pipe.make(c.limits);
    output.keep("first");
    pipe.first_started.get_future().wait();
    output.keep("k1");
    output.list_changed(list_numbered(1));
    for (int n = 1; n <= 5; ++n) output.event("e" + std::to_string(n));
    output.list_changed(list_numbered(2));
    output.keep("k2");
    output.event("e6");
    pipe.let_go();
    output.finish();
    EXPECT_EQ(pipe.seen(), c.seen) << c.what;
    EXPECT_EQ(pipe.told(), c.dropped) << c.what;
  }
}

// A reader that never reads: a flood of events costs the giver nothing, and stop()
// ends the writer in the middle of its write and says what was left.
TEST(OrderedOutput, AStuckReaderHoldsNoGiverAndStopEndsTheWrite) {
  StalledPipe pipe;
  OrderedOutput output = pipe.make({.events = 100});
  output.event("first");
  pipe.first_started.get_future().wait();

  auto giving = std::async(std::launch::async, [&] {
    for (int n = 0; n < 100'000; ++n) output.event("event " + std::to_string(n));
    for (int n = 0; n < 10; ++n) output.keep("answer " + std::to_string(n));
  });
  ASSERT_EQ(giving.wait_for(20s), std::future_status::ready) << "a giver waited for the reader";
  EXPECT_FALSE(output.written());

  auto stopping = std::async(std::launch::async, [&] { return output.stop(); });
  ASSERT_EQ(stopping.wait_for(10s), std::future_status::ready) << "stop() waited for the reader";
  EXPECT_EQ(stopping.get(), 1u + 100u + 10u);  // the write under way, the events kept, the answers
  EXPECT_EQ(pipe.seen(), std::vector<std::string>{"first"});
  EXPECT_EQ(pipe.told(), 100'000u - 100u);
  output.keep("too late");
  EXPECT_TRUE(output.written());
}

// The command reader waits while answers fill the room, until the writer takes them,
// or until the output is closed.
TEST(OrderedOutput, WaitForRoomFollowsTheKeptTexts) {
  StalledPipe pipe;
  OrderedOutput output = pipe.make();
  output.keep("first");
  pipe.first_started.get_future().wait();
  output.keep(std::string(100, 'x'));
  output.event(std::string(1000, 'e'));  // events do not count

  EXPECT_TRUE(output.wait_for_room(101));
  auto waiting = std::async(std::launch::async, [&] { return output.wait_for_room(100); });
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  pipe.let_go();
  ASSERT_EQ(waiting.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());

  output.close();
  EXPECT_FALSE(output.wait_for_room(0));
}

// A write that gives up (the reader went away): the rest is let go, nothing is
// written after it, and the end does not wait for it.
TEST(OrderedOutput, AWriteThatGivesUpEndsTheOutput) {
  std::vector<std::string> written;
  OrderedOutput output(
      [&](const std::string& text) {
        written.push_back(text);
        return text != "fails";
      },
      nullptr, render, nullptr);
  output.keep("one");
  output.keep("fails");
  output.keep("three");
  for (int tries = 0; tries < 1000 && !output.written(); ++tries) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(output.written());
  output.keep("after");
  EXPECT_EQ(output.stop(), 0u);
  EXPECT_EQ(written, (std::vector<std::string>{"one", "fails"}));
}

}  // namespace
}  // namespace dovra::cli
