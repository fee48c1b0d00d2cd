/*
 * Connects the embedded page to the command handler. `install` injects the bridge script and
 * registers the message handler; `attach` remembers the view weakly and counts committed loads as
 * page generations. A page message is checked for origin, parsed and handed to `handler_`. Answers
 * and events are written on whichever thread produces them, queued in `outbox_`, and evaluated on
 * the main thread by `drain`. An answer is dropped when the page that asked has since been
 * replaced. Board lists are coalesced: only the latest source is kept, and one coroutine at a time
 * hands them over, paced by their size.
 */
#include "shell/gtk/bridge.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "shell/gtk/main_thread.hpp"
#include "shell/gtk/page_protocol.hpp"
#include "shell/gtk/webkit_compat.hpp"

namespace dovra::shell {
namespace {

constexpr const char* kBridgeResource = "/com/quorvane/dovra/shell/bridge.js";

void replace_all(std::string& text, std::string_view what, std::string_view with) {
  // The search resumes after the inserted text, so a replacement that itself contains `what` is
  // not replaced again and the loop ends.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

std::string bridge_script(const std::string& version) {
  GError* error = nullptr;
  GBytes* bytes = g_resources_lookup_data(kBridgeResource, G_RESOURCE_LOOKUP_FLAGS_NONE, &error);
  // `g_error` aborts, so the lines below never see a null `bytes`.
  if (bytes == nullptr) {
    // The script is compiled into the executable; missing means a broken build.
    g_error("embedded bridge script %s is missing: %s", kBridgeResource, error->message);
  }
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string script(data, size);
  g_bytes_unref(bytes);
  // Each placeholder becomes a JavaScript string literal, so the handler name and version cannot
  // break the script's syntax.
  replace_all(script, "@HANDLER@", js_string_literal(kMessageHandlerName));
  replace_all(script, "@VERSION@", js_string_literal(version));
  return script;
}

// The script that hands the page one answer, or one event; written by whoever posts
// it, so a large list is not escaped on the main thread.
std::string answer_script(std::int64_t id, bool ok, const std::string& json_text) {
  // The `window.dovraShell &&` guard makes the script do nothing on a page without the bridge
  // object; the JSON travels as a string literal, not as script code.
  return "window.dovraShell && window.dovraShell.__deliver('answer', " + std::to_string(id) + ", " +
         (ok ? "true" : "false") + ", " + js_string_literal(json_text) + ");";
}

std::string event_script(std::string_view event, const std::string& json_text) {
  return "window.dovraShell && window.dovraShell.__deliver('event', " + js_string_literal(event) + ", true, " +
         js_string_literal(json_text) + ");";
}

}  // namespace

PageBridge::PageBridge(std::string version, CallHandler handler)
    : version_(std::move(version)), handler_(std::move(handler)) {
  // A weak reference, so the bridge never keeps the view alive; `evaluate` and `handle_message`
  // take a strong one only for their call.
  g_weak_ref_init(&view_, nullptr);
}

PageBridge::~PageBridge() { g_weak_ref_clear(&view_); }

void PageBridge::install(WebKitUserContentManager* manager) {
  const std::string source = bridge_script(version_);
  // Injected into the top frame only, at document start, so the bridge object exists before the
  // page's own scripts run.
  WebKitUserScript* script = webkit_user_script_new(
      source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);

  const std::string handler(kMessageHandlerName);
  const std::string signal = "script-message-received::" + handler;
  // `this` is passed raw, so the bridge must outlive every emission of this signal by the manager.
  g_signal_connect(manager, signal.c_str(), G_CALLBACK(on_script_message), this);
  webkit_user_content_manager_register_script_message_handler(manager, handler.c_str());
}

void PageBridge::attach(WebKitWebView* view) {
  g_weak_ref_set(&view_, view);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), this);
}

void PageBridge::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
  // Every answer or event asked for before this commit carries an older generation and is dropped
  // by `deliver_answer`.
  if (event == WEBKIT_LOAD_COMMITTED) static_cast<PageBridge*>(self)->page_generation_++;
}

void PageBridge::on_script_message(WebKitUserContentManager*, gpointer message, gpointer self) {
  auto* bridge = static_cast<PageBridge*>(self);
  auto text = compat::posted_message_json(message);
  if (!text) {
    std::fprintf(stderr, "Window: dropped a page message that is not JSON\n");
    return;
  }
  bridge->handle_message(*text);
}

