/*
 * Maps command names from the shells to handlers, and delivers each command's single answer
 * through its CommandReply. dispatch_command finds the name in kCommands, requires the arguments
 * to be a JSON object, and hands the handler a CommandCall. Handlers read their arguments through
 * CommandCall's typed readers and fail at once with a message naming the argument. They then
 * either reply directly or move the work onto the runtime with task(), capturing only the shared
 * pieces that work needs. CommandValue carries an answer either as Json or as JSON text already
 * written.
 */
#include "app/commands.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <iostream>
#include <limits>
#include <set>
#include <type_traits>
#include <vector>

#include "app/add_board.hpp"
#include "app/board_export.hpp"
#include "app/discovery_status.hpp"
#include "app/links.hpp"
#include "app/release.hpp"
#include "app/settings.hpp"
#include "runtime/runtime.hpp"
#include "update/update_rollout.hpp"
#include "update/update_sequence.hpp"

namespace dovra {

namespace {

// Runs a task command on the runtime; whatever happens, the caller gets an answer.
// A task's frame may outlast the answer a moment, so a body keeps only the parts of
// the shared state it uses: the probe and rescan channels must not outlive the runtime.
void run_task(std::string command, CommandReply reply, std::function<asio::awaitable<CommandResult>()> body) {
  spawn_detached(
      [](std::string command, CommandReply reply,
         std::function<asio::awaitable<CommandResult>()> body) -> asio::awaitable<void> {
        // The result starts as a generic failure. It is replaced by the body's result, or by a
        // message naming the command and the std::exception it threw.
        CommandResult result = std::unexpected(std::string("Command failed"));
        try {
          result = co_await body();
        } catch (const std::exception& e) {
          result = std::unexpected(command + " failed: " + e.what());
        }
        // reply is called once, after the body has finished or thrown a std::exception.
        reply(std::move(result));
      }(std::move(command), std::move(reply), std::move(body)),
      "command");
}

// A command's answer from what its work returned: the value as JSON (null for
// none), or the error text.
template <typename T>
CommandResult command_result(const std::expected<T, std::string>& r) {
  // void becomes null, a type Json can be built from becomes that value, and anything else goes
  // through to_json. For example, expected<std::string> holding "ok" becomes the JSON string "ok".
  if (!r) return std::unexpected(r.error());
  if constexpr (std::is_void_v<T>) {
    return Json(nullptr);
  } else if constexpr (std::is_constructible_v<Json, const T&>) {
    return Json(*r);
  } else {
    return to_json(*r);
  }
}

// Asks the shell where to save the boards shown (`ids`, in page order) and writes
// them there: the path written, or null when the user cancelled.
void export_boards(AppHandle& app, const BoardMap& boards, const Inventory& inventory, const std::string& format_text,
                   const std::vector<std::string>& ids, CommandReply reply) {
  const auto format = parse_export_format(format_text);
  // A bad format or an empty selection fails before the shell is asked for a path.
  if (!format) return reply(std::unexpected("Unknown export format: " + format_text));
  // Ids that match neither a listed board nor an inventory entry are dropped here, so "No boards
  // to export" also covers a selection that matched nothing.
  std::vector<ExportRow> chosen = export_rows(get_boards(boards), inventory.list(), ids);
  if (chosen.empty()) return reply(std::unexpected(std::string("No boards to export")));
  // The rows are taken now: what the user saw when asking is what gets written.
  app.choose_save_path(export_file_name(*format),
                       [text = export_text(*format, chosen), reply = std::move(reply)](AppHandle::SavePath chosen_path) {
                         // The shell's answer has three cases: an error is passed on, an empty
                         // optional (cancelled) answers null, and a path is written and then
                         // answered with its string.
                         if (!chosen_path) return reply(std::unexpected(chosen_path.error()));
                         if (!*chosen_path) return reply(Json(nullptr));
                         const std::filesystem::path& path = **chosen_path;
                         if (auto written = write_export_file(path, text); !written) {
                           return reply(std::unexpected(written.error()));
                         }
                         reply(Json(path.string()));
                       });
}

// How many boards a list of addresses names: blank ones and repeats left out.
unsigned distinct_addresses(const std::vector<std::string>& ips) {
  std::set<std::string> distinct;
  for (const std::string& ip : ips) {
    if (std::string trimmed = trimmed_utf8(ip); !trimmed.empty()) distinct.insert(std::move(trimmed));
  }
  return static_cast<unsigned>(distinct.size());
}

// Asks the shell where to save the update history (of board `id` only, when given)
// as CSV and writes it there: the path written, or null when the user cancelled.
void export_update_history(AppHandle& app, const UpdateHistory& history, const std::optional<std::string>& id,
                           CommandReply reply) {
  // The maximum size_t asks for every recorded entry rather than one page.
  const UpdateHistoryPage page = history.read(id, std::numeric_limits<std::size_t>::max());
  if (page.entries.empty()) return reply(std::unexpected(std::string("No updates recorded")));
  app.choose_save_path(std::string(kUpdateHistoryExportName),
                       [text = update_history_csv(page.entries), reply = std::move(reply)](AppHandle::SavePath chosen) {
                         if (!chosen) return reply(std::unexpected(chosen.error()));
                         if (!*chosen) return reply(Json(nullptr));
                         if (auto written = write_export_file(**chosen, text); !written) {
                           return reply(std::unexpected(written.error()));
                         }
                         reply(Json((**chosen).string()));
                       });
}

// A notification carries one line the page wrote: at most this many characters.
constexpr std::size_t kMaxNotificationChars = 500;

// Text for a desktop notification: not empty, one line of at most
// kMaxNotificationChars characters, without control characters (C0, DEL, C1). The
// text arrived through a JSON parser, so it is valid UTF-8.
std::expected<void, std::string> check_notification_text(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("No notification text"));
  std::size_t chars = 0;
  // chars counts code points, not bytes. i advances by each sequence's length.
  for (std::size_t i = 0; i < text.size(); ++chars) {
    const auto lead = static_cast<unsigned char>(text[i]);
    char32_t code = lead;
    std::size_t length = 1;
    // The lead byte gives the sequence length and its payload bits. For "é" (C3 A9): (0x03 << 6) |
    // 0x29 = 0xE9, which passes the check below.
    if (lead >= 0xF0) {
      length = 4, code = lead & 0x07;
    } else if (lead >= 0xE0) {
      length = 3, code = lead & 0x0F;
    } else if (lead >= 0xC0) {
      length = 2, code = lead & 0x1F;
    }
    for (std::size_t k = 1; k < length && i + k < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    // C0 controls (including newline and tab), DEL and the C1 range are refused. "\n" decodes to
    // 0x0A and fails here.
    if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
      return std::unexpected(std::string("Notification text must not hold control characters"));
    }
    i += length;
  }
  // Length is judged only after the whole scan, so a text that is both too long and holds a
  // control character is refused for the control character.
  if (chars > kMaxNotificationChars) {
    return std::unexpected("Notification text is longer than " + std::to_string(kMaxNotificationChars) +
                           " characters");
  }
  return {};
}

// One command's call: what it may use, and where its answer goes.
struct CommandCall {
  // These are references into dispatch_command's frame, so a CommandCall lives only for one
  // handler run. Work that outlasts it must copy what it needs, as the task lambdas do.
  const AppHandlePtr& app;
  const SharedState& state;
  const std::string command;
  const Json& args;
  CommandReply& reply;

