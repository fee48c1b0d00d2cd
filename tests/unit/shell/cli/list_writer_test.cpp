#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "shell/cli/list_writer.hpp"

namespace dovra::cli {
namespace {

using namespace std::chrono_literals;

AppHandle::BoardListSource list_numbered(std::uint64_t n) {
  return [n] { return BoardListSnapshot{n, "[" + std::to_string(n) + "]"}; };
}

// A writer whose first write waits until the test lets it go, as a full pipe would.
struct StalledPipe {
  std::mutex mutex;
  std::vector<std::uint64_t> written;
  std::promise<void> first_started, release;
  std::shared_future<void> released = release.get_future().share();

  ListWriter::Write write() {
    return [this](const BoardListSnapshot& list) {
      bool first = false;
      {
        std::lock_guard lock(mutex);
        first = written.empty();
        written.push_back(list.sequence);
      }
      if (first) {
        first_started.set_value();
        released.wait();
      }
    };
  }
  std::vector<std::uint64_t> seen() {
    std::lock_guard lock(mutex);
    return written;
  }
};

// Changes made while a list is being written leave one list due, the latest; the
// thread making them is never held up.
TEST(ListWriter, ChangesDuringAWriteLeaveOnlyTheLatestDue) {
  StalledPipe pipe;
  ListWriter writer(pipe.write());
  writer.changed(list_numbered(1));
  pipe.first_started.get_future().wait();

  const auto began = std::chrono::steady_clock::now();
  for (std::uint64_t n = 2; n <= 100; ++n) writer.changed(list_numbered(n));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);  // no change waited for the pipe

  pipe.release.set_value();
  writer.finish();
  EXPECT_EQ(pipe.seen(), (std::vector<std::uint64_t>{1, 100}));
}

TEST(ListWriter, FinishWritesWhatIsDueAndDropsLaterChanges) {
  StalledPipe pipe;
  ListWriter writer(pipe.write());
  writer.changed(list_numbered(1));
  pipe.first_started.get_future().wait();
  writer.changed(list_numbered(2));
  std::thread finisher([&] { writer.finish(); });
  pipe.release.set_value();
  finisher.join();
  writer.changed(list_numbered(3));
  EXPECT_EQ(pipe.seen(), (std::vector<std::uint64_t>{1, 2}));
}

}  // namespace
}  // namespace dovra::cli
