#include "shell/gtk/page_protocol.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace dovra::shell {
namespace {

// Every file of web/ the page loads; each must also be embedded (resources.gresource.xml).
// Scripts are modules: WebKit runs one only when it comes as text/javascript.
constexpr std::array<std::pair<std::string_view, PageAsset>, 22> kAssets{{
    {"/", {"index.html", "text/html"}},
    {"/index.html", {"index.html", "text/html"}},
    {"/main.js", {"main.js", "text/javascript"}},
    {"/shell.js", {"shell.js", "text/javascript"}},
    {"/ui.js", {"ui.js", "text/javascript"}},
    {"/table.js", {"table.js", "text/javascript"}},
    {"/update.js", {"update.js", "text/javascript"}},
    {"/sort.js", {"sort.js", "text/javascript"}},
    {"/select.js", {"select.js", "text/javascript"}},
    {"/rollout.js", {"rollout.js", "text/javascript"}},
    {"/history.js", {"history.js", "text/javascript"}},
    {"/filter.js", {"filter.js", "text/javascript"}},
    {"/export.js", {"export.js", "text/javascript"}},
    {"/add_board.js", {"add_board.js", "text/javascript"}},
    {"/status_panel.js", {"status_panel.js", "text/javascript"}},
    {"/inventory.js", {"inventory.js", "text/javascript"}},
    {"/label_cell.js", {"label_cell.js", "text/javascript"}},
    {"/notes_dialog.js", {"notes_dialog.js", "text/javascript"}},
    {"/missing.js", {"missing.js", "text/javascript"}},
    {"/preferences.js", {"preferences.js", "text/javascript"}},
    {"/footer.js", {"footer.js", "text/javascript"}},
    {"/styles.css", {"styles.css", "text/css"}},
}};

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<PageAsset> asset_for_path(std::string_view path) {
  if (path.empty()) path = "/";
  for (const auto& [route, asset] : kAssets) {
    if (route == path) return asset;
  }
  return std::nullopt;
}

bool is_page_uri(std::string_view uri) {
  if (uri.size() < kPageOrigin.size() || !iequals(uri.substr(0, kPageOrigin.size()), kPageOrigin)) {
    return false;
  }
  // The origin must end right there: "dovra://app.example" or "dovra://app@host" are not ours.
  if (uri.size() == kPageOrigin.size()) return true;
  const char next = uri[kPageOrigin.size()];
  return next == '/' || next == '?' || next == '#';
}

std::expected<BridgeCall, BridgeMessageError> parse_bridge_message(std::string_view json_text) {
  auto message = nlohmann::ordered_json::parse(json_text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded() || !message.is_object()) {
    return std::unexpected(BridgeMessageError{std::nullopt, "bridge message is not a JSON object"});
  }
  auto id = message.find("id");
  if (id == message.end() || !id->is_number_integer()) {
    return std::unexpected(BridgeMessageError{std::nullopt, "bridge message has no integer id"});
  }
  BridgeCall call;
  call.id = id->get<std::int64_t>();
  auto command = message.find("cmd");
  if (command == message.end() || !command->is_string()) {
    return std::unexpected(BridgeMessageError{call.id, "invoke needs a command name (a string)"});
  }
  call.command = command->get<std::string>();
  auto args = message.find("args");
  if (args == message.end() || args->is_null()) {
    call.args = nlohmann::ordered_json::object();
  } else if (args->is_object()) {
    call.args = std::move(*args);
  } else {
    return std::unexpected(
        BridgeMessageError{call.id, "invoke arguments must be an object of named arguments"});
  }
  return call;
}

std::string js_string_literal(std::string_view text) {
  // nlohmann writes a JSON string literal, ASCII-only with ensure_ascii (so U+2028
  // and U+2029 come out as \u escapes); JSON string literals are JavaScript string
  // literals. The markup characters are escaped on top, which is safe because none
  // of them can occur inside an escape sequence of the dump.
  const std::string json = nlohmann::json(std::string(text))
                               .dump(-1, ' ', /*ensure_ascii=*/true,
                                     nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(json.size() + 16);
  for (char c : json) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace dovra::shell
