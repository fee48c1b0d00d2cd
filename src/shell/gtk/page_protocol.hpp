#pragma once
// The window's page protocol without any GTK or WebKit types: which URLs belong to
// the embedded page, how each asset is answered, how a bridge message from the page
// is read, and how JSON text is handed back to the page's script. Kept apart so it
// can be tested on its own.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dovra::shell {

// The page lives under its own URI scheme; nothing else is ever loaded.
inline constexpr std::string_view kPageScheme = "dovra";
inline constexpr std::string_view kPageOrigin = "dovra://app";
inline constexpr std::string_view kStartUri = "dovra://app/index.html";

// Name of the script message handler the injected bridge posts to.
inline constexpr std::string_view kMessageHandlerName = "dovra";

// Sent with every answer of the page scheme: the app's own scripts and styles only.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct PageAsset {
  std::string_view file;       // name inside the embedded web directory
  std::string_view mime_type;  // the bare type: WebKit compares it as is (nosniff)
};

// Every page file is UTF-8.
inline constexpr std::string_view kAssetCharset = "utf-8";

// The asset a request path of the page scheme names ("/" is the page itself), or
// nothing for any other path (the scheme answers "not found").
std::optional<PageAsset> asset_for_path(std::string_view path);

// True when `uri` is a URL of the embedded page (scheme and host both ours), the
// only kind of URL the web view may navigate to.
bool is_page_uri(std::string_view uri);

// One call posted by the bridge: {id, cmd, args}.
struct BridgeCall {
  std::int64_t id = 0;
  std::string command;
  nlohmann::ordered_json args;
};

struct BridgeMessageError {
  std::optional<std::int64_t> id;  // set when the call can still be answered
  std::string text;
};

// Reads a message the page posted (as JSON text). A missing "args" counts as {};
// any other shape is an error, answerable when the id could be read.
std::expected<BridgeCall, BridgeMessageError> parse_bridge_message(std::string_view json_text);

// `text` (UTF-8; invalid sequences are replaced) as a JavaScript string literal that
// is pure ASCII and holds no '<', '>' or '&': line and paragraph separators, quotes,
// backslashes and "</script>" cannot end or break the script it is placed in.
std::string js_string_literal(std::string_view text);

}  // namespace dovra::shell
