#pragma once
// The page side of the command table: the script interface injected into the page
// (window.dovraShell), the script message handler its calls arrive on, and the way
// answers and events go back to the page.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "app/commands.hpp"
#include "runtime/runtime.hpp"
#include "shell/gtk/page_outbox.hpp"

namespace dovra::shell {

class PageBridge : public std::enable_shared_from_this<PageBridge> {
public:
  // Receives every well-formed call from the page, on the main thread. `reply` may
  // be called once, from any thread, at once or later.
  using CallHandler =
      std::function<void(const std::string& command, const Json& args, CommandReply reply)>;

  PageBridge(std::string version, CallHandler handler);
  ~PageBridge();
  PageBridge(const PageBridge&) = delete;
  PageBridge& operator=(const PageBridge&) = delete;

  // Adds the injected script and the message handler to `manager`. Main thread, once,
  // before the web view that uses `manager` loads anything.
  void install(WebKitUserContentManager* manager);

  // The web view answers and events go to (held weakly). Main thread.
  void attach(WebKitWebView* view);

  // Broadcasts an event to every listener in the page. Any thread; the payload is
  // written here, the page is reached on the main thread. Lost when nobody listens.
  void emit(std::string_view event, const Json& payload);
  // The same with a payload already written as JSON text.
  void emit_text(std::string_view event, std::string json_text);
  // "boards-updated" with the list snapshot numbered `sequence`. A list the page has
  // not been handed yet gives way to a newer one; an older one is never handed over
  // after a newer one.
  void emit_board_list(std::uint64_t sequence, std::string json_text);
  // The board list changed; `take` makes the current one. The page is handed the
  // latest list, taken when it is handed over, at most once per list_pacing() of the
  // list before: a large fleet changes many times a second, and each list costs the
  // page in proportion to its size. The list is taken and written into the page's
  // script on a runtime worker: with thousands of boards that is milliseconds the main
  // thread, which only passes the script on, cannot spare. Any thread.
  void board_list_changed(AppHandle::BoardListSource take);

private:
  static void on_script_message(WebKitUserContentManager*, gpointer message, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);

  void handle_message(const std::string& json_text);
  // Both run on the main thread; the answer's script was written where it was posted.
  void deliver_answer(std::uint64_t page, const std::string& script);
  void deliver_event(const std::string& event, const std::string& json_text);
  void evaluate(const std::string& script);
  // Everything for the page goes through the outbox, so it arrives in posting order.
  void schedule_drain();
  void drain();
  // A runtime task: hands over the latest list whenever one is due, each after the
  // pacing of the one before, and ends when none is due.
  static asio::awaitable<void> hand_over_lists(std::shared_ptr<PageBridge> self);

  std::string version_;
  CallHandler handler_;
  GWeakRef view_;
  // Counts page loads: an answer to a call made by an earlier page is dropped, so it
  // cannot resolve a new page's call that happens to have the same id.
  std::uint64_t page_generation_ = 0;
  PageOutbox outbox_;
  ScanStateRepeats scan_state_repeats_;  // main thread only

  std::mutex list_mutex_;
  AppHandle::BoardListSource pending_list_;  // set while a list is due
  bool handing_over_lists_ = false;         // while hand_over_lists runs
  std::chrono::steady_clock::time_point next_list_at_{};  // hand_over_lists only
};

}  // namespace dovra::shell
