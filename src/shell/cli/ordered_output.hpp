#pragma once
// The standard output of dovra-cli, written by a thread of its own, in the order the
// texts were given; nobody who gives a text ever waits for the reader.
//
// A board list waits in that order as a place holder: it is taken when the writer gets
// to it, and further changes while it waits use the same place, so a reader slower
// than the fleet changes gets fewer lists. Events wait in a bounded queue: past its
// bound the oldest are dropped, and the writer says how many once it gets to write
// again. Kept texts (command answers, the table, results) are never dropped; whoever
// gives them bounds how many wait (wait_for_room).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "host/app_handle.hpp"

namespace dovra::cli {

// How much waits for a reader before the oldest events are dropped.
struct OutputLimits {
  std::size_t events = 4096;            // events waiting
  std::size_t event_bytes = 16u << 20;  // and their bytes together
  // A reader that is slow rather than stuck hears of drops at most this often.
  std::chrono::steady_clock::duration note_every = std::chrono::seconds(10);
};

class OrderedOutput {
public:
  // Writes the whole text; false when it gave up (interrupted, or the reader went away).
  using Write = std::function<bool(const std::string& text)>;
  // Makes a write under way, and every later one, give up. Any thread.
  using Interrupt = std::function<void()>;
  // How a list is written as a text.
  using RenderList = std::function<std::string(const BoardListSnapshot&)>;
  // Told how many events were dropped since it was last told.
  using NoteDropped = std::function<void(std::size_t dropped)>;

  OrderedOutput(Write write, Interrupt interrupt, RenderList render_list, NoteDropped note_dropped,
                OutputLimits limits = {});
  ~OrderedOutput();  // stop()
  OrderedOutput(const OrderedOutput&) = delete;
  OrderedOutput& operator=(const OrderedOutput&) = delete;

  // Any thread; none of them waits for the writer.
  void event(std::string text);
  void keep(std::string text);
  void list_changed(AppHandle::BoardListSource take);

  // Waits while the kept texts waiting hold `bytes` or more; false once closed.
  bool wait_for_room(std::size_t bytes);

  // Takes no more texts; the writer goes on with those waiting.
  void close();
  // True once everything given before close() was written, or the writer gave up.
  bool written();
  // close(), then stops the writer where it is (interrupting a write under way) and
  // ends its thread. Returns how many texts were left unwritten.
  std::size_t stop();
  // close(), then waits until everything is written, however long the reader takes.
  void finish();

private:
  struct Waiting {
    std::optional<std::string> text;  // nullopt: the list's place
    bool droppable = false;
  };

  void run();
  void drop_oldest_event();  // under the lock

  Write write_;
  Interrupt interrupt_;
  RenderList render_list_;
  NoteDropped note_dropped_;
  const OutputLimits limits_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Waiting> waiting_;
  AppHandle::BoardListSource list_;  // set while the list's place waits
  std::size_t events_ = 0, event_bytes_ = 0, kept_bytes_ = 0;
  std::size_t dropped_ = 0;          // not yet told
  std::chrono::steady_clock::time_point last_note_{};
  bool writing_ = false;             // the writer holds a text taken from waiting_
  bool closed_ = false;
  bool stopping_ = false;
  bool gave_up_ = false;
  std::thread thread_;
};

}  // namespace dovra::cli
