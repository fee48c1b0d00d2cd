/*
 * Every thread that gives a text appends to one deque under mutex_, and a single writer thread,
 * started by the constructor, takes the front entry and writes it outside the lock. Three kinds of
 * entries share the queue: events counted against the limits, kept texts counted in kept_bytes_
 * for wait_for_room, and one place holder for the board list, which is rendered from the current
 * list_ when the writer reaches it. close() ends intake; stop() also interrupts and joins. A
 * failed write makes the writer give up on all that waits.
 */
#include "shell/cli/ordered_output.hpp"

#include <algorithm>
#include <utility>

namespace dovra::cli {

// thread_ is the last member, so everything run() reads is built before the thread starts.
OrderedOutput::OrderedOutput(Write write, Interrupt interrupt, RenderList render_list, NoteDropped note_dropped,
                             OutputLimits limits)
    : write_(std::move(write)),
      interrupt_(std::move(interrupt)),
      render_list_(std::move(render_list)),
      note_dropped_(std::move(note_dropped)),
      limits_(limits),
      thread_([this] { run(); }) {}

OrderedOutput::~OrderedOutput() { stop(); }

void OrderedOutput::event(std::string text) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    ++events_;
    event_bytes_ += text.size();
    // The new event is queued before trimming, so the oldest events go first. With 4096 events
    // waiting, a 4097th drops the earliest one rather than itself.
    waiting_.push_back({std::move(text), true});
    while (events_ > limits_.events || event_bytes_ > limits_.event_bytes) drop_oldest_event();
  }
  changed_.notify_all();
}

void OrderedOutput::drop_oldest_event() {
  // Kept texts and the list's place are skipped. events_ counts exactly the events in waiting_, so
  // while event() finds a bound exceeded an event is there to find.
  auto oldest = std::ranges::find_if(waiting_, &Waiting::droppable);
  --events_;
  event_bytes_ -= oldest->text->size();
  ++dropped_;
  waiting_.erase(oldest);
}

void OrderedOutput::keep(std::string text) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    kept_bytes_ += text.size();
    waiting_.push_back({std::move(text), false});
  }
  changed_.notify_all();
}

void OrderedOutput::list_changed(AppHandle::BoardListSource take) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // A set list_ means its place is still queued, because run() empties list_ when it takes the
    // place; only the source is replaced, and the list keeps its earlier position.
    const bool place_waits = static_cast<bool>(list_);
    list_ = std::move(take);
    if (place_waits) return;  // the waiting place takes the latest list
    waiting_.push_back({std::nullopt, false});
  }
  changed_.notify_all();
}

bool OrderedOutput::wait_for_room(std::size_t bytes) {
  std::unique_lock lock(mutex_);
  // kept_bytes_ falls only when the writer takes a kept text and notifies, so this wakes then or
  // on close. For example, with 9 MiB kept and an 8 MiB bound, the caller waits until less than 8
  // MiB remains.
  changed_.wait(lock, [&] { return kept_bytes_ < bytes || closed_; });
  return !closed_;
}

void OrderedOutput::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

bool OrderedOutput::written() {
  std::lock_guard lock(mutex_);
  // writing_ covers a text already taken from the queue but not yet out; giving up counts as
  // written, so callers waiting on this still end.
  return gave_up_ || (waiting_.empty() && !writing_);
}

std::size_t OrderedOutput::stop() {
  std::size_t left = 0;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    stopping_ = true;
    // Example: 3 entries waiting plus one being written give 4. A writer that gave up has already
    // cleared the queue and counts nothing.
    if (!gave_up_) left = waiting_.size() + (writing_ ? 1 : 0);
  }
  changed_.notify_all();
  // The interrupt comes before the join, so a write blocked on a reader returns and the thread can
  // end.
  if (interrupt_) interrupt_();
  if (thread_.joinable()) thread_.join();
  return left;
}

void OrderedOutput::finish() {
  close();
  if (thread_.joinable()) thread_.join();
}

void OrderedOutput::run() {
  for (;;) {
    std::optional<std::string> text;
    AppHandle::BoardListSource take;
    std::size_t note = 0;
    {
      std::unique_lock lock(mutex_);
      changed_.wait(lock, [this] { return !waiting_.empty() || closed_ || stopping_ || dropped_ > 0; });
      const auto now = std::chrono::steady_clock::now();
      // Told once the queue is written out (the reader caught up), at the end, or now
      // and then while a slow reader keeps it full.
      if (dropped_ > 0 && (waiting_.empty() || stopping_ || now - last_note_ >= limits_.note_every)) {
        note = std::exchange(dropped_, 0);
        last_note_ = now;
      }
      // When stopping, whatever waits is abandoned. An empty queue ends the thread only once
      // closed; otherwise the writer waits again.
      if (stopping_ || waiting_.empty()) {
        const bool done = stopping_ || closed_;
        lock.unlock();
        if (note > 0 && note_dropped_) note_dropped_(note);
        if (done) return;  // stopped, or closed and all written
        continue;
      }
      Waiting next = std::move(waiting_.front());
      waiting_.pop_front();
      // The counters fall as the entry leaves the queue, so the limits and wait_for_room see only
      // what still waits.
      if (next.droppable) {
        --events_;
        event_bytes_ -= next.text->size();
      } else if (next.text) {
        kept_bytes_ -= next.text->size();
      }
      text = std::move(next.text);
      // Emptying list_ marks the place as taken, so the next list_changed queues a new place
      // behind everything queued now.
      if (!text) take = std::exchange(list_, nullptr);
      writing_ = true;
    }
    changed_.notify_all();  // room for kept texts
    if (note > 0 && note_dropped_) note_dropped_(note);
    // The list is rendered here from its latest source, outside the lock, so no thread that gives
    // a text waits while it is built or written.
    const bool wrote = write_(text ? *text : render_list_(take()));
    std::unique_lock lock(mutex_);
    writing_ = false;
    if (wrote) {
      if (waiting_.empty()) changed_.notify_all();  // written(): someone may be looking
      continue;
    }
    // Nothing more can reach the reader: what waits is let go, later texts are dropped.
    gave_up_ = closed_ = true;
    waiting_.clear();
    list_ = nullptr;
    // Drops not yet reported are told once before the thread ends.
    const std::size_t untold = std::exchange(dropped_, 0);
    lock.unlock();
    changed_.notify_all();
    if (untold > 0 && note_dropped_) note_dropped_(untold);
    return;
  }
}

}  // namespace dovra::cli