  // The argument `name` read by `read`, which gives nothing for a value of the
  // wrong kind; `what` completes "must be …" for that case.
  template <typename T>
  std::expected<T, std::string> argument(const char* name, const char* what,
                                         const std::function<std::optional<T>(const Json&)>& read) const {
    auto it = args.find(name);
    // A missing argument and one of the wrong kind get different messages. The second completes
    // "must be …" with `what`.
    if (it == args.end()) return std::unexpected("Missing argument `" + std::string(name) + "` for command `" + command + "`");
    std::optional<T> value = read(*it);
    if (!value) return std::unexpected("Argument `" + std::string(name) + "` of command `" + command + "` must be " + what);
    return std::move(*value);
  }
  // The same for an argument that may be left out (or null): nothing then.
  template <typename T>
  std::expected<std::optional<T>, std::string> optional_argument(
      const char* name, const std::function<std::expected<T, std::string>(const char*)>& read) const {
    // A null value counts as left out, so {"id": null} reads as no id.
    if (auto it = args.find(name); it == args.end() || it->is_null()) return std::nullopt;
    auto value = read(name);
    if (!value) return std::unexpected(value.error());
    return std::optional<T>(std::move(*value));
  }

  std::expected<std::string, std::string> string(const char* name) const {
    return argument<std::string>(name, "a string", [](const Json& j) -> std::optional<std::string> {
      if (!j.is_string()) return std::nullopt;
      return j.get<std::string>();
    });
  }
  std::expected<std::vector<std::string>, std::string> strings(const char* name) const {
    return argument<std::vector<std::string>>(
        name, "an array of strings", [](const Json& j) -> std::optional<std::vector<std::string>> {
          if (!j.is_array()) return std::nullopt;
          std::vector<std::string> out;
          for (const auto& item : j) {
            if (!item.is_string()) return std::nullopt;
            out.push_back(item.get<std::string>());
          }
          return out;
        });
  }
  std::expected<bool, std::string> boolean(const char* name) const {
    return argument<bool>(name, "true or false", [](const Json& j) -> std::optional<bool> {
      if (!j.is_boolean()) return std::nullopt;
      return j.get<bool>();
    });
  }
  // A whole number from `low` to `high`; `what` says so in the user's terms.
  std::expected<unsigned, std::string> whole(const char* name, unsigned low, unsigned high, const char* what) const {
    return argument<unsigned>(name, what, [&](const Json& j) -> std::optional<unsigned> {
      if (!j.is_number_integer()) return std::nullopt;
      // The comparison is made on the 64-bit value before narrowing, so negative or huge numbers
      // are refused rather than wrapped. whole(n, 1, 32, …) given 40 fails with `what`.
      const auto n = j.get<std::int64_t>();
      if (n < low || n > high) return std::nullopt;
      return static_cast<unsigned>(n);
    });
  }
  std::expected<std::optional<std::string>, std::string> optional_string(const char* name) const {
    return optional_argument<std::string>(name, [this](const char* n) { return string(n); });
  }
  std::expected<std::optional<std::vector<std::string>>, std::string> optional_strings(const char* name) const {
    return optional_argument<std::vector<std::string>>(name, [this](const char* n) { return strings(n); });
  }
  // {column: one of kTableColumns or null, descending: bool}
  std::expected<TableSort, std::string> table_sort() const {
    auto column = argument<std::optional<std::string>>(
        "column", "a string or null", [](const Json& j) -> std::optional<std::optional<std::string>> {
          // A null column means no sort column. A missing "column" is still an error from
          // argument.
          if (j.is_null()) return std::optional<std::string>();
          if (!j.is_string()) return std::nullopt;
          return j.get<std::string>();
        });
    if (!column) return std::unexpected(column.error());
    auto descending = boolean("descending");
    if (!descending) return std::unexpected(descending.error());
    // The column name is checked against the known columns only after both arguments have the
    // right types.
    if (*column && !is_table_column(**column)) return std::unexpected("Unknown table column: " + **column);
    return TableSort{.column = *column, .descending = *descending};
  }
  std::expected<AlertSettings, std::string> alert_settings() const {
    AlertSettings alerts;
    // All four booleans are required. The first missing or mistyped one ends the read with its
    // error.
    for (auto [name, field] : {std::pair{"missing", &alerts.missing}, std::pair{"back", &alerts.back},
                               std::pair{"new_board", &alerts.new_board},
                               std::pair{"labelled_only", &alerts.labelled_only}}) {
      auto value = boolean(name);
      if (!value) return std::unexpected(value.error());
      *field = *value;
    }
    return alerts;
  }
  void fail(std::string error) const { reply(std::unexpected(std::move(error))); }
  void task(std::function<asio::awaitable<CommandResult>()> body) const {
    // task moves reply out of the call, so a handler must not use call.reply after calling task.
    run_task(command, std::move(reply), std::move(body));
  }
};

struct Command {
  std::string_view name;
  void (*run)(const CommandCall& call);
};

// Every command the shells offer, and the one place their names are written.
constexpr Command kCommands[] = {
    {"list_boards",
     [](const CommandCall& call) {
       // The map's rows are kept written; sorting and joining thousands of them still
       // takes milliseconds, which the window's main thread (the caller) cannot spare.
       call.task([boards = call.state.boards]() -> asio::awaitable<CommandResult> {
         // The list goes out as text already written, with no Json tree built for it.
         co_return CommandValue::written(snapshot_board_list(boards).json);
       });
     }},
    {"open_board_url",
     [](const CommandCall& call) {
       auto ip = call.string("ip");
       if (!ip) return call.fail(ip.error());
       call.task([app = call.app, ip = *ip]() -> asio::awaitable<CommandResult> {
         co_return command_result(open_board_url(*app, ip));
       });
     }},
    {"open_external_url",
     [](const CommandCall& call) {
       auto url = call.string("url");
       if (!url) return call.fail(url.error());
       call.task([app = call.app, url = *url]() -> asio::awaitable<CommandResult> {
         co_return command_result(open_external_url(*app, url));
       });
     }},
    {"copy_to_clipboard",
     [](const CommandCall& call) {
       auto text = call.string("text");
       if (!text) return call.fail(text.error());
       // The clipboard is written on the caller's thread and answered at once, not through a task.
       call.reply(command_result(call.app->write_clipboard(*text)));
     }},
    {"notify_desktop",
     [](const CommandCall& call) {
       auto text = call.string("text");
       if (!text) return call.fail(text.error());
       if (auto checked = check_notification_text(*text); !checked) return call.fail(checked.error());
       call.reply(command_result(call.app->notify_desktop(*text)));
     }},
    {"rescan_network",
     [](const CommandCall& call) {
       // A failed probe request is only logged. The rescan is still signalled and the command
       // answers null.
       if (auto sent = call.state.probe.request_probe(); !sent) {
         std::cerr << "Rescan probe request failed: " << sent.error() << '\n';
       }
       call.state.rescan.signal();
       call.reply(Json(nullptr));
     }},
    {"start_update",
     [](const CommandCall& call) {
       auto ip = call.string("ip");
       if (!ip) return call.fail(ip.error());
       call.task([app = call.app, boards = call.state.boards, timing = call.state.update_timing,
                  history = call.state.history, ip = *ip]() -> asio::awaitable<CommandResult> {
         // Each update command builds an UpdateRun around the shared history, so its attempts are
         // recorded there.
         const UpdateRun run{.history = history};
         auto started = co_await start_board_update(app, boards, ip, timing, run);
         co_return command_result(started);
       });
     }},
    {"start_all_updates",
     [](const CommandCall& call) {
       auto ips = call.strings("ips");
       if (!ips) return call.fail(ips.error());
       call.task([app = call.app, boards = call.state.boards, timing = call.state.update_timing,
                  history = call.state.history, ips = *ips]() -> asio::awaitable<CommandResult> {
         const UpdateRun run{.history = history};
         auto started = co_await start_all_board_updates(app, boards, ips, timing, run);
         co_return command_result(started);
       });
     }},
    {"start_updates_in_turn",
     [](const CommandCall& call) {
       auto ips = call.strings("ips");
       if (!ips) return call.fail(ips.error());
       call.task([app = call.app, boards = call.state.boards, timing = call.state.update_timing,
                  history = call.state.history, ips = *ips]() -> asio::awaitable<CommandResult> {
         const UpdateRun run{.history = history};
         auto started = co_await start_updates_in_turn(app, boards, ips, timing, run);
         co_return command_result(started);
       });
     }},
    {"start_update_rollout",
     [](const CommandCall& call) {
       auto ips = call.strings("ips");
       if (!ips) return call.fail(ips.error());
       auto at_once = call.whole("at_once", 1, kMaxRolloutAtOnce, "a whole number from 1 to 32");
       if (!at_once) return call.fail(at_once.error());
       // The upper bound is the number of distinct addresses, but at least 1. ips {"a", " a ", "",
       // "b"} allow 1 to 2, and an empty list allows only 1.
       auto max_failures = call.whole("max_failures", 1, std::max(distinct_addresses(*ips), 1u),
                                      "a whole number from 1 to the number of boards");
       if (!max_failures) return call.fail(max_failures.error());
       // require_data may be left out or null, and then counts as false.
       auto require_data = call.optional_argument<bool>("require_data", [&](const char* n) { return call.boolean(n); });
       if (!require_data) return call.fail(require_data.error());
       RolloutSlot::Request request{.ips = std::move(*ips),
                                    .at_once = *at_once,
                                    .max_failures = *max_failures,
                                    .require_data = require_data->value_or(false)};
       call.task([app = call.app, boards = call.state.boards, timing = call.state.update_timing,
                  history = call.state.history, rollouts = call.state.rollouts,
                  request = std::move(request)]() -> asio::awaitable<CommandResult> {
         auto started = co_await rollouts->start(app, boards, request, timing, history);
         co_return command_result(started);
       });
     }},
    {"cancel_update_rollout",
     [](const CommandCall& call) {
       call.task([rollouts = call.state.rollouts]() -> asio::awaitable<CommandResult> {
         co_return command_result(rollouts->cancel());
       });
     }},
    {"get_update_history",
     [](const CommandCall& call) {
       auto id = call.optional_string("id");
       if (!id) return call.fail(id.error());
       // A limit that is left out or null falls back to UpdateHistory::kDefaultLimit. A given one
       // must lie from 1 to kMaxLimit.
       auto limit = call.optional_argument<unsigned>("limit", [&](const char* n) {
         return call.whole(n, 1, UpdateHistory::kMaxLimit, "a whole number from 1 to 1000");
       });
       if (!limit) return call.fail(limit.error());
       call.task([history = call.state.history, id = *id,
                  limit = limit->value_or(UpdateHistory::kDefaultLimit)]() -> asio::awaitable<CommandResult> {
         co_return to_json(history->read(id, limit));
       });
     }},
    {"get_table_sort",
     [](const CommandCall& call) {
       call.task([app = call.app]() -> asio::awaitable<CommandResult> {
         auto path = settings_path(*app);
         // With no settings path, the default TableSort is returned rather than an error, unlike
         // set_table_sort.
         co_return to_json(path ? read_table_sort(*path) : TableSort{});
       });
     }},
    {"set_table_sort",
     [](const CommandCall& call) {
       auto sort = call.table_sort();
       if (!sort) return call.fail(sort.error());
       call.task([app = call.app, sort = *sort]() -> asio::awaitable<CommandResult> {
         auto path = settings_path(*app);
         if (!path) co_return std::unexpected("No place for settings: " + path.error());
         co_return command_result(write_table_sort(*path, sort));
       });
     }},
    {"fetch_latest_release",
     [](const CommandCall& call) {
       call.task([]() -> asio::awaitable<CommandResult> {
         auto release = co_await fetch_latest_release(std::string(kReleaseManifestUrl));
         co_return command_result(release);
       });
     }},
    {"add_board",
     [](const CommandCall& call) {
       auto address = call.string("address");
       if (!address) return call.fail(address.error());
       call.task([app = call.app, boards = call.state.boards, known = call.state.known,
                  address = *address]() -> asio::awaitable<CommandResult> {
         auto added = co_await add_board_by_address(app, boards, known, address);
         co_return command_result(added);
       });
     }},
    {"discovery_status",
     [](const CommandCall& call) {
       call.task([health = call.state.health, inventory = call.state.inventory]() -> asio::awaitable<CommandResult> {
         auto statuses = co_await check_discovery_status(health);
         // An inventory problem is reported as one more entry after the discovery statuses.
         if (auto problem = inventory.problem()) statuses.push_back(inventory_status(*problem));
         co_return to_json(statuses);
       });
     }},
    {"get_inventory",
     [](const CommandCall& call) {
       call.task([inventory = call.state.inventory]() -> asio::awaitable<CommandResult> {
         Json list = Json::array();
         // Every inventory entry is answered each time, with its view turned into JSON.
         for (const InventoryView& view : inventory.list()) list.push_back(to_json(view));
         co_return list;
       });
     }},
    {"set_board_notes",
     [](const CommandCall& call) {
       auto id = call.string("id");
       if (!id) return call.fail(id.error());
       auto label = call.optional_string("label");
       if (!label) return call.fail(label.error());
       auto note = call.optional_string("note");
       if (!note) return call.fail(note.error());
       auto tags = call.optional_strings("tags");
       if (!tags) return call.fail(tags.error());
       // Label, note and tags that are left out or null stay empty optionals, and set_notes
       // receives them that way.
       BoardNotes notes{.label = std::move(*label), .note = std::move(*note), .tags = std::move(*tags)};
       call.task([app = call.app, inventory = call.state.inventory, id = *id,
                  notes = std::move(notes)]() -> asio::awaitable<CommandResult> {
         auto view = inventory.set_notes(id, notes);
         if (!view) co_return std::unexpected(view.error());
         // The event is sent only after set_notes succeeds, carrying the one changed view and no
         // removed ids.
         app->emit("inventory-changed", inventory_changed_payload({*view}, {}));
         co_return to_json(*view);
       });
     }},
    {"forget_board",
     [](const CommandCall& call) {
       auto id = call.string("id");
       if (!id) return call.fail(id.error());
       call.task([app = call.app, inventory = call.state.inventory, id = *id]() -> asio::awaitable<CommandResult> {
         auto fresh = inventory.forget(id);
         if (!fresh) co_return std::unexpected(fresh.error());
         std::vector<InventoryView> changed;
         // When forget gives back a view, it goes out as changed, alongside the forgotten id.
         if (*fresh) changed.push_back(**fresh);
         app->emit("inventory-changed", inventory_changed_payload(changed, {id}));
         co_return Json(nullptr);
       });
     }},
    {"get_alert_settings",
     [](const CommandCall& call) {
       call.task([alerts = call.state.alerts]() -> asio::awaitable<CommandResult> { co_return to_json(alerts->load()); });
     }},
    {"set_alert_settings",
     [](const CommandCall& call) {
       auto settings = call.alert_settings();
       if (!settings) return call.fail(settings.error());
       call.task([app = call.app, alerts = call.state.alerts, settings = *settings]() -> asio::awaitable<CommandResult> {
         auto path = settings_path(*app);
         if (!path) co_return std::unexpected("No place for settings: " + path.error());
         // Settings are written to disk before they are stored in memory, so a failed write leaves
         // the live alert settings unchanged.
         if (auto written = write_alert_settings(*path, settings); !written) co_return std::unexpected(written.error());
         alerts->store(settings);
         co_return to_json(settings);
       });
     }},
    {"export_update_history",
     [](const CommandCall& call) {
       auto id = call.optional_string("id");
       if (!id) return call.fail(id.error());
       // Reading up to 10 MiB of history is no work for the caller's (the window's) thread.
       spawn_detached(
           [](AppHandlePtr app, UpdateHistoryPtr history, std::optional<std::string> id,
              CommandReply reply) -> asio::awaitable<void> {
             // export_update_history reads the history on the runtime and then hands the reply to
             // the shell's save dialog. reply is answered from that dialog's callback.
             export_update_history(*app, *history, id, std::move(reply));
             co_return;
           }(call.app, call.state.history, *id, std::move(call.reply)),
           "command");
     }},
    {"export_boards",
     [](const CommandCall& call) {
       auto format_text = call.string("format");
       if (!format_text) return call.fail(format_text.error());
       auto ids = call.strings("ids");
       if (!ids) return call.fail(ids.error());
       // Unlike export_update_history, this runs on the caller's thread. Map and inventory rows
       // are taken there before the dialog opens.
       export_boards(*call.app, call.state.boards, call.state.inventory, *format_text, *ids, std::move(call.reply));
     }},
};

}  // namespace

// An answer kept as text already written. text() returns it as it is, and json() parses it.
CommandValue CommandValue::written(std::string json_text) { return CommandValue(Written{std::move(json_text)}); }

std::string CommandValue::text() const {
  if (const auto* written = std::get_if<Written>(&value_)) return written->text;
  // A Json answer is dumped each time text() is called.
  return dump_json(std::get<Json>(value_));
}

Json CommandValue::json() const {
  if (const auto* written = std::get_if<Written>(&value_)) return Json::parse(written->text);
  return std::get<Json>(value_);
}

void dispatch_command(const AppHandlePtr& app, const SharedState& state, std::string_view name, const Json& args,
                      CommandReply reply) {
  // A linear search by name over the table. A name not in the table gets the error below.
  const auto* command = std::ranges::find(kCommands, name, &Command::name);
  if (command == std::end(kCommands)) return reply(std::unexpected("Unknown command: " + std::string(name)));
  if (!args.is_object()) {
    return reply(std::unexpected("Arguments of command `" + std::string(name) + "` must be an object"));
  }
  // The name is copied into the call so that error texts can name the command. Everything else in
  // CommandCall is borrowed for the length of run.
  command->run(CommandCall{app, state, std::string(name), args, reply});
}

}  // namespace dovra
