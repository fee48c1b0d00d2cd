#include "app/commands.hpp"

#include <exception>
#include <iostream>
#include <vector>

#include "app/board_export.hpp"
#include "app/links.hpp"
#include "app/release.hpp"
#include "discovery/add_board.hpp"
#include "discovery/discovery_status.hpp"
#include "runtime/runtime.hpp"

namespace dovra {

namespace {

std::expected<std::string, std::string> string_arg(const Json& args, std::string_view command, const char* name) {
  auto it = args.find(name);
  if (it == args.end()) {
    return std::unexpected("Missing argument `" + std::string(name) + "` for command `" + std::string(command) + "`");
  }
  if (!it->is_string()) {
    return std::unexpected("Argument `" + std::string(name) + "` of command `" + std::string(command) +
                           "` must be a string");
  }
  return it->get<std::string>();
}

std::expected<std::vector<std::string>, std::string> string_list_arg(const Json& args, std::string_view command,
                                                                   const char* name) {
  auto it = args.find(name);
  auto wrong = [&](const char* what) {
    return std::unexpected("Argument `" + std::string(name) + "` of command `" + std::string(command) + "` " + what);
  };
  if (it == args.end()) {
    return std::unexpected("Missing argument `" + std::string(name) + "` for command `" + std::string(command) + "`");
  }
  if (!it->is_array()) return wrong("must be an array of strings");
  std::vector<std::string> out;
  for (const auto& item : *it) {
    if (!item.is_string()) return wrong("must be an array of strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Runs a task command on the runtime; whatever happens, the caller gets an answer.
void run_task(std::string command, CommandReply reply, std::function<asio::awaitable<CommandResult>()> body) {
  spawn_detached(
      [](std::string command, CommandReply reply,
         std::function<asio::awaitable<CommandResult>()> body) -> asio::awaitable<void> {
        CommandResult result = std::unexpected(std::string("Command failed"));
        try {
          result = co_await body();
        } catch (const std::exception& e) {
          result = std::unexpected(command + " failed: " + e.what());
        }
        reply(std::move(result));
      }(std::move(command), std::move(reply), std::move(body)),
      "command");
}

CommandResult unit_result(std::expected<void, std::string> r) {
  if (!r) return std::unexpected(r.error());
  return Json(nullptr);
}

// Asks the shell where to save the boards shown (`ids`, in page order) and writes
// them there: the path written, or null when the user cancelled.
void export_boards(AppHandle& app, const BoardMap& boards, const std::string& format_text,
                   const std::vector<std::string>& ids, CommandReply reply) {
  const auto format = parse_export_format(format_text);
  if (!format) return reply(std::unexpected("Unknown export format: " + format_text));
  std::vector<Board> chosen = boards_with_ids(get_boards(boards), ids);
  if (chosen.empty()) return reply(std::unexpected(std::string("No boards to export")));
  // The rows are taken now: what the user saw when asking is what gets written.
  app.choose_save_path(export_file_name(*format),
                       [text = export_text(*format, chosen), reply = std::move(reply)](AppHandle::SavePath chosen_path) {
                         if (!chosen_path) return reply(std::unexpected(chosen_path.error()));
                         if (!*chosen_path) return reply(Json(nullptr));
                         const std::filesystem::path& path = **chosen_path;
                         if (auto written = write_export_file(path, text); !written) {
                           return reply(std::unexpected(written.error()));
                         }
                         reply(Json(path.string()));
                       });
}

}  // namespace

void dispatch_command(const AppHandlePtr& app, const SharedState& state, std::string_view name, const Json& args,
                      CommandReply reply) {
  const std::string command(name);
  if (std::find(kCommandNames.begin(), kCommandNames.end(), name) == kCommandNames.end()) {
    reply(std::unexpected("Unknown command: " + command));
    return;
  }
  if (!args.is_object()) {
    reply(std::unexpected("Arguments of command `" + command + "` must be an object"));
    return;
  }

  if (name == "list_boards") {
    reply(boards_json(get_boards(state.boards)));
  } else if (name == "copy_to_clipboard") {
    auto text = string_arg(args, name, "text");
    if (!text) return reply(std::unexpected(text.error()));
    reply(unit_result(app->write_clipboard(*text)));
  } else if (name == "rescan_network") {
    if (auto sent = state.probe.request_probe(); !sent) {
      std::cerr << "Rescan probe request failed: " << sent.error() << '\n';
    }
    state.rescan.signal();
    reply(Json(nullptr));
  } else if (name == "open_board_url") {
    auto ip = string_arg(args, name, "ip");
    if (!ip) return reply(std::unexpected(ip.error()));
    run_task(command, std::move(reply), [app, ip = *ip]() -> asio::awaitable<CommandResult> {
      co_return unit_result(open_board_url(*app, ip));
    });
  } else if (name == "open_external_url") {
    auto url = string_arg(args, name, "url");
    if (!url) return reply(std::unexpected(url.error()));
    run_task(command, std::move(reply), [app, url = *url]() -> asio::awaitable<CommandResult> {
      co_return unit_result(open_external_url(*app, url));
    });
  } else if (name == "fetch_latest_release") {
    run_task(command, std::move(reply), []() -> asio::awaitable<CommandResult> {
      auto release = co_await fetch_latest_release(std::string(kReleaseManifestUrl));
      if (!release) co_return std::unexpected(release.error());
      co_return to_json(*release);
    });
  } else if (name == "start_update") {
    auto ip = string_arg(args, name, "ip");
    if (!ip) return reply(std::unexpected(ip.error()));
    run_task(command, std::move(reply), [app, state, ip = *ip]() -> asio::awaitable<CommandResult> {
      auto started = co_await start_board_update(app, state.boards, ip, state.update_timing);
      co_return unit_result(started);
    });
  } else if (name == "add_board") {
    auto address = string_arg(args, name, "address");
    if (!address) return reply(std::unexpected(address.error()));
    run_task(command, std::move(reply), [app, state, address = *address]() -> asio::awaitable<CommandResult> {
      auto added = co_await add_board_by_address(app, state.boards, state.known, address);
      if (!added) co_return std::unexpected(added.error());
      co_return to_json(*added);
    });
  } else if (name == "discovery_status") {
    run_task(command, std::move(reply), [health = state.health]() -> asio::awaitable<CommandResult> {
      auto statuses = co_await check_discovery_status(health);
      co_return to_json(statuses);
    });
  } else if (name == "export_boards") {
    auto format_text = string_arg(args, name, "format");
    if (!format_text) return reply(std::unexpected(format_text.error()));
    auto ids = string_list_arg(args, name, "ids");
    if (!ids) return reply(std::unexpected(ids.error()));
    export_boards(*app, state.boards, *format_text, *ids, std::move(reply));
  } else if (name == "start_all_updates") {
    auto ips = string_list_arg(args, name, "ips");
    if (!ips) return reply(std::unexpected(ips.error()));
    run_task(command, std::move(reply), [app, state, ips = *ips]() -> asio::awaitable<CommandResult> {
      auto started = co_await start_all_board_updates(app, state.boards, ips, state.update_timing);
      if (!started) co_return std::unexpected(started.error());
      co_return Json(*started);
    });
  }
}

}  // namespace dovra
