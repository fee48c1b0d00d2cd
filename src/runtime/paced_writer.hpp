#pragma once
// A thread that writes a data file behind its owner's back: the owner changes its
// content in memory and asks for a write, never waiting for the disk. Writes come at
// most once per interval and always write the latest content, so a flood of changes
// costs one write per interval.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace dovra {

class PacedWriter : public std::enable_shared_from_this<PacedWriter> {
public:
  // `write` makes and writes the file from the owner's current content; it runs on the
  // writer's thread (named `thread_name`), one call at a time.
  static std::shared_ptr<PacedWriter> create(std::string thread_name, std::function<void()> write,
                                             std::chrono::milliseconds interval = std::chrono::seconds(1));
  ~PacedWriter();

  // Writes what is pending and ends the thread; `write` is never called afterwards.
  // The owner calls it from its destructor, while what `write` reads still exists.
  void stop();

  // A change was made: it is written within the interval. Returns at once.
  void request();
  // Waits until every change requested before the call is written (or its write has
  // failed and been reported); a write held back by the interval happens now.
  void wait_written();

  PacedWriter(std::string thread_name, std::function<void()> write, std::chrono::milliseconds interval);

private:
  void run();

  const std::string thread_name_;
  const std::function<void()> write_;
  const std::chrono::milliseconds interval_;
  // Changes are counted; a write covers every change counted before it started.
  std::mutex mutex_;
  std::condition_variable wanted_;
  std::condition_variable finished_;
  std::uint64_t changes_ = 0;
  std::uint64_t written_ = 0;
  int flushes_waiting_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // started with the first request
  std::mutex join_mutex_;
};

// Waits until every writer's changes requested so far are written. The shells call it
// after stop_runtime(), before the process ends.
void flush_paced_writers();

}  // namespace dovra