void PageBridge::handle_message(const std::string& json_text) {
  // Only the embedded page may call commands.
  if (auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&view_))) {
    const char* uri = webkit_web_view_get_uri(view);
    const bool ours = uri != nullptr && is_page_uri(uri);
    g_object_unref(view);
    if (!ours) {
      std::fprintf(stderr, "Window: dropped a command call from a foreign page\n");
      return;
    }
  }

  // The generation is taken before the handler runs, so an answer arriving after a navigation no
  // longer matches.
  const std::uint64_t page = page_generation_;
  auto call = parse_bridge_message(json_text);
  if (!call) {
    // A message with a readable id gets an error answer to that id; without one there is no one to
    // answer, so it is only logged.
    if (call.error().id) {
      deliver_answer(page, answer_script(*call.error().id, false, dump_json(Json(call.error().text))));
    } else {
      std::fprintf(stderr, "Window: dropped a page message: %s\n", call.error().text.c_str());
    }
    return;
  }

  // The bridge must be owned by a shared_ptr; the callback holds it alive until its answer is
  // queued and delivered.
  auto self = shared_from_this();
  const std::int64_t id = call->id;
  handler_(call->command, call->args, [self, page, id](CommandResult result) {
    // Written on the answering thread; only the delivery needs the main thread.
    const bool ok = result.has_value();
    std::string script = answer_script(id, ok, ok ? result->text() : dump_json(Json(result.error())));
    // A drain is scheduled only when `post_answer` returns true.
    if (self->outbox_.post_answer([self, page, script = std::move(script)] { self->deliver_answer(page, script); })) {
      self->schedule_drain();
    }
  });
}

void PageBridge::emit(std::string_view event, const Json& payload) { emit_text(event, dump_json(payload)); }

void PageBridge::emit_text(std::string_view event, std::string json_text) {
  auto self = shared_from_this();
  if (outbox_.post_event([self, event = std::string(event), text = std::move(json_text)] { self->deliver_event(event, text); })) {
    schedule_drain();
  }
}

void PageBridge::emit_board_list(std::uint64_t sequence, std::string json_text) {
  auto self = shared_from_this();
  // Unlike answers, the board list is evaluated without a generation check; its sequence goes to
  // the outbox.
  if (outbox_.post_board_list(sequence, [self, script = event_script("boards-updated", json_text)] {
        self->evaluate(script);
      })) {
    schedule_drain();
  }
}

// Changes that arrive while a task runs only replace `pending_list_`: three changes during one
// pacing wait yield a single list, the third.
void PageBridge::board_list_changed(AppHandle::BoardListSource take) {
  {
    std::lock_guard lock(list_mutex_);
    pending_list_ = std::move(take);
    if (handing_over_lists_) return;  // the running task takes the latest list
    handing_over_lists_ = true;
  }
  spawn_detached(hand_over_lists(shared_from_this()), "board list");
}

asio::awaitable<void> PageBridge::hand_over_lists(std::shared_ptr<PageBridge> self) {
  for (;;) {
    // `next_list_at_` is used only by the one running task, which is why it is read outside the
    // lock.
    if (const auto wait = self->next_list_at_ - std::chrono::steady_clock::now(); wait > wait.zero()) {
      co_await sleep_for(wait);
    }
    AppHandle::BoardListSource take;
    {
      std::lock_guard lock(self->list_mutex_);
      take = std::exchange(self->pending_list_, nullptr);
    }
    if (take) {
      BoardListSnapshot list = take();
      // The wait before the next list follows `list_pacing` of this list's JSON size.
      self->next_list_at_ = std::chrono::steady_clock::now() + list_pacing(list.json.size());
      self->emit_board_list(list.sequence, std::move(list.json));
    }
    // The flag is cleared under the same lock `board_list_changed` checks, so a list stored after
    // this check starts a new task, and none is left waiting.
    std::lock_guard lock(self->list_mutex_);
    if (!self->pending_list_) {
      self->handing_over_lists_ = false;
      co_return;
    }
  }
}

void PageBridge::schedule_drain() {
  // Each drain empties the whole outbox, so several posts before it runs cost one pass on the main
  // thread.
  run_on_main([self = shared_from_this()] { self->drain(); });
}

void PageBridge::drain() {
  for (auto& delivery : outbox_.take_all()) delivery();
  // Drops are counted by the outbox and reported once per drain, not once per event.
  if (const std::uint64_t dropped = outbox_.take_dropped_count()) {
    std::fprintf(stderr, "Window: the page fell behind; %llu events were dropped\n",
                 static_cast<unsigned long long>(dropped));
  }
}

void PageBridge::deliver_answer(std::uint64_t page, const std::string& script) {
  if (page != page_generation_) return;  // the page that asked is gone
  evaluate(script);
}

void PageBridge::deliver_event(const std::string& event, const std::string& json_text) {
  // Only "scan-state" events pass through the repeat filter, keyed by page generation and time;
  // every other event is always evaluated.
  if (event == "scan-state" &&
      !scan_state_repeats_.hand_over(page_generation_, json_text, std::chrono::steady_clock::now())) {
    return;
  }
  evaluate(event_script(event, json_text));
}

void PageBridge::evaluate(const std::string& script) {
  auto* view = static_cast<WebKitWebView*>(g_weak_ref_get(&view_));
  if (view == nullptr) return;  // the window is gone
  compat::evaluate_script(view, script);
  g_object_unref(view);
}

}  // namespace dovra::shell
